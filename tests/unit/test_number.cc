// The decimal readers, one table of edge inputs per rule.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "velbrin/number.h"

namespace {

// The signed rules: strtol's (held at the long limits), atoi's (wrapped to 32 bits) and the
// one held at the int limits, with how far V_read_long reads.
TEST(Number, SignedRules) {
  // Each row gives one text and what the three signed readers make of it. "4294967301" is 2^32 +
  // 5: it fits a long, wraps to 5 as an int and is held at INT_MAX by the clamped form.
  struct {
    const char *text;
    long saturating;
    int wrapping;
    int clamped;
    // Blanks and a sign count only if a digit follows: "  -" takes 0 characters, while six blanks,
    // "+" and "42" take 9. Digits past the limit are still taken.
    int used;  // characters V_read_long takes
    // Tells of the long limits, not the int ones, so "2147483648" leaves it false. It is what
    // separates a true LONG_MAX from a held one.
    bool overflow;
  } rows[] = {
      {"", 0, 0, 0, 0, false},
      {"-", 0, 0, 0, 0, false},
      {"+", 0, 0, 0, 0, false},
      {"  -", 0, 0, 0, 0, false},
      {"- 5", 0, 0, 0, 0, false},
      {"x12", 0, 0, 0, 0, false},
      {" \t\n\v\f\r+42", 42, 42, 42, 9, false},
      {"-007", -7, -7, -7, 4, false},
      {"12abc", 12, 12, 12, 2, false},
      {"3.9", 3, 3, 3, 1, false},
      {"2147483647", INT_MAX, INT_MAX, INT_MAX, 10, false},
      {"2147483648", 2147483648L, INT_MIN, INT_MAX, 10, false},
      {"-2147483648", INT_MIN, INT_MIN, INT_MIN, 11, false},
      {"-2147483649", -2147483649L, INT_MAX, INT_MIN, 11, false},
      {"4294967301", 4294967301L, 5, INT_MAX, 10, false},
      {"999999999999999999", 999999999999999999L, -1486618625, INT_MAX, 18, false},
      {"9223372036854775807", LONG_MAX, -1, INT_MAX, 19, false},
      {"9223372036854775808", LONG_MAX, -1, INT_MAX, 19, true},
      {"-9223372036854775808", LONG_MIN, 0, INT_MIN, 20, false},
      {"-9223372036854775809", LONG_MIN, 0, INT_MIN, 20, true},
      {"0000000000000000000000000000042", 42, 42, 42, 31, false},
      {"12345678901234567890x", LONG_MAX, -1, INT_MAX, 20, true},
      {"-99999999999999999999", LONG_MIN, 0, INT_MIN, 21, true},
  };
  for (const auto &r : rows) {
    V_number n = V_read_long(r.text);
    EXPECT_EQ(n.value, r.saturating) << r.text;
    EXPECT_EQ(n.end - r.text, r.used) << r.text;
    EXPECT_EQ(n.overflow, r.overflow) << r.text;
    EXPECT_EQ(V_long_saturating(r.text), r.saturating) << r.text;
    // The wrap applies to the value already held at the long limits: too large a text gives the
    // low 32 bits of LONG_MAX, -1, and too small a one those of LONG_MIN, 0.
    EXPECT_EQ(V_int_wrapping(r.text), r.wrapping) << r.text;
    EXPECT_EQ(V_int_clamped(r.text), r.clamped) << r.text;
  }
}

// Digits only: no blank or sign; the whole-text form refuses anything else and overflow.
TEST(Number, DigitRules) {
  struct {
    const char *text;
    long value;
    int used;
    bool overflow;
    // True only for at least one digit, nothing after the digits and no overflow.
    bool whole;
  } rows[] = {
      {"", 0, 0, false, false},
      {" 5", 0, 0, false, false},
      {"+5", 0, 0, false, false},
      {"-5", 0, 0, false, false},
      {"5 ", 5, 1, false, false},
      {"86400", 86400, 5, false, true},
      {"007", 7, 3, false, true},
      {"9223372036854775807", LONG_MAX, 19, false, true},
      {"9223372036854775808", LONG_MAX, 19, true, false},
      {"12345678901234567890", LONG_MAX, 20, true, false},
  };
  for (const auto &r : rows) {
    V_number n = V_read_digits(r.text);
    EXPECT_EQ(n.value, r.value) << r.text;
    EXPECT_EQ(n.end - r.text, r.used) << r.text;
    EXPECT_EQ(n.overflow, r.overflow) << r.text;
    // No row yields -3, so finding it afterwards shows that a refused text leaves the output
    // untouched, even on overflow.
    long out = -3;
    EXPECT_EQ(V_whole_digits(r.text, &out), r.whole) << r.text;
    EXPECT_EQ(out, r.whole ? r.value : -3) << r.text;
  }
}

// Values count modulo 2^64: 18446744073709551616 gives 0 and 18446744073709551626 gives 10.
TEST(Number, DigitsWrapTo64Bits) {
  struct {
    const char *text;
    uint64_t value;
    int used;
  } rows[] = {
      {"", 0, 0},
      {"-1", 0, 0},
      {"18446744073709551615.5", UINT64_MAX, 20},
      {"18446744073709551616", 0, 20},
      {"18446744073709551626)", 10, 20},
  };
  for (const auto &r : rows) {
    // Starts as null, so the rows without digits also check that the end is set to the start of
    // the text.
    const char *end = nullptr;
    EXPECT_EQ(V_digits_wrapping(r.text, &end), r.value) << r.text;
    EXPECT_EQ(end - r.text, r.used) << r.text;
  }
}

}  // namespace
