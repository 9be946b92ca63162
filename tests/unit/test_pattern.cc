// Wildcard patterns: compilation, whole-text matching, class members and the collation order.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../fuzz/pattern_reference.h"
#include "velbrin/pattern.h"

namespace {

int match(const std::string &patt, const std::string &text) {
  kel_PATT *p = kel_LOADpatt(patt.c_str());
  int r = kel_EXEpatt(p, text.c_str());
  kel_FREEpatt(p);
  return r;
}

struct Case {
  const char *patt;
  const char *text;
  int want;
};

TEST(Pattern, MatchTable) {
  const Case cases[] = {
      // "*" and "?"
      {"*", "", 0},
      {"*", "anything", 0},
      {"?", "", -1},
      {"?", "x", 0},
      {"?", "xy", -1},
      {"a?c", "abc", 0},
      {"a*b", "ab", 0},
      {"a*b", "axxb", 0},
      {"a*b", "axxbc", -1},
      {"*.gif", "x.gif", 0},
      {"*.gif", "x.GIF", -1},
      {"*a*a*a*b", "aaaaaaab", 0},
      {"*a*a*a*b", "aaaaaaaa", -1},
      {"**", "", 0},
      {"abc", "ab", -1},
      {"ab", "abc", -1},
      // the empty pattern compiles to nothing and so matches everything
      {"", "", 0},
      {"", "abc", 0},
      {"[]", "abc", 0},
      // classes, ranges and negation
      {"[a-c]x", "bx", 0},
      {"[a-c]x", "dx", -1},
      {"[^a-c]x", "dx", 0},
      {"[^a-c]x", "bx", -1},
      {"[abc]", "ab", -1},
      {"[abc]", "c", 0},
      {"[^abc]", "c", -1},
      {"[^abc]", "d", 0},
      {"[^]x", "x", 0},        // "[^]" is an empty class
      {"[a-]", "]", -1},       // a range from "a" down to "]": empty, "]" ranks below "a"
      {"[A-]x]", "B", 0},      // a range from "A" to "]" ...
      {"[A-]x]", "x", 0},      // ... and the class goes on to the next "]"
      {"[A-]x]", "xx", -1},
      {"[A-]x]", "b", -1},     // "b" ranks above "]"
      {"[a-z0-9_]", "_", 0},   // a single member compares by byte
      {"[a-z]", "_", -1},      // "_" has rank 0
      {"[\\]", "\\", 0},       // no escapes inside a class
      {"[ab", "b", 0},         // an unclosed class takes the rest of the text
      {"[ab", "[", -1},
      {"[a-", "a", -1},        // a range whose end is missing ends at rank 0
      {"x[]y", "xy", 0},
      // escapes
      {"\\*", "*", 0},
      {"\\*", "a", -1},
      {"\\!x", "!x", 0},
      {"\\[a]", "[a]", 0},
      {"\\\\", "\\", 0},
      {"\\?", "\\z", 0},       // "?" cannot be escaped
      {"\\?", "?", -1},
      {"a\\b", "a\\b", 0},
      {"a\\", "a\\", 0},
      {"^-]", "^-]", 0},       // plain outside a class
      // "!" tries every tail
      {"!abc", "xabc", -1},
      {"!abc", "abcx", 0},
      {"!abc", "", 0},
      {"!*abc*", "xxabcxx", -1},
      {"!*abc*", "xxabxx", 0},
      {"a!*x*", "abc", 0},
      {"a!*x*", "abxc", -1},
      {"a!*x*", "a", 0},
      {"!", "", 0},
      {"!", "a", -1},
      {"ab!", "ab", 0},
      {"ab!", "abc", -1},
      {"!!abc", "abc", -1},    // every tail would have to end with abc, the empty one too
      {"a!!", "a", -1},        // the last "!" matches the empty tail, so the one before fails
      {"a!!!", "ab", 0},       // ... and a third one before it holds everywhere
      {"*!b", "ab", 0},        // "*" may leave the empty tail, which no "b" matches
  };
  for (const Case &c : cases) EXPECT_EQ(match(c.patt, c.text), c.want) << c.patt << " on " << c.text;
}

TEST(Pattern, CompiledNodes) {
  kel_PATT *p = kel_LOADpatt("*?\\-[^a-cx]!");
  ASSERT_NE(p, nullptr);
  const int ops[] = {PATT_ANY, PATT_ONE, PATT_CHAR, PATT_NRANGE, PATT_NOT};
  kel_PATT *n = p;
  for (int op : ops) {
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->PATT_OP, op);
    n = n->PATT_NEXT;
  }
  EXPECT_EQ(n, nullptr);
  kel_PATT *cls = p->PATT_NEXT->PATT_NEXT->PATT_NEXT;
  EXPECT_EQ(cls->ch0, 'a');
  EXPECT_EQ(cls->ch1, 'c');
  ASSERT_NE(cls->PATT_OR, nullptr);
  EXPECT_EQ(cls->PATT_OR->PATT_OP, PATT_NCHAR);
  EXPECT_EQ(cls->PATT_OR->ch0, 'x');
  EXPECT_EQ(cls->PATT_OR->PATT_OR, nullptr);
  EXPECT_EQ(p->PATT_NEXT->PATT_NEXT->ch0, '-');
  kel_FREEpatt(p);
  EXPECT_EQ(kel_LOADpatt(""), nullptr);
  EXPECT_EQ(kel_FREEpatt(nullptr), 0);
}

TEST(Pattern, OnePosition) {
  kel_PATT *p = kel_LOADpatt("?");
  EXPECT_EQ(kel_ORpatt(p, 'x'), 0);
  EXPECT_EQ(kel_ORpatt(p, 0), -1);
  kel_FREEpatt(p);
  p = kel_LOADpatt("*");
  EXPECT_EQ(kel_ORpatt(p, 'x'), -1);
  kel_FREEpatt(p);
  EXPECT_EQ(kel_ORpatt(nullptr, 'x'), -1);
}

// Ranks: printable ASCII in code order without "_", then the KOI8-R lower-case letters, then
// the upper-case letters without 0xE8; everything else ranks 0.
TEST(Pattern, CollationOrder) {
  auto cmp = [](unsigned char a, unsigned char b) {
    char s1[2] = {static_cast<char>(a), 0}, s2[2] = {static_cast<char>(b), 0};
    return vp_SYMcmp(s1, s2, 1);
  };
  EXPECT_EQ(cmp(' ', 0), 1);
  EXPECT_EQ(cmp('!', ' '), 1);
  EXPECT_EQ(cmp('`', '^'), 1);        // adjacent: the underscore is left out
  EXPECT_EQ(cmp('_', 0x01), 0);       // rank 0, like control characters
  EXPECT_EQ(cmp(0x7F, 0xE8), 0);
  EXPECT_EQ(cmp('~', ' '), 93);
  EXPECT_EQ(cmp(0xC1, '~'), 1);       // first lower-case letter follows "~"
  EXPECT_EQ(cmp(0xAC, 0xDD), 1);      // 0xAC stands for the hard sign
  EXPECT_EQ(cmp(0xD1, 0xC1), 31);     // last lower-case letter
  EXPECT_EQ(cmp(0xE1, 0xD1), 1);      // first upper-case letter follows it
  EXPECT_EQ(cmp(0xF1, ' '), 156);     // last of the 157
  EXPECT_EQ(cmp(0xE3, 0xE6), 1);      // upper-case order is alphabetical, not by code
  EXPECT_EQ(vp_SYMcmp("abc", "abd", 3), -1);
  EXPECT_EQ(vp_SYMcmp("abc", "abd", 2), 0);
  EXPECT_LT(vp_SYMcmp("a", "ab", 5), 0);
  EXPECT_EQ(vp_SYMcmp("a_", "a", 5), 0);  // stops at the end of the second text
}

TEST(Pattern, KoiRanges) {
  const std::string upper = "[\xE1-\xF1]";
  const std::string lower = "[\xC1-\xD1]";
  const unsigned char uppers[] = {0xE1, 0xE2, 0xF7, 0xE7, 0xE4, 0xE5, 0xF6, 0xFA, 0xE9, 0xEA, 0xEB,
                                  0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF2, 0xF3, 0xF4, 0xF5, 0xE6, 0xE3,
                                  0xFE, 0xFB, 0xFD, 0xAE, 0xF9, 0xF8, 0xFC, 0xE0, 0xF1};
  for (unsigned char c : uppers) {
    std::string s(1, static_cast<char>(c));
    EXPECT_EQ(match(upper, s), 0) << int(c);
    EXPECT_EQ(match(lower, s), -1) << int(c);
  }
  EXPECT_EQ(match(upper, "\xE8"), -1);
  EXPECT_EQ(match(upper, "\xC1"), -1);
  EXPECT_EQ(match(lower, "\xAC"), 0);
  EXPECT_EQ(match("[a-z]", "\xC1"), -1);
  EXPECT_EQ(match("[_-_]", "\x01"), 0);  // a rank-0 range holds every rank-0 character
  EXPECT_EQ(match("[_-_]", "a"), -1);
}

// Random short patterns over the pattern's own punctuation, checked against the plain matcher.
TEST(Pattern, AgreesWithPlainMatcher) {
  std::mt19937 rng(12345);
  const char pchars[] = "ab*?![]^-\\";
  const char tchars[] = "ab-]\\";
  int compared = 0;
  for (int round = 0; round < 20000; round++) {
    std::string patt, text;
    int pl = rng() % 9, tl = rng() % 7;
    for (int k = 0; k < pl; k++) patt += pchars[rng() % (sizeof pchars - 1)];
    for (int k = 0; k < tl; k++) text += tchars[rng() % (sizeof tchars - 1)];
    kel_PATT *p = kel_LOADpatt(patt.c_str());
    long budget = 200000;
    int want = ref::exe_patt(p, reinterpret_cast<const unsigned char *>(text.c_str()), &budget);
    if (want != -2) {
      EXPECT_EQ(kel_EXEpatt(p, text.c_str()), want) << patt << " on " << text;
      compared++;
    }
    kel_FREEpatt(p);
  }
  EXPECT_GT(compared, 19000);
}

// Long patterns run in bounded time and stack.
TEST(Pattern, LongPatterns) {
  std::string stars;
  for (int k = 0; k < 4000; k++) stars += "*a";
  EXPECT_EQ(match(stars + "b", std::string(8000, 'a')), -1);
  EXPECT_EQ(match(stars, std::string(8000, 'a')), 0);
  EXPECT_EQ(match(std::string(8000, '!'), "abc"), -1);  // an even number of "!" never matches
  EXPECT_EQ(match(std::string(7999, '!'), "abc"), 0);   // an odd number (3 or more) always does
  std::string nots;
  for (int k = 0; k < 2666; k++) nots += "!*a";
  EXPECT_EQ(match(nots, std::string(8000, 'a')), -1);  // each "!*a" leaves only the empty tail
  EXPECT_EQ(match(nots, ""), 0);
  std::string cls = "[" + std::string(7998, 'x') + "y]";
  EXPECT_EQ(match(cls, "y"), 0);
  EXPECT_EQ(match(std::string(8000, '\\'), std::string(4000, '\\')), 0);
}

}  // namespace
