// Multipart decoding: fields, uploads in the temporary directory, broken and hostile bodies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "velbrin/cgi.h"
#include "velbrin/velbrin.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A multipart body in the shape browsers send it.
struct Body {
  std::string b = "--XyZ";
  std::string text;
  Body &field(const std::string &name, const std::string &value) {
    text += b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  Body &file(const std::string &name, const std::string &fname, const std::string &content) {
    text += b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fname +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return *this;
  }
  std::string end() const { return text + b + "--\r\n"; }
};

struct CgiMultipart : ::testing::Test {
  fs::path tmp;
  void SetUp() override {
    char tmpl[] = "/tmp/vbmp.XXXXXX";
    tmp = mkdtemp(tmpl);
    setenv("TMP_DIR", tmp.c_str(), 1);
    ent[0] = entry{nullptr, nullptr};
  }
  void TearDown() override { fs::remove_all(tmp); }
  int run(std::string body) {
    FILE *f = fmemopen(body.data(), body.size(), "r");
    int r = E_POST_parser_stream(ent, f);
    fclose(f);
    return r;
  }
  int count() {
    int n = 0;
    while (ent[n].name) ++n;
    return n;
  }
  std::string upload(const char *base, int index) {
    return tmp.string() + "/" + base + ".." + std::to_string(getpid()) + "." + std::to_string(index);
  }
};

}  // namespace

TEST(CgiGetline, LineRules) {
  char body[] = "ab\r\ncd\ne\x04" "f\rgh\n0123456789";
  FILE *f = fmemopen(body, sizeof body - 1, "r");
  char buf[6];
  struct { const char *line; int eof; } want[] = {
      {"ab", 0}, {"cd", 0}, {"e", 0}, {"fgh", 0},  // a CR is replaced by the character after it
      {"01234", 0}, {"56789", 0},  // 5 characters fit: the line ends without reading further
      {"", 1},                     // the end of input ends a line
  };
  for (auto &w : want) {
    EXPECT_EQ(getline(buf, sizeof buf, f), w.eof);
    EXPECT_STREQ(buf, w.line);
  }
  fclose(f);
}

TEST_F(CgiMultipart, FieldsAndEmptyValues) {
  ASSERT_EQ(run(Body().field("a", "1").field("b", "").field("t", "l1\r\nl2\n\r\nl3").end()), 0);
  ASSERT_EQ(count(), 3);
  EXPECT_STREQ(ent[0].name, "a");
  EXPECT_STREQ(ent[0].val, "1");
  EXPECT_STREQ(ent[1].name, "b");
  EXPECT_EQ(ent[1].val, nullptr);
  EXPECT_STREQ(ent[2].val, "l1\r\nl2\n\r\nl3");  // inner line ends kept, the last one not
  EXPECT_TRUE(fs::is_empty(tmp));                 // the scratch file is gone
}

TEST_F(CgiMultipart, UploadSavedWithExactBytes) {
  // Everything but the separator itself is content: zero bytes, line ends, a near-boundary.
  static const char raw[] = "PNG\0\r\n--XyY-not-the-end\r\n--Xy\xff\r";
  std::string content(raw, sizeof raw - 1);
  ASSERT_EQ(run(Body().field("a", "1").field("b", "2").file("up", "C:\\Users\\x\\photo.jpg", content)
                    .file("none", "", "").field("after", "z").end()),
            0);
  ASSERT_EQ(count(), 5);
  std::string path = upload("photo.jpg", 2);
  EXPECT_STREQ(ent[2].name, "up");
  EXPECT_EQ(std::string(ent[2].val), path);
  EXPECT_EQ(slurp(path), content);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_STREQ(ent[3].name, "none");  // a file field without a file: no value
  EXPECT_EQ(ent[3].val, nullptr);
  EXPECT_STREQ(ent[4].val, "z");
}

TEST_F(CgiMultipart, UnixPathKeepsOnlyTheBaseName) {
  ASSERT_EQ(run(Body().file("f", "../../etc/passwd", "x").end()), 0);
  EXPECT_EQ(std::string(ent[0].val), upload("passwd", 0));
  EXPECT_EQ(slurp(upload("passwd", 0)), "x");
}

TEST_F(CgiMultipart, ExistingPathsAreNeitherFollowedNorOverwritten) {
  fs::path target = tmp / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, upload("a.txt", 0));
  // A planted scratch file name: field values still decode, through a private file instead.
  fs::create_symlink(target, tmp / ("post.buff." + std::to_string(getpid())));
  std::ofstream(upload("b.txt", 1)) << "old";
  ASSERT_EQ(run(Body().file("f", "a.txt", "evil").file("g", "b.txt", "new").field("n", "1").end()), 0);
  ASSERT_EQ(count(), 3);
  EXPECT_EQ(ent[0].val, nullptr);  // content read through and dropped
  EXPECT_EQ(ent[1].val, nullptr);
  EXPECT_STREQ(ent[2].val, "1");   // decoding went on after them
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(upload("b.txt", 1)), "old");
}

TEST_F(CgiMultipart, TracedBodyCopyReplacesAFileLeftUnderItsName) {
  // An earlier process of the same id left its copy: it is replaced, and the decoded body is
  // kept as post.input (the trace itself goes nowhere without a home directory).
  std::ofstream(tmp / ("post.input." + std::to_string(getpid()))) << "stale";
  std::string body = Body().field("a", "1").end();
  char *home = V_HOME;
  V_HOME = nullptr;
  Trace = 2;
  int r = run(body);
  Trace = 0;
  V_HOME = home;
  ASSERT_EQ(r, 0);
  EXPECT_STREQ(ent[0].val, "1");
  EXPECT_EQ(slurp(tmp / "post.input"), body);
  EXPECT_FALSE(fs::exists(tmp / ("post.input." + std::to_string(getpid()))));
}

TEST_F(CgiMultipart, BodyCutInsideAnUpload) {
  std::string body = Body().field("a", "1").file("f", "p.bin", "0123456789").end();
  body.resize(body.find("56789"));
  POST_errmsg = "";
  EXPECT_EQ(run(body), -1);
  EXPECT_STREQ(POST_errmsg, "Broken Input...");
  EXPECT_STREQ(ent[0].val, "1");  // stored so far
  // The window holds the last separator-size bytes unwritten; what came before is on disk.
  EXPECT_TRUE(fs::exists(upload("p.bin", 1)));
  std::string body2 = Body().field("a", "12345678901234567890").end();
  body2.resize(body2.find("0123"));
  EXPECT_EQ(run(body2), -1);
}

TEST_F(CgiMultipart, NotMultipartGivesNoRecords) {
  for (std::string body : {"x=1", "", "a=1&b=2\r\n", "\r\n\r\n"}) {
    EXPECT_EQ(run(body), 0) << body;
    EXPECT_EQ(count(), 0) << body;
  }
}

TEST_F(CgiMultipart, HostileBodies) {
  // Names without their closing quote, and longer than their buffers, are cut.
  std::string longname(5000, 'n');
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"" + longname + "\r\n\r\nv\r\n--B--\r\n";
  ASSERT_EQ(run(body), 0);
  EXPECT_EQ(strlen(ent[0].name), 199u);
  ASSERT_EQ(run(Body().file("f", std::string(300, 'q') + ".txt", "data").end()), 0);
  ASSERT_NE(ent[0].val, nullptr);
  EXPECT_EQ(slurp(ent[0].val), "data");

  // A 10 000-byte boundary: the separator keeps its first 297 characters, decoding still works.
  Body big;
  big.b = "--" + std::string(9998, 'b');
  ASSERT_EQ(run(big.field("a", "1").field("c", "3").end()), 0);
  ASSERT_EQ(count(), 2);
  EXPECT_STREQ(ent[1].val, "3");

  // NUL bytes: a field value ends at its first zero byte.
  ASSERT_EQ(run(Body().field("z", std::string("ab\0cd", 5)).end()), 0);
  EXPECT_STREQ(ent[0].val, "ab");

  // 20 000 parts: the first 9999 are stored, the rest are read through.
  Body many;
  for (int i = 0; i < 20000; ++i) {
    std::string name = "f";  // (not "f" + to_string: GCC 12 warns falsely on that at -O3)
    name += std::to_string(i);
    many.field(name, "v");
  }
  many.file("late", "late.txt", "x");
  ASSERT_EQ(run(many.end()), 0);
  EXPECT_EQ(count(), 9999);
  EXPECT_STREQ(ent[9998].name, "f9998");
  EXPECT_FALSE(fs::exists(upload("late.txt", 9999)));
}
