// Fuzz target for the argument tokenizer: the first byte chooses the separator set (none, or a
// few common ones), the rest (up to its first zero byte) is an argument text that is split word
// by word, as the commands split theirs. Each word goes into a buffer exactly as long as the
// text, so a word written past the text's length is caught; every call must advance through
// the text and end it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "velbrin/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static const char *const seps[] = {nullptr, "", ",", ";:", " \t", "=&"};
  const char *sep = seps[data[0] % (sizeof seps / sizeof *seps)];
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  text.resize(strlen(text.c_str()));
  const size_t len = text.size();
  std::unique_ptr<char[]> word(new char[len + 1]);
  size_t pos = 0;
  for (int used;;) {
    used = sep ? V_arg_string_sep(text.c_str() + pos, word.get(), sep)
               : V_arg_string(text.c_str() + pos, word.get());
    if (used < 0 || static_cast<size_t>(used) > len - pos) abort();
    if (strlen(word.get()) > len - pos) abort();
    if (used == 0) break;
    pos += static_cast<size_t>(used);
  }
  return 0;
}
