// The reset between requests: a request run after another one and V_request_reset gives what
// the same request gives in a fresh process, whatever the first one left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "child_requests.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"

namespace {

std::string dir;          // scratch directory: V_HOME, TMP_DIR and the pages

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

// The page first (when not empty), the reset, then the page second, in a child process.
std::string run_child(const std::string &first, const std::string &second) {
  return run_requests_in_child(first, second, dir + "/out");
}

struct StateTest : ::testing::Test {
  void SetUp() override {
    dir = make_scratch_site("state");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }
};

// The second request reads the store, the user functions, the stream table and the output
// options, and ends with a message: each first request below leaves a different part changed.
TEST_F(StateTest, SecondRequestRunsAsInAFreshProcess) {
  const std::string second =
      "[$(x)] $(V_NVAL) $(V_NFUN)\n"
      "<@fopen> log " + dir + "/b.log w st\n"
      "[$(st)] $(ftell:log)\n"
      "two \xe9\n"
      "\n"
      "four $(x)\n"
      "<@error> stopped in the second\n";
  struct {
    const char *name;
    std::string page;
  } firsts[] = {
      {"store, stream and options",
       "<@set> x from-the-first\n"
       "<@function> f(a)\n[$(a)]\n<@end>\n"
       "<@fopen> log " + dir + "/a.log w\n"
       "<@fputs> log \"some text\"\n"
       "<@option> latin_html off\n"
       "<@option> ignore_empty_lines off\n"
       "<@option> translate off\n"
       "<@option> signal sigusr1 f\n"},
      {"quit ten includes deep", "<@set> n 0\n<@include> " + dir + "/deep.x\n"},
      {"ends with a message", "<@set> x before-the-message\n<@error> stopped in the first\n"},
  };
  write_file(dir + "/deep.x",
             "<@set> n $(expr:$(n)+1)\n<@if> cmp $(n) == 10 <@quit>\n<@include> " + dir + "/deep.x\n");
  write_file(dir + "/second.x", second);
  std::string fresh = run_child("", dir + "/second.x");
  ASSERT_NE(fresh.find("stopped in the second"), std::string::npos) << fresh;
  for (const auto &f : firsts) {
    write_file(dir + "/first.x", f.page);
    EXPECT_EQ(run_child(dir + "/first.x", dir + "/second.x"), fresh) << f.name;
  }
}

// A request that changed the database options and took a session leaves the next one a fresh
// process's database state: without a session the second page's statement finds no database
// name, as it does in a fresh process (velbrin-nosql's layer fails every connection, which
// leaves the session's database name set).
TEST_F(StateTest, DatabaseStateIsFreshAfterTheReset) {
  write_file(dir + "/first.x",
             "<@sqltrap> OFF\n<@sqlnames> uppercase\n<@set> V_BASE nowhere\n"
             "<@sqlexec> select 1\n<@sqlexec> select 2\n[$(V_SQLCODE)]\n");
  write_file(dir + "/second.x", "<@sqlexec> select 3\n[$(V_SQLCODE)]\n");
  std::string fresh = run_child("", dir + "/second.x");
  ASSERT_NE(fresh.find("Database name was not specified"), std::string::npos) << fresh;
  EXPECT_EQ(run_child(dir + "/first.x", dir + "/second.x"), fresh);
}

}  // namespace
