// The pure pieces of the value references: the scramble, trim, words, date parts and the check
// of page-given formats.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "velbrin/values.h"

namespace {

std::string scramble(const std::string &in) {
  char out[2 * 8192];
  V_crypt(in.c_str(), out);
  return out;
}

// The value of the reference text ref, which is held in a heap block of exactly its own size,
// so that the sanitizer build sees any read past its terminator.
std::string reference(const char *ref) {
  size_t n = strlen(ref) + 1;
  std::unique_ptr<char[]> exact(new char[n]);
  memcpy(exact.get(), ref, n);
  char out[64];
  V_transvalue(exact.get(), out, sizeof out);
  return out;
}

}  // namespace

// Escapes are exact texts; a lone backslash or one with other letters is a variable name
// (absent here), and none of them is read past its end.
TEST(Escapes, ExactTextsOnly) {
  EXPECT_EQ(reference("\\t"), "\t");
  EXPECT_EQ(reference("\\n"), "\n");
  EXPECT_EQ(reference("\\r"), "\r");
  EXPECT_EQ(reference("\\"), "");
  EXPECT_EQ(reference("\\tx"), "");
  EXPECT_EQ(reference("\\x"), "");
}

// "abc" from key position 0. The key is "abcabc...ab" (key[i] = in[i mod 3]), the input is
// consumed from its last byte:
//   p=0 'c': (0x61*0) ^ key[0]=0x61 ^ 0x63 = 0x02;  key[0] = 0x61+0x62 = 0xc3
//   p=1 'b': (0xc3*1) ^ key[1]=0x62 ^ 0x62 = 0xc3;  key[1] = 0x62+0x63 = 0xc5
//   p=2 'a': (0xc3*2 = 0x186) ^ 0x63 ^ 0x61 = 0x184 -> 0x84
// so "02c384", and the position is now 3. The same input again starts at p=3 on a fresh key:
//   p=3 'c': (0x61*3 = 0x123) ^ key[3]=0x61 ^ 0x63 = 0x121 -> 0x21
//   p=4 'b': (0x61*4 = 0x184) ^ 0x62 ^ 0x62 -> 0x84
//   p=5 'a': (0x61*5 = 0x1e5) ^ 0x63 ^ 0x61 = 0x1e7 -> 0xe7
TEST(Crypt, WorkedExampleAndCarriedPosition) {
  key_p = 0;
  EXPECT_EQ(scramble("abc"), "02c384");
  EXPECT_EQ(key_p, 3);
  EXPECT_EQ(scramble("abc"), "2184e7");
  EXPECT_EQ(key_p, 6);
}

// "ab" from position 31: key[31] = in[1] = 0x62, key[0] = 0x61.
//   p=31 'b': (0x61*31 = 0xbbf) ^ 0x62 ^ 0x62 -> 0xbf; key[31] = key[31]+key[0]; p wraps to 0
//   p=0  'a': 0 ^ key[0]=0x61 ^ 0x61 = 0x00
// Bytes 0x80 0x80 from position 0: the key is all 0x80.
//   p=0: 0 ^ 0x80 ^ 0x80 = 0x00; key[0] = 0x80+0x80 = 0 (mod 256), which becomes 1
//   p=1: (1*1) ^ key[1]=0x80 ^ 0x80 = 0x01  (a key byte left at 0 would give 0x00)
TEST(Crypt, PositionWrapsAndZeroKeyByteBecomesOne) {
  key_p = 31;
  EXPECT_EQ(scramble("ab"), "bf00");
  EXPECT_EQ(key_p, 1);
  key_p = 0;
  EXPECT_EQ(scramble("\x80\x80"), "0001");
}

TEST(Crypt, EmptyInput) {
  key_p = 5;
  char out[8] = "junk";
  EXPECT_EQ(V_crypt("", out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(key_p, 5);
}

TEST(Trim, SpacesOnly) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"  a   b  ", "a b"},
      {"   ", ""},
      {"", ""},
      {"x", "x"},
      {"a\t\tb ", "a\t\tb"},  // tabs are not spaces
      {" \tx", "\tx"},
  };
  for (const auto &c : cases) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    trim_buff(buf);
    EXPECT_STREQ(buf, c.out) << "in: [" << c.in << "]";
  }
}

// A text that trims to nothing ends at its own first byte: the byte before it, a blank of the
// caller's, is neither taken as a trailing blank nor overwritten.
TEST(Trim, EmptyResultStaysInsideItsText) {
  for (const char *in : {"", "   "}) {
    char buf[8] = "a ";
    snprintf(buf + 2, sizeof buf - 2, "%s", in);
    trim_buff(buf + 2);
    EXPECT_EQ(std::string(buf, 3), std::string("a \0", 3)) << "in: [" << in << "]";
  }
}

TEST(Getword, SpacesAndTabsEachStartAWord) {
  const struct {
    const char *text;
    int no;
    const char *word;
    int result;
  } cases[] = {
      {"one two three", 1, "one", 0},
      {"one two three", 3, "three", 0},
      {"one two three", 4, "", -1},
      {"one two", 0, "", -1},
      {"a\t\tb", 2, "", 0},  // two tabs enclose an empty word
      {"a\t\tb", 3, "b", 0},
      {"", 1, "", 0},
  };
  for (const auto &c : cases) {
    char word[64] = "junk";
    EXPECT_EQ(getword(c.text, c.no, word), c.result) << c.text << " #" << c.no;
    EXPECT_STREQ(word, c.word) << c.text << " #" << c.no;
  }
}

TEST(DateParts, CutInPlaceOrLeaveShortTexts) {
  char d[32];
  snprintf(d, sizeof d, "2024-03-15 10:00");
  EXPECT_EQ(date_YEAR(d), 0);
  EXPECT_STREQ(d, "2024");
  snprintf(d, sizeof d, "2024-03-15");
  EXPECT_EQ(date_MONTH(d), 0);
  EXPECT_STREQ(d, "03");
  snprintf(d, sizeof d, "2024-03-15");
  EXPECT_EQ(date_DAY(d), 0);
  EXPECT_STREQ(d, "15");
  snprintf(d, sizeof d, "2024-03-1");
  EXPECT_EQ(date_DAY(d), -1);
  EXPECT_STREQ(d, "2024-03-1");
}

TEST(Format, ClassFromLettersAnywhere) {
  EXPECT_EQ(printf_class("%d sec"), 's');
  EXPECT_EQ(printf_class("%c"), 's');
  EXPECT_EQ(printf_class("%6.2f"), 'f');
  EXPECT_EQ(printf_class("%E"), 'd');
  EXPECT_EQ(printf_class("%05d"), 'd');
}

TEST(Format, ExactlyOneConversionOfTheClass) {
  const struct {
    const char *fmt;
    int cls, ok;
  } cases[] = {
      {"%05d", 'd', 0},
      {"[%-8x]", 'd', 0},
      {"%+.3i%%", 'd', 0},
      {"100%% %u", 'd', 0},
      {"%6.2f", 'f', 0},
      {"%e", 'f', 0},
      {"<%-10.3s>", 's', 0},
      {"no conversion", 'd', -1},
      {"%%", 'd', -1},
      {"%d %d", 'd', -1},
      {"%n", 'd', -1},
      {"%d%n", 'd', -1},
      {"%*d", 'd', -1},
      {"%.*s", 's', -1},
      {"%1$d", 'd', -1},
      {"%ld", 'd', -1},
      {"%s", 'd', -1},
      {"%d", 's', -1},
      {"%c", 's', -1},
      {"%f", 'd', -1},
      {"%", 'd', -1},
      {"%5", 'd', -1},
      {"%99999d", 'd', -1},
      {"%.99999f", 'f', -1},
  };
  for (const auto &c : cases) EXPECT_EQ(check_format(c.fmt, c.cls), c.ok) << c.fmt << " class " << (char)c.cls;
}
