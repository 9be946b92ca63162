// URL and shell escapes shared by the request decoders, the cookie code and the "txt2url:",
// "url2txt:" and "sh:" references.
//
// The decoding arithmetic is deliberately loose: x2c does not check that its two characters are
// hexadecimal digits, so "%zz" decodes by the same formula as "%7a". Callers rely on the exact
// bytes this produces, so it must not be "fixed" into a validating decoder.
#include <cstring>

#include "velbrin/cgi.h"

namespace {

// Digit value of one escape character: letters from 'A' up (compared as a signed byte, so bytes
// of 128 and above fall to the second branch) fold case and count from 10; everything else
// counts from '0'.
inline int hexval(char c) {
  signed char s = static_cast<signed char>(c);
  return s >= 'A' ? ((s & 0xDF) - 'A') + 10 : s - '0';
}

// The 20 characters a shell gives a meaning to, in the order they are tested.
constexpr char kShellMeta[] = "&;`'\"|*?~<>^()[]{}$\\";

}  // namespace

int ind(const char *s, char c) {
  for (int x = 0; s[x]; ++x)
    if (s[x] == c) return x;
  return -1;
}

char x2c(const char *what) {
  int digit = hexval(what[0]) * 16 + hexval(what[1]);
  return static_cast<char>(digit & 0xFF);
}

void unescape_url(char *url) {
  size_t x = 0, y = 0;
  for (; url[y]; ++x, ++y) {
    url[x] = url[y];
    // A '%' without two characters after it stands for itself; the terminator is never passed.
    if (url[y] == '%' && url[y + 1] && url[y + 2]) {
      url[x] = x2c(&url[y + 1]);
      y += 2;
    }
  }
  url[x] = '\0';
}

void plustospace(char *str) {
  for (; *str; ++str)
    if (*str == '+') *str = ' ';
}

void escape_url(const char *src, char *dst, size_t cap) {
  static constexpr char hex[] = "0123456789abcdef";
  if (cap == 0) return;
  size_t o = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; ++p) {
    unsigned char c = *p;
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    size_t need = plain ? 1 : 3;
    if (o + need >= cap) break;  // an escape is written whole or not at all
    if (plain) {
      dst[o++] = static_cast<char>(c);
    } else {
      dst[o++] = '%';
      dst[o++] = hex[c >> 4];
      dst[o++] = hex[c & 15];
    }
  }
  dst[o] = '\0';
}

bool escape_shell_cmd(char *cmd, size_t cap) {
  if (cap == 0) return cmd[0] == '\0';
  size_t len = strnlen(cmd, cap - 1);
  bool whole = cmd[len] == '\0';
  cmd[len] = '\0';
  // Grown size of the result; when it does not fit, the text is cut before the first character
  // whose escape would not fit, so the result never ends in half an escape.
  size_t out = 0, keep = 0;
  for (; keep < len; ++keep) {
    char c = cmd[keep];
    size_t w = c == '\n' ? 3 : (ind(kShellMeta, c) != -1 ? 2 : 1);
    if (out + w >= cap) break;
    out += w;
  }
  cmd[out] = '\0';
  // Rewrite from the end so every source character is read before its place is overwritten.
  size_t o = out;
  for (size_t i = keep; i-- > 0;) {
    char c = cmd[i];
    if (c == '\n') {
      // A line feed inside single quotes stays part of the word instead of ending the command.
      cmd[--o] = '\'';
      cmd[--o] = '\n';
      cmd[--o] = '\'';
    } else if (ind(kShellMeta, c) != -1) {
      cmd[--o] = c;
      cmd[--o] = '\\';
    } else {
      cmd[--o] = c;
    }
  }
  return whole && keep == len;
}
