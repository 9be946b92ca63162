// Bounded text helpers: the only way the interpreter copies into a fixed buffer.
//
// Every helper takes the destination's capacity in bytes (terminating zero included), never
// writes past it, and always terminates a destination of capacity > 0. A text that does not fit
// is cut. The array overloads take the capacity from the array type, so a call site cannot pass
// a wrong size for a local buffer.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstring>

// Copy src; returns the length of src (so a result >= cap means the copy was cut).
size_t vb_copy(char *dst, size_t cap, const char *src);
// Copy at most n characters of src (stops early at a zero byte).
size_t vb_copyn(char *dst, size_t cap, const char *src, size_t n);
// Append src to the zero-terminated text in dst; returns the length the whole text would have.
size_t vb_append(char *dst, size_t cap, const char *src);
// Append one character when there is room; returns 0, or -1 when the buffer is full.
int vb_appendc(char *dst, size_t cap, char ch);
// Formatted output into dst (cut to fit); returns what vsnprintf returns.
int vb_format(char *dst, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vb_vformat(char *dst, size_t cap, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

template <size_t N> inline size_t vb_copy(char (&dst)[N], const char *src) { return vb_copy(dst, N, src); }
template <size_t N> inline size_t vb_copyn(char (&dst)[N], const char *src, size_t n) { return vb_copyn(dst, N, src, n); }
template <size_t N> inline size_t vb_append(char (&dst)[N], const char *src) { return vb_append(dst, N, src); }
