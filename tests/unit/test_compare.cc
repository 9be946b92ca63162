// Value checks, comparison operators, pattern expressions and the compiled-pattern cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <string>

#include "velbrin/cond.h"
#include "velbrin/heap.h"
#include "velbrin/store.h"

namespace {

TEST(Checks, Formats) {
  struct {
    int (*check)(const char *);
    const char *text;
    int want;
  } cases[] = {
      {V_check_int, "", 0},           {V_check_int, "-", 0},         {V_check_int, "-12", 0},
      {V_check_int, "007", 0},        {V_check_int, "12a", -1},      {V_check_int, "1-2", -1},
      {V_check_int, "+5", -1},        {V_check_int, " 1", -1},       {V_check_int, "1.0", -1},
      {V_check_float, "", 0},         {V_check_float, "3.14", 0},    {V_check_float, "-0.5", 0},
      {V_check_float, ".", 0},        {V_check_float, "5.", 0},      {V_check_float, ".5", 0},
      {V_check_float, "-", 0},        {V_check_float, "1.2.3", -1},  {V_check_float, "1,5", -1},
      {V_check_float, "1e5", -1},     {V_check_float, "+1", -1},     {V_check_float, "1-", -1},
      {V_check_date, "2024-02-29", 0}, {V_check_date, "1999-02-29", 0}, {V_check_date, "-999-01-01", 0},
      {V_check_date, "2024-12-31", 0}, {V_check_date, "2024-04-30", 0}, {V_check_date, "2024-02-30", -1},
      {V_check_date, "2024-04-31", -1}, {V_check_date, "2024-13-01", -1}, {V_check_date, "2024-00-10", -1},
      {V_check_date, "2024-1-01", -1}, {V_check_date, "2024/01/01", -1}, {V_check_date, "24-01-01", -1},
      {V_check_date, "2024-01-00", -1}, {V_check_date, "2024-01-1x", -1}, {V_check_date, "20x4-01-01", -1},
      {V_check_date, "2024-01-011", -1}, {V_check_date, "2024--1-01", -1}, {V_check_date, "", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(c.check(c.text), c.want) << c.text;
}

TEST(Checks, TodayInHeap) {
  V_heap *hp = V_heap_new();
  time_t before = time(nullptr);
  char *t = V_today(hp);
  ASSERT_NE(t, nullptr);
  struct tm tm;
  localtime_r(&before, &tm);
  char want[16];
  strftime(want, sizeof want, "%Y-%m-%d", &tm);
  EXPECT_STREQ(t, want);  // (fails only if the test runs across midnight)
  EXPECT_EQ(V_check_date(t), 0);
  V_heap_free(hp);
}

struct CmpCase {
  const char *a, *op, *b;
  int want;
};

TEST(Compare, TextOperators) {
  const CmpCase cases[] = {
      {"abc", ">=", "abc", 0},   {"abc", ">=", "abd", -1},  {"abd", "&ge;", "abc", 0},
      {"abc", "&ge;", "abd", -1}, {"abc", "&gt;=", "abc", 0}, {"ab", "&gt;=", "abc", -1},
      {"abc", "<=", "abc", 0},   {"abd", "<=", "abc", -1},  {"abc", "&le;", "abd", 0},
      {"abd", "&le;", "abc", -1}, {"abc", "&lt;=", "abc", 0}, {"abd", "&lt;=", "abc", -1},
      {"a", "!=", "b", 0},       {"a", "!=", "a", -1},      {"a", "==", "a", 0},
      {"a", "==", "A", -1},      {"b", ">", "a", 0},        {"a", ">", "a", -1},
      {"b", "&gt;", "a", 0},     {"10", ">", "9", -1},      {"abc", "<", "abd", 0},
      {"abd", "<", "abc", -1},   {"abc", "&lt;", "abd", 0}, {"a", "&lt;", "a", -1},
      {"x", "=", "x", 0},        {"x", "=", "y", -1},       {"\xE9", ">", "z", 0},  // bytes are unsigned
      {"a.gif", "like", "*.gif", 0}, {"a.GIF", "like", "*.gif", -1},
      {"a.jpg", "like", "*.gif||*.jpg", 0},
      {"a.GIF", "!like", "*.gif", 0}, {"a.gif", "!like", "*.gif", -1},
  };
  for (const CmpCase &c : cases) EXPECT_EQ(V_user_cmp(c.a, c.op, c.b), c.want) << c.a << " " << c.op << " " << c.b;
}

TEST(Compare, VariableLike) {
  EXPECT_EQ(V_user_cmp("cmp_absent", "vlike", "*"), -1);
  EXPECT_EQ(V_user_cmp("cmp_absent", "!vlike", "*"), 0);
  ASSERT_EQ(V_put_value("cmp_x", "hello", 0, 0), 0);
  EXPECT_EQ(V_user_cmp("cmp_x", "vlike", "*"), 0);
  EXPECT_EQ(V_user_cmp("cmp_x", "vlike", "h*o"), 0);
  EXPECT_EQ(V_user_cmp("cmp_x", "vlike", "x*"), -1);
  EXPECT_EQ(V_user_cmp("cmp_x", "!vlike", "x*"), 0);
  EXPECT_EQ(V_user_cmp("cmp_x", "!vlike", "h*"), -1);
  EXPECT_EQ(V_user_cmp("cmp_x", "like", "h*"), -1);  // "like" looks at the text, not the variable
}

TEST(Compare, NumberOperators) {
  const char *ops[] = {">=", "&ge;", "&gt;=", "<=", "&le;", "&lt;=", "!=", "==", ">", "&gt;", "<", "&lt;", "="};
  // The relation each operator stands for, applied to (a, b).
  auto holds = [](const std::string &op, double a, double b) {
    if (op == ">=" || op == "&ge;" || op == "&gt;=") return a >= b;
    if (op == "<=" || op == "&le;" || op == "&lt;=") return a <= b;
    if (op == "!=") return a != b;
    if (op == ">" || op == "&gt;") return a > b;
    if (op == "<" || op == "&lt;") return a < b;
    return a == b;
  };
  const int pairs[][2] = {{10, 9}, {9, 10}, {7, 7}, {-1, 1}, {INT32_MIN, INT32_MAX}};
  for (const char *op : ops) {
    for (const auto &p : pairs) {
      int want = holds(op, p[0], p[1]) ? 0 : -1;
      EXPECT_EQ(V_user_icmp(p[0], op, p[1]), want) << p[0] << " " << op << " " << p[1];
      EXPECT_EQ(V_user_fcmp(p[0] / 4.0, op, p[1] / 4.0), want) << p[0] << " " << op << " " << p[1];
    }
    // With a NaN on either side only "!=" holds.
    int nan_want = std::string(op) == "!=" ? 0 : -1;
    EXPECT_EQ(V_user_fcmp(NAN, op, 1.0), nan_want) << op;
    EXPECT_EQ(V_user_fcmp(1.0, op, NAN), nan_want) << op;
  }
  EXPECT_EQ(V_user_icmp(10, ">", 9), 0);
  EXPECT_EQ(V_user_fcmp(0.1 + 0.2, "==", 0.3), -1);  // exact double comparison
}

// An unknown operator ends the request with its message (written to the response, which the
// child sends to standard error here).
TEST(CompareDeath, UnknownOperators) {
  EXPECT_EXIT((dup2(2, 1), V_user_cmp("a", "=~", "b")), testing::ExitedWithCode(254),
              "Unknown CMP operator: =~");
  EXPECT_EXIT((dup2(2, 1), V_user_icmp(1, "like", 2)), testing::ExitedWithCode(254),
              "Unknown ICMP operator: like");
  EXPECT_EXIT((dup2(2, 1), V_user_fcmp(1, "<>", 2)), testing::ExitedWithCode(254),
              "Unknown FCMP operator: <>");
  EXPECT_EXIT((dup2(2, 1), V_CMPpatt("", "x")), testing::ExitedWithCode(254), "### No memory...");
}

TEST(PatternExpr, OrAndAnd) {
  const struct {
    const char *expr, *text;
    int want;
  } cases[] = {
      {"*.gif||*.jpg", "a.jpg", 0}, {"*.gif||*.jpg", "a.gif", 0}, {"*.gif||*.jpg", "a.png", -1},
      {"a*&&*z", "abz", 0},         {"a*&&*z", "abc", -1},        {"a*&&*z", "xbz", -1},
      {"x*&&*y&&*z*", "xyz", -1},   {"x*&&*z*&&*y", "xzy", 0},    {"x*&&*z*&&*y", "xzz", -1},
      // "||" splits first: a*||(b* and *c)
      {"a*||b*&&*c", "ax", 0},      {"a*||b*&&*c", "bxc", 0},     {"a*||b*&&*c", "bx", -1},
      // ... and an "&&" before the first "||" is pattern text: the first alternative is "a*&&b*"
      {"a*&&b*||c*", "ab", -1},     {"a*&&b*||c*", "a&&b", 0},    {"a*&&b*||c*", "cd", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(V_CMPpatt(c.expr, c.text), c.want) << c.expr << " on " << c.text;
  // The expression text is only borrowed.
  char expr[] = "a*||b*&&*c";
  V_CMPpatt(expr, "zz");
  EXPECT_STREQ(expr, "a*||b*&&*c");
}

TEST(PatternCache, RowsAreReplacedInTurn) {
  // 128 new patterns leave the table full, whatever it held before; the row of the last one
  // tells where the turn stands.
  for (int k = 0; k < 128; k++) {
    std::string p = "fill" + std::to_string(k) + "*";
    EXPECT_EQ(V_CMPexec(p.c_str(), (p + "x").c_str()), 0);
  }
  int last = V_CMProw("fill127*");
  ASSERT_GE(last, 0);
  for (int k = 0; k < 128; k++) {
    std::string p = "turn" + std::to_string(k) + "?";
    EXPECT_EQ(V_CMPexec(p.c_str(), ("turn" + std::to_string(k) + "!").c_str()), 0);
    EXPECT_EQ(V_CMProw(p.c_str()), (last + 1 + k) % 128) << p;
  }
  EXPECT_EQ(V_CMProw("fill127*"), -1);
  // A hit keeps its row and does not move the turn.
  EXPECT_EQ(V_CMPexec("turn5?", "turn5a"), 0);
  EXPECT_EQ(V_CMProw("turn5?"), (last + 6) % 128);
  // The next miss replaces the oldest row, that of turn0?.
  EXPECT_EQ(V_CMPexec("again*", "again!"), 0);
  EXPECT_EQ(V_CMProw("again*"), (last + 1) % 128);
  EXPECT_EQ(V_CMProw("turn0?"), -1);
  // A pattern whose row was replaced is compiled anew and matches as before.
  EXPECT_EQ(V_CMPexec("turn0?", "turn0x"), 0);
  EXPECT_EQ(V_CMPexec("turn0?", "turn0"), -1);
  EXPECT_EQ(V_CMProw("turn0?"), (last + 2) % 128);
}

}  // namespace
