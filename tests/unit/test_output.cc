// Output translation, the value writer and line preparation, on in-memory pages and streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "velbrin/interp.h"
#include "velbrin/runtime.h"

namespace {

// A page record over a text, as V_printfile would load it.
struct Page {
  std::string text;
  V_FILE f{};
  explicit Page(std::string t) : text(std::move(t)) {
    // The record points into this object's own string, so a Page must stay where it was built; a
    // copy would still refer to the first one's text.
    f.text = text.data();
    f.size = (long)text.size();
  }
};

// Collects what the output routines write while it lives (through the V_stdout redirection).
struct Capture {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp;
  // buf and len are declared before fp, so they are already initialised when open_memstream takes
  // their addresses.
  Capture() : fp(open_memstream(&buf, &len)) { V_stdout = fp; }
  std::string done() {
    // The stream brings buf and len up to date only on a flush or close, so the flush has to come
    // before the copy.
    fflush(fp);
    std::string s(buf, len);
    V_stdout = nullptr;
    fclose(fp);
    free(buf);
    buf = nullptr;
    return s;
  }
  ~Capture() {
    // After done() both tests are false and nothing is released twice. Without it, buf may still
    // be null because nothing was flushed, but V_stdout still names this stream.
    if (buf || V_stdout == fp) {
      V_stdout = nullptr;
      fclose(fp);
      free(buf);
    }
  }
};

// Returns the first prepared line only. cut_cmd edits the line in place and reads on from the same
// record when a comment or continuation runs past it.
std::string prepared(const std::string &page) {
  Page p(page);
  char line[V_LINE];
  V_fgets(line, sizeof line, &p.f);
  cut_cmd(&p.f, line);
  return line;
}

}  // namespace

TEST(Output, EntityTableCoversTheAccentedLettersAndNothingElse) {
  struct Row { int ch; const char *want; } rows[] = {
      {0xE9, "&eacute;"}, {0xC7, "&Ccedil;"}, {0xDD, "&Yacute;"}, {0xD9, "&Ugrave;"},
      {0xFC, "&uuml;"},   {0xDB, "&Ucirc;"},  {0xD5, "&Otilde;"}, {0xF1, "&ntilde;"},
      {0xF8, "&oslash;"}, {0xBF, "&iquest;"}, {'<', "<"}, {'&', "&"}, {'"', "\""}, {0xFF, "\xFF"},
  };
  for (auto &r : rows) EXPECT_STREQ(HTML_string(r.ch), r.want) << std::hex << r.ch;
  int translated = 0;
  for (int ch = 1; ch < 256; ch++)
    if (HTML_string(ch)[0] == '&' && ch != '&') translated++;
  EXPECT_EQ(translated, 52);
}

TEST(Output, LinesToTheStreamAreTranslatedUnlessHtmlIsOff) {
  Capture c;
  V_transline("caf\xE9 <b>&\n", nullptr, 1);
  HTML = 0;
  V_transline("caf\xE9\n", nullptr, 1);
  // HTML and IgnoreEmpty are globals shared with the other tests, so each is put back right after
  // use.
  HTML = 1;
  V_transline("\n", nullptr, 1);  // an empty line produces nothing by default
  IgnoreEmpty = 0;
  V_transline("\n", nullptr, 1);
  IgnoreEmpty = 1;
  EXPECT_EQ(c.done(), "caf&eacute; <b>&\ncaf\xE9\n\n");
}

TEST(Output, LiteralTextWithTranslateOff) {
  char out[V_LINE];
  V_transline("$(x) caf\xE9 $(", out, 0);
  EXPECT_STREQ(out, "$(x) caf\xE9 $(");  // a buffer never receives entities
  Capture c;
  // Turning translation off keeps "$(x)" as text, but a stream still gets the entity for the
  // accented letter.
  V_transline("$(x) \xE9\n", nullptr, 0);
  EXPECT_EQ(c.done(), "$(x) &eacute;\n");
}

TEST(Output, DollarWithoutParenthesisIsText) {
  char out[V_LINE];
  V_transline("price: $ 10 $", out, 1);
  EXPECT_STREQ(out, "price: $ 10 $");
}

TEST(Output, DestinationIsCutAtItsCapacity) {
  char out[8];
  V_transline("abcdefghijkl", out, 1, sizeof out);
  EXPECT_STREQ(out, "abcdefg");
  std::string big(20000, 'x');
  std::string ref = "$(" + std::string(9000, 'n') + "$(" + std::string(9000, 'm') + "))";
  char line[V_LINE];
  // With no capacity given, the destination is taken to hold V_LINE bytes, terminator included.
  V_transline(big.c_str(), line, 1);
  EXPECT_EQ(strlen(line), (size_t)V_LINE - 1);
  V_transline(ref.c_str(), line, 1);  // over-long, nested names: cut, never overrun
  std::string deep;
  for (int i = 0; i < 2000; i++) deep += "$(";
  // 2000 references opened and never closed: no result is checked, the call only has to return.
  V_transline(deep.c_str(), line, 1);
}

// The result tells a caller whether the text it would run or open was cut to fit; what "cut:"
// or a function's own result limit cut away, and a cut reference name, do not count.
TEST(Output, DestinationReportsWhetherItsOwnTextWasCut) {
  setenv("VBCUT_SHORT", "cdef", 1);
  setenv("VBCUT_LONG", std::string(9000, 'x').c_str(), 1);
  setenv("VBCUT_SEMI", ";;;;", 1);
  // The capacity includes the terminator: "ab" plus "cdef" is 6 bytes, so 7 is enough and 6 cuts.
  // The "sh:" rows count the text after quoting: four semicolons become 8 bytes, which with "a"
  // and the terminator need 10.
  struct Row { const char *text; size_t cap; int compile; bool cut; } rows[] = {
      {"abcdefg", 8, 1, false},           {"abcdefgh", 8, 1, true},
      {"abcdefg$", 8, 1, true},           {"abc$(\\n)def", 8, 1, false},
      {"abc$(\\n)defg", 8, 1, true},     {"ab$(env:VBCUT_SHORT)", 7, 1, false},
      {"ab$(env:VBCUT_SHORT)", 6, 1, true}, {"$(env:VBCUT_LONG)", V_LINE, 1, true},
      {"$(cut:7:env:VBCUT_LONG)", 8, 1, false}, {"$(cut:8:env:VBCUT_LONG)", 8, 1, true}, {"$(str:1:3:env:VBCUT_LONG)", V_LINE, 1, false},
      {"$(x$(env:VBCUT_LONG))", V_LINE, 1, false}, {"a$(sh:env:VBCUT_SEMI)", 9, 1, true},
      {"a$(sh:env:VBCUT_SEMI)", 10, 1, false}, {"abcdefgh", 8, 0, true},
      {"abcdefg", 8, 0, false},
  };
  std::string out(V_LINE, '\0');
  for (auto &r : rows) EXPECT_EQ(V_transline(r.text, out.data(), r.compile, r.cap), r.cut) << r.text << " " << r.cap;
}

TEST(Output, ValueWriterHonoursLenAndDestination) {
  char out[16];
  V_len = 3;
  EXPECT_EQ(transvalue("abcdef", out, sizeof out), 3);
  EXPECT_STREQ(out, "abc");
  // V_len is a global limit that stays in force until reset; at -1 the value is written whole, up
  // to the destination's size.
  V_len = -1;
  EXPECT_EQ(transvalue(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  transvalue("0123456789abcdefghij", out, sizeof out);
  EXPECT_STREQ(out, "0123456789abcde");
  Capture c;
  // The limit counts bytes of the value, not of the output: two accented letters pass and become
  // 16 characters, while "x" is dropped.
  V_len = 2;
  transvalue("\xE9\xE8x", nullptr, 0);
  V_len = -1;
  EXPECT_EQ(c.done(), "&eacute;&egrave;");
}

TEST(Output, CaseConversionReturnsTheEnd) {
  char s[] = "MiXed 1";
  char *end = lowercase(s);
  EXPECT_STREQ(s, "mixed 1");
  // The end is the address of the terminator, so an empty text gives back its own start.
  EXPECT_EQ(end, s + 7);
  EXPECT_EQ(uppercase(s), s + 7);
  EXPECT_STREQ(s, "MIXED 1");
  char e[] = "";
  EXPECT_EQ(lowercase(e), e);
}

TEST(LineReader, FollowsTheBufferAndLineFeedRules) {
  Page p("ab\ncdefg\nh");
  // Four bytes hold three characters and the terminator, so "cdefg" and its line feed take two
  // reads.
  char buf[4];
  EXPECT_EQ(V_fgets(buf, 4, &p.f), 3);
  EXPECT_STREQ(buf, "ab\n");
  EXPECT_EQ(V_fgets(buf, 4, &p.f), 3);
  EXPECT_STREQ(buf, "cde");
  EXPECT_EQ(V_fgets(buf, 4, &p.f), 3);
  EXPECT_STREQ(buf, "fg\n");
  EXPECT_EQ(V_fgets(buf, 1, &p.f), 0);  // no room: nothing consumed
  EXPECT_EQ(V_fgets(buf, 4, &p.f), 1);
  EXPECT_STREQ(buf, "h");
  // The end of the page also gives 0, the same result as a buffer without room, so 0 alone does
  // not tell the two apart.
  EXPECT_EQ(V_fgets(buf, 4, &p.f), 0);
  EXPECT_STREQ(buf, "");
}

TEST(LinePreparation, Table) {
  // Command lines lose their leading blanks and line feed, while text lines keep the line feed. A
  // tab or carriage return becomes a space. An unclosed comment swallows the rest of the page. In
  // the three-piece row the first join adds nothing and the second leaves a space.
  struct Row { const char *page, *want; } rows[] = {
      {"   <@set>\tx 1\n", "<@set> x 1"},
      {"Price:\t10\r\n", "Price: 10 \n"},
      {"text <@-- hidden --@> more\n", "text  more\n"},
      {"a <@-- x\nline\nline --@>b\n", "a b\n"},
      {"a <@-- never closed\nrest\n", "a "},
      {"<@set> greeting \\\nhello\n", "<@set> greeting hello"},
      {"<@set> x\\\ny 1\n", "<@set> xy 1"},
      {"<@x> a\\\nb\\\nc\nnext\n", "<@x> ab c"},
      {"<@x> a\\\n", "<@x> a"},
      {"  <@end> while\n", "<@end> while"},
  };
  for (auto &r : rows) EXPECT_EQ(prepared(r.page), r.want) << r.page;
}

TEST(LinePreparation, ContinuationStopsAtThePieceAfterTheLastBackslash) {
  Page p("<@x> a\\\nb\nafter\n");
  char line[V_LINE];
  V_fgets(line, sizeof line, &p.f);
  cut_cmd(&p.f, line);
  // Reading again from the same record shows how far cut_cmd went: it took "b" and left the next
  // line alone.
  V_fgets(line, sizeof line, &p.f);
  EXPECT_STREQ(line, "after\n");
}

TEST(LinePreparation, OverlongPiecesAreReadInChunksAndCommentsNearTheEndStayInBounds) {
  // A comment opening close to the end of a full line buffer, closed on a later long line.
  std::string page = std::string(8185, 'a') + "<@--\n" + std::string(1000, 'c') + "--@>" +
                     std::string(600, 'z') + "\n";
  // The first line is 8185 letters, the 4-byte comment opening and a line feed, 8190 bytes in all,
  // so little room is left for the 600 letters after the comment.
  Page p(page);
  char line[V_LINE];
  V_fgets(line, sizeof line, &p.f);
  cut_cmd(&p.f, line);
  EXPECT_EQ(std::string(line, 8185), std::string(8185, 'a'));
  // How many of the trailing letters are kept is left open; only the bound is checked.
  EXPECT_LT(strlen(line), (size_t)V_LINE);
}
