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

#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"

namespace {

std::string dir;          // scratch directory: V_HOME, TMP_DIR and the pages
std::string page_path;    // the page the cycle runs

void run_page(int, char **) {
  Debug = 0;
  Trace = 0;
  V_start();
  V_env();
  V_fp = nullptr;
  V_printfile(page_path.c_str(), 1);
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

std::string read_file(const std::string &path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// Runs, in a child process, the page first (when not empty) with its output dropped, resets,
// then the page second with its output kept; returns the exit status and the kept output.
std::string run_child(const std::string &first, const std::string &second) {
  std::string out = dir + "/out";
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    if (!first.empty()) {
      page_path = first;
      V_request(run_page, 0, nullptr);
      V_request_reset();
    }
    fflush(stdout);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    page_path = second;
    int code = V_request(run_page, 0, nullptr);
    fflush(stdout);
    _exit(code & 255);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n" + read_file(out);
}

struct StateTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/velbrin-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(system(("mkdir -p " + dir + "/home").c_str()), 0);
    setenv("V_HOME", (dir + "/home").c_str(), 1);
    setenv("TMP_DIR", dir.c_str(), 1);
    unsetenv("REQUEST_METHOD");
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
