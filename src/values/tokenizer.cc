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
  const char *s = buff;
  while (*s == ' ') ++s;
  const char c = closing.close[(unsigned char)*s];
  const bool quoted = c != ' ';
  if (quoted) ++s;
  char *o = val;
  for (;;) {
    char ch;
    if (quoted) {
      while ((ch = *s) != c && ch != 0) {
        *o++ = ch;
        ++s;
      }
    } else {
      // A word ends at a space or the terminator; most of its characters lie above the space.
      for (;; ++s) {
        ch = *s;
        if ((unsigned char)ch <= ' ' && (ch == ' ' || ch == 0)) break;
        *o++ = ch;
      }
    }
    if (ch == 0) break;
    ++s;
    // A closing character right after a backslash is kept, in place of that backslash.
    if (o > val && s[-2] == '\\') {
      o[-1] = ch;
      continue;
    }
    *o = 0;
    const size_t i = (size_t)(s - buff);
    return static_cast<int>(quoted ? i : i - 1);
  }
  *o = 0;
  // The text ended: a quoted argument exists even when empty or unclosed.
  return quoted || o > val ? static_cast<int>(s - buff) : 0;
}

bool V_arg_is_word(const char *s, size_t n) {
  if (n == 0 || closing.close[(unsigned char)s[0]] != ' ' || s[n - 1] == '\\') return false;
  for (size_t k = 0; k < n; k++)
    if (s[k] == ' ') return false;
  return true;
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
