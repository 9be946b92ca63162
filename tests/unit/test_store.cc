// Variable store: put, add, get, fixed and shared-memory modes, extract, clear, count, the generation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velbrin/runtime.h"
#include "velbrin/state.h"
#include "velbrin/store.h"
#include "velbrin/velbrin.h"

namespace {

// Exercises the variable store through its public calls and by editing the records they hand back.
// A record found by name carries its first value inside itself, and further values hang off that
// one through next, which is the chain the helper walks: an unknown name gives an empty vector,
// while a record gives at least one entry. The tests share process-wide state, namely the tree in
// v_BUFFERS, the V_store_gen counter, V_ERRMSG and the log settings, so a fixture brackets each of
// them with a start and a reset.
std::vector<std::string> values_of(const char *name) {
  std::vector<std::string> out;
  V_USER *u = V_USER_get(name);
  if (!u) return out;
  for (V_var *v = &u->var; v; v = v->next) out.push_back(v->value ? v->value : "<null>");
  return out;
}

// Several expectations, such as a null first lookup of x or a tree count of 0, hold only if no
// variable survives from the test before.
struct StoreTest : ::testing::Test {
  void SetUp() override { V_start(); }
  void TearDown() override { V_request_reset(); }
};

TEST_F(StoreTest, PutCreatesAndReplacesAllValuesWithOne) {
  EXPECT_EQ(V_get_value("x"), nullptr);
  EXPECT_EQ(V_put_value("x", "1", 0, 0), 0);
  EXPECT_STREQ(V_get_value("x"), "1");
  V_add_value("x", "2");
  V_add_value("x", "3");
  EXPECT_EQ(values_of("x"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(V_put_value("x", "only", 0, 0), 0);
  EXPECT_EQ(values_of("x"), std::vector<std::string>{"only"});
  EXPECT_EQ(V_put_value("x", nullptr, 0, 0), 0);  // a missing text is stored as empty
  EXPECT_STREQ(V_get_value("x"), "");
}

TEST_F(StoreTest, AddCreatesAndAppendsInOrder) {
  EXPECT_EQ(V_add_value("list", "a"), 0);
  EXPECT_EQ(V_add_value("list", "b"), 0);
  EXPECT_EQ(V_add_value("list", "c"), 0);
  EXPECT_EQ(values_of("list"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_STREQ(V_get_value("list"), "a");
  // Many values, each longer than a small heap block, all survive.
  std::string big(300, 'q');
  for (int i = 0; i < 50; ++i) V_add_value("list", (big + std::to_string(i)).c_str());
  std::vector<std::string> all = values_of("list");
  // Three short values plus fifty long ones make 53, so index 52 is the last one added, built with
  // i = 49.
  ASSERT_EQ(all.size(), 53u);
  EXPECT_EQ(all[52], big + "49");
}

TEST_F(StoreTest, AddOnAnEntryWithoutTextFillsItAndCleanRecordIsReplaced) {
  V_put_value("v", "first", 0, 0);
  V_USER *u = V_USER_get("v");
  u->var.value = nullptr;  // an entry with no text yet is used, not followed
  V_add_value("v", "filled");
  EXPECT_EQ(values_of("v"), std::vector<std::string>{"filled"});
  // The flag is set by hand to show that the next add replaces the old value instead of appending,
  // and that it resets the flag to 0 as it does so.
  u->clean = 1;
  V_add_value("v", "fresh");
  EXPECT_EQ(values_of("v"), std::vector<std::string>{"fresh"});
  EXPECT_EQ(u->clean, 0);
}

TEST_F(StoreTest, FixedVariableRefusesPutAndAdd) {
  ASSERT_EQ(V_put_value("V_HOME", "/opt/v", 1, 0), 0);
  EXPECT_EQ(V_put_value("V_HOME", "/tmp", 0, 0), -1);
  EXPECT_STREQ(V_ERRMSG, "## Fixed Value: V_HOME");
  // Emptied by hand so that the check after the add means something: put reports its refusal in
  // V_ERRMSG, whereas add returns -1 and leaves the message alone.
  V_ERRMSG[0] = 0;
  EXPECT_EQ(V_add_value("V_HOME", "/tmp"), -1);
  EXPECT_STREQ(V_ERRMSG, "");
  EXPECT_EQ(values_of("V_HOME"), std::vector<std::string>{"/opt/v"});
  EXPECT_EQ(V_clear_value("V_HOME"), -1);
  EXPECT_STREQ(V_get_value("V_HOME"), "/opt/v");
}

TEST_F(StoreTest, PutArgumentsSetModeAndCookieOnlyWhenNonZero) {
  V_put_value("c", "a", 0, 7);
  // Fetched once and read after the later puts, so the test also relies on a put to an existing
  // name keeping the same record.
  V_USER *u = V_USER_get("c");
  EXPECT_EQ(u->cookie, 7);
  // A cookie argument of 0 means leave as is, so the 7 from the first put stays.
  V_put_value("c", "b", 0, 0);
  EXPECT_EQ(u->cookie, 7);
  V_put_value("c", "c", 1, 0);
  EXPECT_EQ(u->fixed, 1);
  EXPECT_STREQ(V_get_value("c"), "c");
}

TEST_F(StoreTest, SharedVariableTakesBoundedCopyWithZeroPadding) {
  // The area is twice the size the record will announce; the last four Z bytes reveal a write past
  // the limit.
  char area[8];
  memset(area, 'Z', sizeof area);
  V_put_value("shm", "", 0, 0);
  V_USER *u = V_USER_get("shm");
  // An ordinary record is turned into a shared one by hand: fixed = 2 selects the mode, cookie
  // holds the size of the area in bytes, and value points at the area itself.
  u->fixed = 2;
  u->cookie = 4;
  u->var.value = area;

  EXPECT_EQ(V_put_value("shm", "abcdefghij", 0, 0), 0);
  EXPECT_EQ(std::string(area, 8), "abcdZZZZ");  // cut at 4, no terminator, nothing past it
  EXPECT_EQ(V_put_value("shm", "xy", 0, 0), 0);
  // The explicit length 8 is needed because the expected text contains zero bytes; two letters
  // plus two zeros fill the 4-byte area.
  EXPECT_EQ(std::string(area, 8), std::string("xy\0\0ZZZZ", 8));
  EXPECT_EQ(V_add_value("shm", "more"), -1);
  EXPECT_EQ(u->var.next, nullptr);
  EXPECT_EQ(V_clear_value("shm"), -1);
  EXPECT_EQ(V_USER_get("shm"), u);
}

TEST_F(StoreTest, SharedVariableReadsStopAtTheEndOfAFullArea) {
  char area[8];
  memcpy(area, "abcdZZZZ", 8);  // a full 4-byte area with no zero byte, then foreign bytes
  V_put_value("shm", "", 0, 0);
  V_USER *u = V_USER_get("shm");
  u->fixed = 2;
  u->cookie = 4;
  u->var.value = area;
  // The read has to stop by the size in cookie, since the area has no zero byte and the Z bytes
  // follow directly.
  EXPECT_STREQ(V_get_value("shm"), "abcd");
  area[1] = '\0';  // another process writes a shorter text
  EXPECT_STREQ(V_get_value("shm"), "a");
}

TEST_F(StoreTest, NamesAreCaseSensitive) {
  V_put_value("name", "lower", 0, 0);
  V_put_value("NAME", "upper", 0, 0);
  EXPECT_STREQ(V_get_value("name"), "lower");
  EXPECT_STREQ(V_get_value("NAME"), "upper");
  EXPECT_EQ(V_get_value("Name"), nullptr);
}

TEST_F(StoreTest, ExtractUnlinksWithoutFreeingAndDelFrees) {
  V_put_value("keep", "k", 0, 0);
  V_put_value("other", "o", 0, 0);
  V_USER *u = V_USER_extract("keep");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(V_get_value("keep"), nullptr);
  EXPECT_STREQ(u->var.value, "k");
  // Accepted with 0 because extraction took the name out of the tree, while the record kept its
  // key and value.
  EXPECT_EQ(AVL_insert(&v_BUFFERS.vtree, &u->avl), 0);  // a caller may put it back
  EXPECT_STREQ(V_get_value("keep"), "k");
  EXPECT_EQ(V_USER_extract("absent"), nullptr);
  EXPECT_EQ(V_USER_del("keep"), 0);
  EXPECT_EQ(V_get_value("keep"), nullptr);
  EXPECT_EQ(V_USER_del("keep"), -1);
  EXPECT_STREQ(V_get_value("other"), "o");
}

// A kept record is trusted while the generation stands still: every way a variable enters or
// leaves the store must move it, and a change of values alone must not.
TEST_F(StoreTest, GenerationMovesExactlyWhenAVariableEntersOrLeaves) {
  // Tells whether the generation differs after a step; the size of the change is deliberately not
  // checked.
  auto moved = [](auto &&step) {
    uint64_t before = V_store_gen;
    step();
    return V_store_gen != before;
  };
  EXPECT_TRUE(moved([] { V_put_value("g", "1", 0, 0); }));
  EXPECT_FALSE(moved([] { V_put_value("g", "2", 0, 0); }));
  EXPECT_FALSE(moved([] { V_add_value("g", "3"); }));
  EXPECT_TRUE(moved([] { V_add_value("h", "1"); }));
  V_USER *u = nullptr;
  EXPECT_TRUE(moved([&] { u = V_USER_extract("g"); }));
  ASSERT_NE(u, nullptr);
  // Inserting straight into the store's tree counts too, so the counter does not depend on going
  // through the V_ calls.
  EXPECT_TRUE(moved([&] { AVL_insert(&v_BUFFERS.vtree, &u->avl); }));
  EXPECT_FALSE(moved([] { V_USER_extract("absent"); }));
  EXPECT_TRUE(moved([] { V_USER_del("g"); }));
  EXPECT_TRUE(moved([] { V_clear_value("h"); }));
  V_put_value("p1", "x", 0, 0);
  EXPECT_TRUE(moved([] { V_clear_value("p*"); }));
  V_put_value("r", "x", 0, 0);
  // The pointer is taken before the removal because AVL_remove only unlinks the record, and
  // afterwards no lookup could find it again.
  V_USER *r = V_USER_get("r");
  EXPECT_TRUE(moved([] { AVL_remove(&v_BUFFERS.vtree, const_cast<char *>("r")); }));
  EXPECT_FALSE(moved([] { V_USER_get("r"); }));
  AVL_insert(&v_BUFFERS.vtree, &r->avl);  // for the reset to free
}

TEST_F(StoreTest, ClearByPatternSparesFixedAndSharedVariables) {
  for (const char *n : {"a1", "a2", "a3", "b1", "ab", "A1"}) V_put_value(n, n, 0, 0);
  V_put_value("aFixed", "f", 1, 0);
  V_put_value("aShm", "s", 0, 0);
  V_USER_get("aShm")->fixed = 2;

  EXPECT_EQ(V_clear_value("zz*"), -1);
  EXPECT_EQ(V_clear_value("a*"), 0);
  for (const char *n : {"a1", "a2", "a3", "ab"}) EXPECT_EQ(V_get_value(n), nullptr) << n;
  for (const char *n : {"b1", "A1", "aFixed", "aShm"}) EXPECT_NE(V_get_value(n), nullptr) << n;
  EXPECT_EQ(V_clear_value("a*"), -1);  // only protected ones are left

  // Two patterns joined by || are tried together: b? takes b1 and A* takes A1, which the earlier
  // a* had left because matching respects case.
  EXPECT_EQ(V_clear_value("b?||A*"), 0);
  EXPECT_EQ(V_get_value("b1"), nullptr);
  EXPECT_EQ(V_get_value("A1"), nullptr);
  EXPECT_EQ(V_clear_value("aFixed"), -1);
  int len = 0;
  // Eight variables went in and the six plain ones are gone, leaving aFixed and aShm.
  EXPECT_EQ(count_tree(v_BUFFERS.vtree.root, &len), 2);
}

TEST_F(StoreTest, ClearExactNameRemovesOnlyThatVariable) {
  // Without a wildcard the pattern has to match the whole name, so x must not take xy with it.
  V_put_value("x", "1", 0, 0);
  V_put_value("xy", "2", 0, 0);
  EXPECT_EQ(V_clear_value("x"), 0);
  EXPECT_EQ(V_get_value("x"), nullptr);
  EXPECT_STREQ(V_get_value("xy"), "2");
  EXPECT_EQ(V_clear_value("x"), -1);
}

TEST_F(StoreTest, ScanCollectsMatchingUnprotectedRecords) {
  // This order builds a full three-level tree without rotations: m on top, f and t below, then c,
  // h, p, w. The expected order depends on that shape, with h missing because it is fixed.
  for (const char *n : {"m", "f", "t", "c", "h", "p", "w"}) V_put_value(n, "", 0, 0);
  V_USER_get("h")->fixed = 1;
  std::vector<std::string> got;
  for (V_USER *u = scan_tree(v_BUFFERS.vtree.root, "*"); u; u = u->next) got.push_back(u->name);
  // Left subtree, right subtree, then the node, at every level.
  EXPECT_EQ(got, (std::vector<std::string>{"c", "f", "p", "w", "t", "m"}));
}

TEST_F(StoreTest, CountTreeCountsNodesAndRaisesLongestKey) {
  int len = 0;
  EXPECT_EQ(count_tree(v_BUFFERS.vtree.root, &len), 0);
  EXPECT_EQ(len, 0);
  for (const char *n : {"a", "abcdef", "xyz", "q"}) V_put_value(n, "", 0, 0);
  EXPECT_EQ(count_tree(v_BUFFERS.vtree.root, &len), 4);
  EXPECT_EQ(len, 6);
  // Starts above the longest key, which has 6 characters, so a plain assignment in place of a
  // maximum would show.
  len = 10;
  count_tree(v_BUFFERS.vtree.root, &len);
  EXPECT_EQ(len, 10);  // only ever raised
}

// A file that cannot be opened gives an empty string, so the searches for expected log lines are
// what prove the logs were written at all.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(StoreTest, LogsShowThePasswordAsStars) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/velbrin-store-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  V_HOME = dir;
  TMP_DIR = dir;
  Trace = 2;
  Debug = 1;
  V_put_value("V_PASSWD", "secret1", 0, 0);
  V_add_value("V_PASSWD", "secret2");
  // An ordinary variable as a control: its text must appear in both logs, so the masking is tied
  // to the name.
  V_put_value("V_USER", "visible", 0, 0);
  Trace = 0;
  Debug = 0;
  // Pushes buffered output of all open streams to disk before the files are read back.
  fflush(nullptr);
  std::string pid = std::to_string(getpid());
  std::string trace = slurp(std::string(dir) + "/V_LOG." + pid);
  std::string debug = slurp(std::string(dir) + "/V_DEBUG." + pid);
  EXPECT_NE(trace.find("V_put_value: name: [V_PASSWD] value: [********] fixed: 0 cookie: 0"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("value: [visible]"), std::string::npos);
  EXPECT_NE(debug.find("  ** V_PASSWD := ******** \n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("  ** V_PASSWD add:= ******** \n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("  ** V_USER := visible \n"), std::string::npos) << debug;
  // Both passwords start with this text, so one search covers the two.
  EXPECT_EQ(trace.find("secret"), std::string::npos);
  EXPECT_EQ(debug.find("secret"), std::string::npos);
  // Only the logs are masked; the store still holds the real values.
  EXPECT_EQ(values_of("V_PASSWD"), (std::vector<std::string>{"secret1", "secret2"}));
  // The files go first, because rmdir removes only an empty directory.
  for (const char *f : {"/V_LOG.", "/V_DEBUG."}) unlink((std::string(dir) + f + pid).c_str());
  rmdir(dir);
  // Both globals point into the local array, which ends with this test, so they are cleared before
  // it returns.
  V_HOME = nullptr;
  TMP_DIR = nullptr;
}

}  // namespace
