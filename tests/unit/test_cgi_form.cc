// Query-string, PATH_INFO and URL-encoded body decoding into the entry table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velbrin/cgi.h"

namespace {

// Records up to the terminator as "name=val" or "name" (no value) strings.
std::vector<std::string> records() {
  std::vector<std::string> out;
  for (int i = 0; i < V_MAXENT && ent[i].name; ++i) {
    std::string r = ent[i].name;
    if (ent[i].val) r.append("=").append(ent[i].val);
    out.push_back(r);
  }
  return out;
}

void set(const char *name, const char *value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

struct CgiForm : ::testing::Test {
  void SetUp() override {
    for (const char *v : {"REQUEST_METHOD", "QUERY_STRING", "PATH_INFO", "CONTENT_TYPE", "CONTENT_LENGTH"})
      unsetenv(v);
    ent[0] = entry{nullptr, nullptr};
  }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(CgiForm, Methods) {
  EXPECT_EQ(GetMethod(), -1);
  // A body is decoded for POST and for another method that sends a form; the rest decode the
  // query string; only a missing or empty method is a run from a shell.
  struct { const char *m, *type; int r; } cases[] = {
      {"POST", nullptr, 1}, {"GET", nullptr, 2}, {"", nullptr, -1},
      {"HEAD", nullptr, 2}, {"get", nullptr, 2}, {"PUT", nullptr, 2}, {"OPTIONS", nullptr, 2},
      {"PUT", "application/json", 2}, {"GET", "application/x-www-form-urlencoded", 2},
      {"HEAD", "multipart/form-data; boundary=x", 2}, {"PATCH", "Application/X-WWW-Form-Urlencoded", 1},
      {"DELETE", "multipart/form-data; boundary=x", 1}, {"PUT", "multipart/mixed; boundary=x", 2},
      {"PUT", "multipart/form-datax", 2},
  };
  for (auto c : cases) {
    set("REQUEST_METHOD", c.m);
    set("CONTENT_TYPE", c.type);
    EXPECT_EQ(GetMethod(), c.r) << c.m << " " << (c.type ? c.type : "(unset)");
  }
  // The form type by its media type alone: any case, parameters and blanks around it.
  struct { const char *type; int r; } types[] = {
      {nullptr, 1}, {"application/x-www-form-urlencoded", 0},
      {"application/x-www-form-urlencoded;charset=UTF-8", 0}, {" Application/X-WWW-Form-URLencoded ; charset=utf-8", 0},
      {"application/x-www-form-urlencodedx", 1}, {"application/x-www-form", 1}, {"text/plain", 1},
  };
  for (auto t : types) {
    set("CONTENT_TYPE", t.type);
    EXPECT_EQ(CheckEnctypeMethod(), t.r) << (t.type ? t.type : "(unset)");
  }
  EXPECT_STREQ(GETenv("NO_SUCH_VARIABLE_HERE"), "");
}

TEST_F(CgiForm, QueryStringPairs) {
  struct { const char *q; V want; } cases[] = {
      {"a=1&b=2&a=3", {"a=1", "b=2", "a=3"}},
      {"a=&b", {"a=", "b"}},
      {"x%3Dy=z", {"x=y=z"}},  // name x, value y=z
      {"q=a%26b+c", {"q=a&b c"}},
      {"q=%2B", {"q=+"}},
      {"a=1&", {"a=1"}},
      {"a=1&&b=2", {"a=1", "", "b=2"}},
      {"&", {""}},
      {"", {}},
      {"v=50%", {"v=50%"}},
  };
  set("REQUEST_METHOD", "GET");
  for (auto &c : cases) {
    set("QUERY_STRING", c.q);
    ASSERT_EQ(GET_parser(ent, "V_PAGE"), 0);
    EXPECT_EQ(records(), c.want) << c.q;
  }
  // Splitting at the first '=' of the decoded text: "x%3Dy=z" has name "x".
  set("QUERY_STRING", "x%3Dy=z");
  GET_parser(ent, "V_PAGE");
  EXPECT_STREQ(ent[0].name, "x");
  EXPECT_STREQ(ent[0].val, "y=z");
  set("QUERY_STRING", "b");
  GET_parser(ent, "V_PAGE");
  EXPECT_EQ(ent[0].val, nullptr);
}

TEST_F(CgiForm, TableKeepsTheFirst9999Pairs) {
  std::string q;
  for (int i = 0; i < 10005; ++i) {
    std::string n = std::to_string(i);
    q.append("p").append(n).append("=").append(n).append("&");
  }
  set("REQUEST_METHOD", "GET");
  set("QUERY_STRING", q.c_str());
  ASSERT_EQ(GET_parser(ent, "V_PAGE"), 0);
  auto r = records();
  ASSERT_EQ(r.size(), 9999u);
  EXPECT_EQ(r.back(), "p9998=9998");
  EXPECT_EQ(ent[V_MAXENT - 1].name, nullptr);
  // A page named by PATH_INFO still wins on a full table: it takes the last pair's place.
  set("PATH_INFO", "/p.html");
  GET_path(ent, "V_PAGE");
  r = records();
  ASSERT_EQ(r.size(), 9999u);
  EXPECT_EQ(r.back(), "V_PAGE=/p.html");
}

TEST_F(CgiForm, PathInfo) {
  set("REQUEST_METHOD", "GET");
  struct { const char *q; const char *path; V want; } cases[] = {
      {"V_PAGE=other.html", "/shop/list.html", {"V_PAGE=/shop/list.html"}},
      {"a=1", "/p.html", {"a=1", "V_PAGE=/p.html"}},
      {nullptr, "/p.html", {"V_PAGE=/p.html"}},
      {nullptr, "/p.html&a=1&b", {"V_PAGE=/p.html", "a=1", "b"}},
      {nullptr, nullptr, {}},
      {"a=1&V_PAGE=x&V_PAGE=y", "/z", {"a=1", "V_PAGE=/z", "V_PAGE=y"}},
  };
  for (auto &c : cases) {
    set("QUERY_STRING", c.q);
    set("PATH_INFO", c.path);
    ASSERT_EQ(GET_parser(ent, "V_PAGE"), 0);
    ASSERT_EQ(GET_path(ent, "V_PAGE"), 0);
    EXPECT_EQ(records(), c.want) << (c.q ? c.q : "(unset)") << " " << (c.path ? c.path : "(unset)");
  }
}

TEST_F(CgiForm, WrongMethodOrType) {
  set("REQUEST_METHOD", "POST");
  EXPECT_EQ(GET_parser(ent, "V_PAGE"), -1);
  EXPECT_STREQ(POST_errmsg, "This script should be referenced with a METHOD GET.\n");
  EXPECT_EQ(POST_parser(ent), -1);  // content type unset
  EXPECT_STREQ(POST_errmsg, "This script can only be used to decode form results. \n");
  set("REQUEST_METHOD", "GET");
  set("CONTENT_TYPE", "application/x-www-form-urlencoded");
  EXPECT_EQ(POST_parser(ent), -1);  // the method is tested first
  EXPECT_STREQ(POST_errmsg, "This script should be referenced with a METHOD of POST.\n");
}

TEST(CgiFmakeword, StopsAtSeparatorLengthOrEnd) {
  char body[] = "ab&cd&ef";
  FILE *f = fmemopen(body, strlen(body), "r");
  long cl = 8;
  char *w = fmakeword(f, '&', &cl);
  EXPECT_STREQ(w, "ab");
  EXPECT_EQ(cl, 5);  // the '&' was counted
  V_entry_free();
  cl = 2;  // the length runs out inside "cd": the last character read belongs to the value
  w = fmakeword(f, '&', &cl);
  EXPECT_STREQ(w, "cd");
  EXPECT_EQ(cl, 0);
  V_entry_free();
  cl = 100;  // a short body: the value holds only what was there
  w = fmakeword(f, '&', &cl);
  w = fmakeword(f, '&', &cl);
  EXPECT_STREQ(w, "ef");
  EXPECT_TRUE(feof(f));
  V_entry_free();
  fclose(f);
}

TEST(CgiFmakeword, CutsAt50000AndKeepsOneWarningForTheBody) {
  std::string body = "v=" + std::string(59998, 'x') + "&n=1";
  FILE *f = fmemopen(body.data(), body.size(), "r");
  long cl = static_cast<long>(body.size());
  testing::internal::CaptureStdout();
  char *w = fmakeword(f, '&', &cl);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(strlen(w), 50000u);
  EXPECT_EQ(out, "");  // nothing may precede the response header
  EXPECT_EQ(cl, 3);    // the dropped characters were counted too
  V_entry_free();
  w = fmakeword(f, '&', &cl);
  EXPECT_STREQ(w, "n=1");
  V_entry_free();
  fclose(f);
  testing::internal::CaptureStdout();
  POST_warnings();
  POST_warnings();  // a warning is written once
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "<hr> WARNING: Value value size is over 50000!!! [cut]... <hr>");
}

TEST(CgiMakeword, CopiesUpToStop) {
  const char *line = "abc&def";
  char *w = makeword(line, '&');
  EXPECT_STREQ(w, "abc");
  EXPECT_STREQ(line, "abc&def");
  V_entry_free();
  w = makeword("", '&');
  EXPECT_STREQ(w, "");
  V_entry_free();
}

TEST_F(CgiForm, MegabyteQueryString) {
  std::string q = "a=" + std::string(1 << 20, 'x') + "&b=%41";
  set("REQUEST_METHOD", "GET");
  set("QUERY_STRING", q.c_str());
  ASSERT_EQ(GET_parser(ent, "V_PAGE"), 0);
  EXPECT_EQ(strlen(ent[0].val), 1u << 20);
  EXPECT_STREQ(ent[1].val, "A");
}
