// Argument tokenizer: takes a command's expanded argument text apart one argument at a time.
//
// V_arg_string copies the next word, or the next quoted argument, into the caller's buffer and
// returns how many characters it consumed, 0 when no argument is left; a caller walks its text
// by adding that count to its position. Only the space (32) separates. The copy never overtakes
// the read position, so the destination may be the text itself. V_arg_string_sep splits at
// caller-chosen separators instead and knows no quoting.
#include <cstring>
#include <initializer_list>

#include "velbrin/values.h"

char stop_char(char ch) {
  switch (ch) {
    case '"':
    case '\'':
    case '`':
    case '^':
    case '~':
      return ch;
    case '{':
      return '}';
    case '[':
      return ']';
    default:
      return ' ';
  }
}

int stop_sep(char ch, const char *sep) { return ch != 0 && strchr(sep, ch) != nullptr; }

namespace {

// stop_char for every character code.
struct stop_table {
  char close[256];
};
constexpr stop_table make_stops() {
  stop_table t{};
  for (int ch = 0; ch < 256; ch++) t.close[ch] = ' ';
  for (char q : {'"', '\'', '`', '^', '~'}) t.close[(unsigned char)q] = q;
  t.close[(unsigned char)'{'] = '}';
  t.close[(unsigned char)'['] = ']';
  return t;
}
constexpr stop_table closing = make_stops();

}  // namespace

int V_arg_string(const char *buff, char *val) {
  size_t i = 0;
  while (buff[i] == ' ') ++i;
  const char c = closing.close[(unsigned char)buff[i]];
  const bool quoted = c != ' ';
  if (quoted) ++i;
  size_t w = 0;
  for (;;) {
    char ch;
    while ((ch = buff[i]) != c && ch != 0) {
      val[w++] = ch;
      ++i;
    }
    if (ch == 0) break;
    ++i;
    // A closing character right after a backslash is kept, in place of that backslash.
    if (w > 0 && buff[i - 2] == '\\') {
      val[w - 1] = ch;
      continue;
    }
    val[w] = 0;
    return static_cast<int>(quoted ? i : i - 1);
  }
  val[w] = 0;
  // The text ended: a quoted argument exists even when empty or unclosed.
  return quoted || w > 0 ? static_cast<int>(i) : 0;
}

int V_arg_string_sep(const char *buff, char *val, const char *sep) {
  if (!sep || !*sep) return V_arg_string(buff, val);
  size_t i = 0;
  while (stop_sep(buff[i], sep)) ++i;
  size_t w = 0;
  for (char ch; (ch = buff[i]) != 0 && !strchr(sep, ch); ++i) val[w++] = ch;
  val[w] = 0;
  return w > 0 ? static_cast<int>(i) : 0;
}
