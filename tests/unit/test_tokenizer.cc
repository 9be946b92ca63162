// Argument tokenizer: argument text and consumed count for words, quotes, escapes, separators.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "velbrin/values.h"

namespace {

struct Case {
  const char *text;
  const char *sep;  // null: the quoting form
  const char *arg;
  int used;
};

const Case kCases[] = {
    {"  abc def", nullptr, "abc", 5},
    {" def", nullptr, "def", 4},
    {"", nullptr, "", 0},
    {"    ", nullptr, "", 0},
    {"\"a b\" c", nullptr, "a b", 5},
    {"{x y} z", nullptr, "x y", 5},
    {"[1 2]", nullptr, "1 2", 5},
    {"'q r'", nullptr, "q r", 5},
    {"`a`", nullptr, "a", 3},
    {"^a b^", nullptr, "a b", 5},
    {"~~", nullptr, "", 2},
    {"  \"\" x", nullptr, "", 4},  // an empty quoted argument is an argument
    {"{}", nullptr, "", 2},
    {"\"abc", nullptr, "abc", 4},  // unclosed: runs to the end
    {"a\\ b c", nullptr, "a b", 4},
    {"\"say \\\"hi\\\"\"", nullptr, "say \"hi\"", 12},
    {"{a\\}b}", nullptr, "a}b", 6},
    {"{a\\]b}", nullptr, "a\\]b", 6},  // only the closing character is escaped
    {"a\\b c", nullptr, "a\\b", 3},
    {"it's x", nullptr, "it's", 4},
    {"a\tb c", nullptr, "a\tb", 3},  // a tab is an ordinary character
    {"}x y", nullptr, "}x", 2},
    {",,a,b", ",", "a", 3},
    {",b", ",", "b", 2},
    {",,,", ",", "", 0},
    {"", ",", "", 0},
    {"x y,z)", ",)", "x y", 3},
    {" \"a b\" c", "", "a b", 6},  // empty separator list: the quoting form
    {"a\\,b", ",", "a\\", 2},      // no backslash rule with separators
};

TEST(Tokenizer, ArgumentAndConsumedCount) {
  for (const Case &c : kCases) {
    char val[64] = "garbage";
    int n = c.sep ? V_arg_string_sep(c.text, val, c.sep) : V_arg_string(c.text, val);
    EXPECT_EQ(n, c.used) << "[" << c.text << "]";
    EXPECT_STREQ(val, c.arg) << "[" << c.text << "]";
  }
}

std::vector<std::string> walk(std::string text, const char *sep) {
  std::vector<std::string> out;
  const char *p = text.c_str();
  std::string val(text.size() + 1, '\0');
  while (int n = V_arg_string_sep(p, val.data(), sep)) {
    out.emplace_back(val.c_str());
    p += n;
  }
  return out;
}

TEST(Tokenizer, WalkingATextYieldsEveryArgument) {
  EXPECT_EQ(walk("  one \"two three\" {four}  [five six]x ''", nullptr),
            (std::vector<std::string>{"one", "two three", "four", "five six", "x", ""}));
  EXPECT_EQ(walk("a,b),,c", ",)"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(walk("", nullptr), std::vector<std::string>{});
}

TEST(Tokenizer, DestinationMayBeTheTextItself) {
  struct InPlace {
    const char *text, *arg;
    int used;
  } cases[] = {
      {"a\\ \\ b rest", "a  b", 6},
      {"\"x\\\"y\\\"z\" w", "x\"y\"z", 9},
      {"plain word", "plain", 5},
  };
  for (const InPlace &c : cases) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(V_arg_string(buf, buf), c.used) << c.text;
    EXPECT_STREQ(buf, c.arg) << c.text;
  }
}

// V_arg_is_word holds exactly for the texts that come back whole as the first word of
// " text x", followed by the word "x": checked for every text of up to three characters drawn
// from the characters the tokenizer treats apart and a few others.
TEST(Tokenizer, IsWordIsWhatTheTokenizerTakesAsOneWord) {
  const std::string alphabet = "a1 \\\"'`^~{}[]\t(";
  std::vector<std::string> texts{""};
  for (size_t len = 1, from = 0; len <= 3; len++) {
    size_t to = texts.size();
    for (size_t k = from; k < to; k++)
      for (char c : alphabet) texts.push_back(texts[k] + c);
    from = to;
  }
  for (const std::string &t : texts) {
    std::string line = " " + t + " x";
    char first[16], second[16];
    int used = V_arg_string(line.c_str(), first);
    V_arg_string(line.c_str() + used, second);
    bool whole = t == first && std::string(second) == "x";
    EXPECT_EQ(V_arg_is_word(t.data(), t.size()), whole) << "[" << t << "]";
  }
}

TEST(Tokenizer, StopCharAndStopSep) {
  const std::pair<char, char> pairs[] = {{'"', '"'}, {'\'', '\''}, {'`', '`'}, {'^', '^'}, {'~', '~'},
                                         {'{', '}'}, {'[', ']'},   {'(', ' '}, {'a', ' '}, {'}', ' '}};
  for (auto [open, close] : pairs) EXPECT_EQ(stop_char(open), close) << open;
  EXPECT_TRUE(stop_sep(',', ",)"));
  EXPECT_TRUE(stop_sep(')', ",)"));
  EXPECT_FALSE(stop_sep('a', ",)"));
  EXPECT_FALSE(stop_sep('\0', ",)"));  // the end of a text is never a separator
}

}  // namespace
