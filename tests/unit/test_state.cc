// The reset between requests: a request run after another one and V_request_reset gives what
// the same request gives in a fresh process, whatever the first one left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velbrin/cgi.h"
#include "velbrin/cond.h"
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
// One request: the cycle it runs inside the boundary and its argument vector.
struct Request {
  void (*cycle)(int, char **);
  std::vector<std::string> args;
  int run() const {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return V_request(cycle, static_cast<int>(args.size()), argv.data());
  }
};

// Runs, in a child process, the first request (when there is one) with its output dropped,
// resets, then the second with its output kept; returns the exit status and the kept output.
std::string run_child(const Request *first, const Request &second) {
  std::string out = dir + "/out";
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    if (first) {
      first->run();
      V_request_reset();
    }
    fflush(stdout);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    int code = second.run();
    fflush(stdout);
    _exit(code & 255);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n" + read_file(out);
}

// A request that runs the page by itself (run_page).
Request page_run(const std::string &page) {
  return {[](int, char **argv) {
            page_path = argv[1];
            run_page(0, nullptr);
          },
          {"velbrin", page}};
}

std::string run_child(const std::string &first, const std::string &second) {
  Request f = page_run(first);
  return run_child(first.empty() ? nullptr : &f, page_run(second));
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
    write_file(dir + "/home/v.config", "shell:00 " + dir + "\n");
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

// Requests as the program runs them from a shell: the page named by the argument.
Request shell(const std::string &page) { return {V_cycle, {"velbrin", page}}; }

// Decodes the multipart body in the file argv[1], as a form post with an upload does.
void decode_body(int, char **argv) {
  V_start();
  FILE *f = fopen(argv[1], "r");
  if (f) E_POST_parser_stream(ent, f);
  if (f) fclose(f);
}

// Prints which fields the last date conversion handled.
void print_date_fields(int, char **) {
  short f[6];
  V_date_info(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  printf("date fields %d %d %d %d %d %d\n", f[0], f[1], f[2], f[3], f[4], f[5]);
}

// Prints how many seconds were left of a pending alarm (0: none), and cancels it.
void print_pending_alarm(int, char **) { printf("alarm %u\n", alarm(0)); }

// Pieces that a request leaves behind when it ends in the middle of its work, each read by the
// second request of its row.
TEST_F(StateTest, LeftoversOfTheFirstRequestAreGone) {
  const std::string recurse = "<@function> f()\n<@call> f()\n<@end>\n<@call> f()\n";
  write_file(dir + "/recurse.x", recurse);
  ASSERT_EQ(system(("mkdir -p " + dir + "/a " + dir + "/b").c_str()), 0);
  write_file(dir + "/a/page.x", "in a\n");
  write_file(dir + "/a/v.error", "error page of a: $(V_ERRMSG)\n");
  write_file(dir + "/b/page.x", "in b\n<@error> stopped in b\n");
  write_file(dir + "/uploads.x", "uploads [$(V_UPLOADS)]\n");
  write_file(dir + "/body",
             "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
             "Content-Type: text/plain\r\n\r\nsome text\r\n--XyZ--\r\n");
  write_file(dir + "/date.x", "$(dt2str:0:YYYY-MM-DD)\n");
  write_file(dir + "/alarm.x", "<@option> alarm 100\n");
  const struct {
    const char *name;
    Request first, second;
  } rows[] = {
      {"nesting too deep: the room given to its message", page_run(dir + "/recurse.x"),
       page_run(dir + "/recurse.x")},
      {"the error page beside the first page", shell(dir + "/a/page.x"), shell(dir + "/b/page.x")},
      {"the uploads of a form", {decode_body, {"velbrin", dir + "/body"}}, shell(dir + "/uploads.x")},
      {"the fields of a date conversion", page_run(dir + "/date.x"), {print_date_fields, {"velbrin"}}},
      {"an alarm the page set", page_run(dir + "/alarm.x"), {print_pending_alarm, {"velbrin"}}},
  };
  for (const auto &r : rows) {
    std::string fresh = run_child(nullptr, r.second);
    EXPECT_EQ(run_child(&r.first, r.second), fresh) << r.name;
  }
}

// The environment as a sorted list of its entries, a long value shown by its length.
std::vector<std::string> environment() {
  std::vector<std::string> e;
  for (char **p = environ; *p; ++p) {
    std::string entry = *p;
    size_t eq = entry.find('=');
    if (eq != std::string::npos && entry.size() - eq > 100)
      entry = entry.substr(0, eq + 1) + "<" + std::to_string(entry.size() - eq - 1) + " bytes>";
    e.push_back(entry);
  }
  std::sort(e.begin(), e.end());
  return e;
}

// A second run of V_env, as a process serving one request after another makes, leaves the
// environment as one run does, also when the environment changed in between and the lines of
// v.env took nearly all the room there is for them.
TEST_F(StateTest, EnvironmentFileReadTwiceAsOnce) {
  write_file(dir + "/home/v.env", "# settings\nV_A=" + std::string(2036, 'a') + "\nV_B=" +
                                      std::string(2026, 'b') + "\nV_X=from-v.env\n");
  std::string out = dir + "/env";
  pid_t pid = fork();
  if (pid == 0) {
    V_env();
    std::vector<std::string> once = environment();
    setenv("V_X", "from-the-server", 1);
    V_env();
    std::ofstream f(out);
    for (const std::string &e : once) f << e << "\n";
    f << "--\n";
    for (const std::string &e : environment()) f << e << "\n";
    f.close();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string both = read_file(out);
  size_t sep = both.find("--\n");
  ASSERT_NE(sep, std::string::npos);
  ASSERT_NE(both.find("V_X=from-v.env\n"), std::string::npos);
  EXPECT_EQ(both.substr(sep + 3), both.substr(0, sep));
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

// The decoded pairs are the request's: a process that decodes a form in each of many requests
// holds, after the reset, no more memory than after the first few.
TEST_F(StateTest, DecodedPairsAreGivenBackByTheReset) {
  std::string query;
  for (int i = 0; i < 50; i++) query += "field" + std::to_string(i) + "=some+value+" + std::to_string(i) + "&";
  setenv("QUERY_STRING", query.c_str(), 1);
  setenv("REQUEST_METHOD", "GET", 1);
  auto decode_and_reset = [] {
    ASSERT_EQ(GET_parser(ent, "V_PAGE"), 0);
    ASSERT_NE(ent[49].name, nullptr);
    V_request_reset();
  };
  for (int i = 0; i < 10; i++) decode_and_reset();
  size_t settled = mallinfo2().uordblks;
  for (int i = 0; i < 1000; i++) decode_and_reset();
  unsetenv("QUERY_STRING");
  unsetenv("REQUEST_METHOD");
  EXPECT_LT(mallinfo2().uordblks, settled + 4096);
}

}  // namespace
