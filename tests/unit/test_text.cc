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
