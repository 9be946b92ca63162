// Fuzz target for the date formats: the first 8 bytes are a time stamp, the 9th chooses the
// zone (UTC or one with summer time), and the rest is a format of at most 99 characters (the
// callers' limit) followed, after a zero byte, by a date text. The target formats the time
// into a bounded buffer, parses the text under the format, and checks that a time written with
// every field reads back as the same time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "velbrin/cond.h"

namespace {

constexpr size_t kCap = 64;  // small, so that long formats reach the end of the buffer

void zone(int berlin) {
  static int current = -1;
  if (current == berlin) return;
  current = berlin;
  setenv("TZ", berlin ? "Europe/Berlin" : "UTC", 1);
  tzset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  int64_t secs;
  memcpy(&secs, data, sizeof secs);
  zone(data[8] & 1);
  std::string rest(reinterpret_cast<const char *>(data) + 9, size - 9);
  size_t zero = rest.find('\0');
  std::string fmt = rest.substr(0, zero);
  std::string text = zero == std::string::npos ? "" : rest.substr(zero + 1);
  if (fmt.size() > 99) fmt.resize(99);
  text.resize(strlen(text.c_str()));

  char out[kCap + 8];
  memset(out, 'Z', sizeof out);
  int r = V_dt2str(static_cast<time_t>(secs), fmt.c_str(), out, kCap);
  if (r != 0 && r != -1) abort();
  if (!memchr(out, 0, kCap)) abort();
  for (size_t i = kCap; i < sizeof out; i++)
    if (out[i] != 'Z') abort();

  time_t t;
  r = V_str2dt(text.c_str(), fmt.c_str(), &t);
  if (r != 0 && r != -1) abort();

  // Years 1000 to 9999 at UTC write all four digits and read back exactly.
  if (!(data[8] & 1) && secs >= -30610224000 && secs < 253402300800) {
    char full[32];
    if (V_dt2str(static_cast<time_t>(secs), "YYYY-MM-DD HH:MI:SS", full, sizeof full) != 0) abort();
    if (V_str2dt(full, "YYYY-MM-DD HH:MI:SS", &t) != 0 || t != secs) abort();
  }
  return 0;
}
