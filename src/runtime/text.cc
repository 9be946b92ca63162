// Bounded text helpers (see text.h): copy, append and format into fixed buffers.
#include "velbrin/text.h"

#include <cstdio>

// Returns the full length of src, so a result of cap or more means the copy was cut: "hello" with
// cap 4 stores "hel" and returns 5.
size_t vb_copy(char *dst, size_t cap, const char *src) {
  size_t len = strlen(src);
  if (cap == 0) return len;
  size_t n = len < cap - 1 ? len : cap - 1;
  memmove(dst, src, n);
  dst[n] = '\0';
  return len;
}

size_t vb_copyn(char *dst, size_t cap, const char *src, size_t n) {
  // src needs no terminator within its first n bytes; nothing past them is read.
  size_t len = strnlen(src, n);
  if (cap == 0) return len;
  size_t k = len < cap - 1 ? len : cap - 1;
  memmove(dst, src, k);
  dst[k] = '\0';
  return len;
}

size_t vb_append(char *dst, size_t cap, const char *src) {
  size_t have = strnlen(dst, cap);
  if (have >= cap) return have + strlen(src);  // not terminated: nothing can be appended
  return have + vb_copy(dst + have, cap - have, src);
}

int vb_appendc(char *dst, size_t cap, char ch) {
  size_t have = strnlen(dst, cap);
  // Room is needed for ch and the terminator; this also refuses cap 0 and an unterminated dst,
  // leaving dst unchanged.
  if (have + 1 >= cap) return -1;
  dst[have] = ch;
  dst[have + 1] = '\0';
  return 0;
}

int vb_vformat(char *dst, size_t cap, const char *fmt, va_list ap) {
  // With cap 0 the result is 0, not the untruncated length that vsnprintf reports.
  if (cap == 0) return 0;
  return vsnprintf(dst, cap, fmt, ap);
}

int vb_format(char *dst, size_t cap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vb_vformat(dst, cap, fmt, ap);
  va_end(ap);
  return r;
}
