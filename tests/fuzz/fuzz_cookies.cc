// Fuzz target for cookies: the input is three lines and a rest: the request's HTTP_COOKIE, the
// name <@cookie> reads, the list of persistent cookies to set, and the list of session cookies.
// Every Set-Cookie line written must be one header line: it starts with "Set-Cookie: " and holds
// no other line end, whatever the names and values are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "velbrin/interp.h"
#include "velbrin/store.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fz::start_locked();
  V_put_value("a", "1", 0, 0);
  V_put_value("b", "x y\r\nSet-Cookie: evil=1", 0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string rest(reinterpret_cast<const char *>(data), size);
  rest.resize(strlen(rest.c_str()));
  std::string cookies = fz::next_line(rest), name = fz::next_line(rest), server = fz::next_line(rest);
  setenv("HTTP_COOKIE", cookies.c_str(), 1);
  char tag[V_LINE];
  vb_format(tag, sizeof tag, "<@cookie> %s", name.c_str());
  int compile = 1;
  V_dispatch(V_line_kind(tag), nullptr, tag, &compile, 0);
  V_put_value("V_ServerCOOKIES", server.c_str(), 0, 0);
  V_put_value("V_SessionCOOKIES", rest.c_str(), 0, 0);

  char *buf = nullptr;
  size_t len = 0;
  FILE *saved = stdout;
  stdout = open_memstream(&buf, &len);
  if (!stdout) abort();
  V_set_cookies();
  fclose(stdout);
  stdout = saved;
  for (size_t at = 0; at < len;) {
    const char *end = static_cast<const char *>(memchr(buf + at, '\n', len - at));
    if (!end || strncmp(buf + at, "Set-Cookie: ", 12) != 0) abort();
    if (memchr(buf + at, '\r', static_cast<size_t>(end - (buf + at)))) abort();
    at = static_cast<size_t>(end - buf) + 1;
  }
  free(buf);
  return 0;
}
