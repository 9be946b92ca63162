// Fuzz target for output translation and the value references: the input is one page text
// (up to its first zero byte), expanded into a buffer and written to the output. Every input
// must expand without a fault; the buffer must stay terminated within its capacity.
//
// Messages are locked (fuzz_common.h), so references that report errors are taken through
// their "report returned" paths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "velbrin/interp.h"
#include "velbrin/store.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fz::start_locked();
  V_put_value("a", "abc", 0, 0);
  V_put_value("n", "a", 0, 0);
  V_put_value("num", "42", 0, 0);
  V_put_value("sp", "  one   two\tthree ", 0, 0);
  V_add_value("multi", "x");
  V_add_value("multi", "y");
  V_put_value("fixed", "f", 1, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));
  char dest[V_LINE + 16];
  memset(dest, 'Z', sizeof dest);
  V_transline(text.c_str(), dest, 1, V_LINE);
  if (!memchr(dest, 0, V_LINE)) abort();
  for (size_t i = V_LINE; i < sizeof dest; i++)
    if (dest[i] != 'Z') abort();
  V_transline(text.c_str(), nullptr, 1);
  if (V_len != -1) abort();  // a "cut:" never outlives its reference
  return 0;
}
