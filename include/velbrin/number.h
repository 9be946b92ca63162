// Reading decimal integers from text: the one home of every rule the programs use. Each reader
// says its rule in its name; all work in the C locale (blanks are ' ' and '\t'..'\r', digits
// '0'..'9') without the C library's locale work, and none reads past the first character that
// does not belong to the number. Header-only and constexpr, so that the condition reader of
// every loop pass and the counter steps stay inlined.
#pragma once
#include <climits>
#include <cstdint>

constexpr bool V_is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool V_is_digit(char c) { return c >= '0' && c <= '9'; }

// What a reader found.
struct V_number {
  long value;       // the number, held at the limit it passed
  const char *end;  // the first character after the digits; the text's start when there were none
  bool overflow;    // the digits went past the limit
};

namespace V_number_detail {

// The more than 18 digits from s to d, their value held at lim once past it. Up to 18 digits
// cannot pass a long's limits: the readers take those without the limit test, and only this
// rare case is out of line.
[[gnu::noinline]] constexpr V_number long_digits(const char *s, const char *d, unsigned long lim) {
  unsigned long v = 0;
  const unsigned long lim10 = lim / 10, limd = lim % 10;
  for (; s != d; ++s) {
    unsigned x = (unsigned)(*s - '0');
    if (v > lim10 || (v == lim10 && x > limd)) return {(long)lim, d, true};
    v = v * 10 + x;
  }
  return {(long)v, d, false};
}

// The digits at s, up to the first other character: their magnitude, held at LONG_MAX past it,
// or at LONG_MAX + 1 for a negative number.
constexpr V_number digits(const char *s, bool neg) {
  unsigned long v = 0;
  const char *d = s;
  for (unsigned x; (x = (unsigned)(unsigned char)*d - '0') < 10; ++d) v = v * 10 + x;
  if (d - s <= 18) return {(long)v, d, false};
  return long_digits(s, d, neg ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX);
}

}  // namespace V_number_detail

// strtol's rule in base 10: blanks, an optional sign, then digits up to the first other
// character; held at LONG_MIN or LONG_MAX past them (overflow set). Without digits the value is 0
// and end is the text's start.
constexpr V_number V_read_long(const char *s) {
  const char *t = s;
  while (V_is_blank(*t)) ++t;
  bool neg = *t == '-';
  if (*t == '-' || *t == '+') ++t;
  V_number n = V_number_detail::digits(t, neg);
  // Without digits the value is already 0; only the end goes back to the text's start.
  if (n.end == t) n.end = s;
  if (neg) n.value = (long)(0 - (unsigned long)n.value);
  return n;
}

// Only digits: no blank and no sign before them, up to the first other character; held at
// LONG_MAX past it (overflow set).
constexpr V_number V_read_digits(const char *s) { return V_number_detail::digits(s, false); }

// The value of V_read_long (what strtol returns).
constexpr long V_long_saturating(const char *s) { return V_read_long(s).value; }

// atoi: the value of V_read_long wrapped to 32 bits (its low 32 bits, as a cast to int keeps).
constexpr int V_int_wrapping(const char *s) { return (int)V_read_long(s).value; }

// The value of V_read_long held at INT_MIN and INT_MAX.
constexpr int V_int_clamped(const char *s) {
  long v = V_read_long(s).value;
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// Whether the whole text is digits (at least one, no blank or sign) whose number fits in a
// long; *out gets the number then, and is left alone otherwise.
constexpr bool V_whole_digits(const char *s, long *out) {
  V_number n = V_read_digits(s);
  if (n.end == s || *n.end || n.overflow) return false;
  *out = n.value;
  return true;
}

// Only digits, up to the first other character (*end is set there), the number wrapped to its
// low 64 bits; 0 without digits.
constexpr uint64_t V_digits_wrapping(const char *s, const char **end) {
  uint64_t v = 0;
  for (; V_is_digit(*s); ++s) v = v * 10 + (uint64_t)(*s - '0');
  *end = s;
  return v;
}
