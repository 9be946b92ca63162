// URL and shell escapes: exact decoding arithmetic, escaping, and cutting at the capacity.
#include <gtest/gtest.h>

#include <string>

#include "velbrin/cgi.h"

namespace {
std::string unescaped(std::string s) {
  std::string buf = s;
  unescape_url(buf.data());
  return std::string(buf.c_str());  // up to the first zero byte, as callers see it
}
std::string shell(const char *s, size_t cap = 256) {
  std::string buf(cap, 'X');
  buf.replace(0, strlen(s) + 1, s, strlen(s) + 1);
  escape_shell_cmd(buf.data(), cap);
  return std::string(buf.c_str());
}
}  // namespace

TEST(CgiEscape, X2cArithmetic) {
  struct { const char *in; unsigned char out; } cases[] = {
      {"41", 0x41}, {"2f", 0x2F}, {"2F", 0x2F}, {"e9", 0xE9}, {"E9", 0xE9}, {"00", 0},
      {"zz", static_cast<unsigned char>((('z' & 0xDF) - 55) * 16 + (('z' & 0xDF) - 55))},
      {"g0", static_cast<unsigned char>(16 * 16)},        // 'g' counts as 16: wraps to 0
      {"\xff" "0", static_cast<unsigned char>((0xFF - 48) * 16)},  // high byte: "other" branch
  };
  for (auto &c : cases) EXPECT_EQ(static_cast<unsigned char>(x2c(c.in)), c.out) << c.in;
}

TEST(CgiEscape, UnescapeInPlace) {
  EXPECT_EQ(unescaped("a%20b%2fc"), "a b/c");
  EXPECT_EQ(unescaped("%3D%26%2B"), "=&+");
  EXPECT_EQ(unescaped("no escapes"), "no escapes");
  EXPECT_EQ(unescaped("x%00y"), "x");
  // A '%' too close to the end stands for itself and nothing past the terminator is read.
  EXPECT_EQ(unescaped("ab%"), "ab%");
  EXPECT_EQ(unescaped("ab%4"), "ab%4");
  EXPECT_EQ(unescaped("%"), "%");
  EXPECT_EQ(unescaped("%414"), "A4");
}

TEST(CgiEscape, PlusToSpace) {
  char s[] = "a+b++c";
  plustospace(s);
  EXPECT_STREQ(s, "a b  c");
}

TEST(CgiEscape, EscapeUrl) {
  char out[64];
  escape_url("a b/\xe9", out, sizeof out);
  EXPECT_STREQ(out, "a%20b%2f%e9");
  escape_url("Az09-_.~", out, sizeof out);
  EXPECT_STREQ(out, "Az09%2d%5f%2e%7e");
  escape_url("", out, sizeof out);
  EXPECT_STREQ(out, "");
}

TEST(CgiEscape, EscapeUrlCutsWholeEscapes) {
  char out[6];
  escape_url("ab cd", out, sizeof out);  // "ab%20cd" does not fit in 5 characters
  EXPECT_STREQ(out, "ab%20");
  char tiny[5];
  escape_url("ab cd", tiny, sizeof tiny);  // no half escape "ab%2"
  EXPECT_STREQ(tiny, "ab");
}

TEST(CgiEscape, EscapeShell) {
  EXPECT_EQ(shell("ls *; echo $HOME"), "ls \\*\\; echo \\$HOME");
  EXPECT_EQ(shell("&;`'\"|*?~<>^()[]{}$\\"),
            "\\&\\;\\`\\'\\\"\\|\\*\\?\\~\\<\\>\\^\\(\\)\\[\\]\\{\\}\\$\\\\");
  EXPECT_EQ(shell("a b-c_d.e/f%g"), "a b-c_d.e/f%g");
  EXPECT_EQ(shell("one\ntwo"), "one'\n'two");
  EXPECT_EQ(shell(""), "");
}

TEST(CgiEscape, EscapeShellCutsBeforeAnEscapeThatDoesNotFit) {
  EXPECT_EQ(shell("abc;d", 6), "abc\\;");   // 5 characters and the terminator
  EXPECT_EQ(shell("abcd;e", 6), "abcd");    // never a lone backslash at the end
  EXPECT_EQ(shell("ab\ncd", 5), "ab");      // never half a quoted line feed
  EXPECT_EQ(shell("abcdefgh", 4), "abc");   // a text longer than the buffer is cut too
}
