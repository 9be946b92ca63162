// Arithmetic expressions: token rules, precedence, both modes, wrap-around, invalid texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "velbrin/values.h"

namespace {

struct IntCase {
  const char *text;
  int value;
};

TEST(Expr, IntegerMode) {
  const IntCase cases[] = {
      {"1+2*3", 7},        {"(1+2)*3", 9},     {"7/2", 3},          {"-7/2", -3},
      {"-7%3", -1},        {"7%-3", 1},        {"6&3|8", 10},       {"1|2&3", 3},
      {"2--3", 5},         {"- -4", 4},        {"2*-3", -6},        {"-2*3", -6},
      {"10-4-3", 3},       {"100/10/5", 2},    {"17%10%4", 3},      {"1+2&3", 3},
      {"017+1", 16},       {"09", 0},          {"0179", 15},        {"0x10", 16},
      {"0x1f", 31},        {"0xFF", 255},      {"  1 +  2 ", 3},    {"0", 0},
      {"3000000000", -1294967296},              // low 32 bits of the 64-bit value
      {"4294967296+5", 5},                      // 64-bit arithmetic before the cut
      {"2147483647+1", -2147483648},
      {"9223372036854775807+1", 0},             // wraps to INT64_MIN, whose low bits are 0
      {"0x7fffffffffffffff*2/2", -1},           // the product wrapped before dividing
      {"(-9223372036854775807-1)/-1", 0},       // INT64_MIN / -1 wraps instead of trapping
      {"(-9223372036854775807-1)%-1", 0},
      {"-9223372036854775807-1/-1", 2},         // 1/-1 first: -(2^63) + 2
      {"((((((1))))))", 1},
  };
  for (const IntCase &c : cases) {
    int v = 12345;
    float f;
    EXPECT_EQ(EXPR_parser(c.text, &v, &f), 1) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(Expr, FloatingMode) {
  struct Case {
    const char *text;
    float value;
  } const cases[] = {
      {"7/2.0", 3.5f},  {"7.5%2", 1.0f},      {"1.1+2.2", 1.1f + 2.2f}, {"0.5*3", 1.5f},
      {"5.", 5.0f},     {"-2.25", -2.25f},    {"6.9&3", 2.0f},          {"4.|1", 5.0f},
      {"0x10*1.5", 24.0f}, {"2.5*-2", -5.0f}, {"3000000000.", 3e9f},
  };
  for (const Case &c : cases) {
    int v;
    float f = -1;
    EXPECT_EQ(EXPR_parser(c.text, &v, &f), 2) << c.text;
    EXPECT_FLOAT_EQ(f, c.value) << c.text;
  }
  int v;
  float f;
  // The result is single precision: 1.1+2.2 is not 3.3 exactly.
  ASSERT_EQ(EXPR_parser("1.1+2.2", &v, &f), 2);
  EXPECT_EQ(f, static_cast<float>(1.1L + 2.2L));
  EXPECT_NE(static_cast<double>(f), 3.3);
  // Integer literals mix in; "%", "&", "|" work on 32-bit truncations.
  ASSERT_EQ(EXPR_parser("017+0.5", &v, &f), 2);
  EXPECT_FLOAT_EQ(f, 15.5f);
  ASSERT_EQ(EXPR_parser("-7.9%3", &v, &f), 2);
  EXPECT_FLOAT_EQ(f, -1.0f);
  ASSERT_EQ(EXPR_parser("1/0.", &v, &f), 2);  // floating division by zero is not an error
  EXPECT_TRUE(std::isinf(f));
}

TEST(Expr, InvalidTexts) {
  const char *cases[] = {
      "",      "   ",    "1 2",   "1+",    "(1",     ")",      "1)",    "()",    "+1",
      "1\t+2", "a",      "1+x",   ".5",    "1..2",   "1.2.3",  "0x",    "0xg",   "1e5",
      "1/0",   "5%0",    "1/(2-2)", "7.5%0.9", "2.5%-0.5", "**2", "--",  "2*",    "0x1.8",
  };
  for (const char *text : cases) {
    int v;
    float f;
    EXPECT_EQ(EXPR_parser(text, &v, &f), -1) << "[" << text << "]";
  }
}

TEST(Expr, OutputsKeepTheLastResultOfTheirKind) {
  int v;
  float f;
  ASSERT_EQ(EXPR_parser("41+1", &v, &f), 1);
  ASSERT_EQ(EXPR_parser("0.25", &v, &f), 2);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(EXPR_parser("1+", &v, &f), -1);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(f, 0.25f);
}

TEST(Expr, LongAndDeepTextsGiveAResultNeverACrash) {
  std::string sum = "1";
  while (sum.size() < 10000) sum += "+1";
  int v;
  float f;
  ASSERT_EQ(EXPR_parser(sum.c_str(), &v, &f), 1);
  EXPECT_EQ(v, 5001);  // 1 + 5000 times "+1"

  // Nesting has no limit of its own: any depth that fits in a text is evaluated.
  auto nested = [](int n, const char *core) { return std::string(n, '(') + core + std::string(n, ')'); };
  ASSERT_EQ(EXPR_parser(nested(1000, "7").c_str(), &v, &f), 1);
  EXPECT_EQ(v, 7);
  std::string product = "2*";
  product += nested(4000, "1+2");
  product += "-1";
  ASSERT_EQ(EXPR_parser(product.c_str(), &v, &f), 1);
  EXPECT_EQ(v, 5);
  std::string minus_parens;
  for (int k = 0; k < 1000; k++) minus_parens += "-(";
  minus_parens += '3';
  minus_parens += std::string(1000, ')');
  ASSERT_EQ(EXPR_parser(minus_parens.c_str(), &v, &f), 1);
  EXPECT_EQ(v, 3);  // an even number of negations
  ASSERT_EQ(EXPR_parser((std::string(5000, '-') + "1").c_str(), &v, &f), 1);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(EXPR_parser((std::string(5001, '-') + "1").c_str(), &v, &f), 1);
  EXPECT_EQ(v, -1);
  ASSERT_EQ(EXPR_parser(nested(1000, "0.5*3").c_str(), &v, &f), 2);
  EXPECT_FLOAT_EQ(f, 1.5f);
  EXPECT_EQ(EXPR_parser(std::string(10000, '(').c_str(), &v, &f), -1);
  EXPECT_EQ(EXPR_parser((nested(1000, "7") + ")").c_str(), &v, &f), -1);
  std::string open_one = "(";
  open_one += nested(1000, "7");
  EXPECT_EQ(EXPR_parser(open_one.c_str(), &v, &f), -1);
}

}  // namespace
