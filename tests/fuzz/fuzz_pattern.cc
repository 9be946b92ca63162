// Fuzz target for the pattern engine: the input is a pattern text and a subject text separated by
// the first zero byte. Every input must compile and match without a fault, and where the plain
// matcher finishes within its budget, both must give the same answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pattern_reference.h"
#include "velbrin/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *begin = reinterpret_cast<const char *>(data);
  const char *zero = static_cast<const char *>(memchr(begin, 0, size));
  std::string patt(begin, zero ? zero : begin + size);
  std::string text = zero ? std::string(zero + 1, begin + size) : std::string();
  text.resize(strlen(text.c_str()));  // the subject ends at its first zero byte

  kel_PATT *p = kel_LOADpatt(patt.c_str());
  int got = kel_EXEpatt(p, text.c_str());
  if (got != 0 && got != -1) abort();
  long budget = 100000;
  int want = ref::exe_patt(p, reinterpret_cast<const unsigned char *>(text.c_str()), &budget);
  if (want != -2 && want != got) abort();
  kel_FREEpatt(p);
  return 0;
}
