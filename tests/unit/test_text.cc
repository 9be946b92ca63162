// Bounded text helpers: results are always terminated and cut at the capacity.
#include <gtest/gtest.h>

#include "velbrin/text.h"

TEST(Text, CopyCutsAndTerminates) {
  char buf[4];
  EXPECT_EQ(vb_copy(buf, "abcdef"), 6u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(vb_copy(buf, "ab"), 2u);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(vb_copyn(buf, "abcdef", 2), 2u);
  EXPECT_STREQ(buf, "ab");
}

TEST(Text, AppendStopsAtCapacity) {
  char buf[6] = "ab";
  EXPECT_EQ(vb_append(buf, "cd"), 4u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(vb_append(buf, "efg"), 7u);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(vb_appendc(buf, sizeof buf, 'x'), -1);
  EXPECT_STREQ(buf, "abcde");
}

TEST(Text, FormatCuts) {
  char buf[5];
  EXPECT_EQ(vb_format(buf, sizeof buf, "%d-%s", 12, "xyz"), 6);
  EXPECT_STREQ(buf, "12-x");
}

// A capacity of zero (an empty tail of a buffer) writes nothing, not even a terminator, and
// still reports the length the whole text would need.
TEST(Text, ZeroCapacityWritesNothing) {
  struct Case {
    const char *what;
    size_t (*call)(char *);
    size_t want;
  } cases[] = {
      {"copy", [](char *d) { return vb_copy(d, 0, "abc"); }, 3},
      {"copyn", [](char *d) { return vb_copyn(d, 0, "abcdef", 4); }, 4},
      {"format", [](char *d) { return (size_t)vb_format(d, 0, "%s", "abc"); }, 0},
  };
  for (const Case &c : cases) {
    char buf[8] = "XXXXXXX";
    EXPECT_EQ(c.call(buf), c.want) << c.what;
    EXPECT_STREQ(buf, "XXXXXXX") << c.what;
  }
}
