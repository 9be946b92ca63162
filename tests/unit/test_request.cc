// The request boundary: every way a request ends comes back to V_request with its status, and
// the frames in between are unwound on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "velbrin/runtime.h"

namespace {

int guards_left;     // scope guards of the cycle that have run their destructors
bool passed_the_end; // the cycle went on past the call that should have ended it

struct Guard {
  ~Guard() { ++guards_left; }
};

int exit_code;
void end_with_code(int, char **) {
  Guard outer;
  [] {
    Guard inner;
    V_exit(exit_code);
  }();
  passed_the_end = true;
}

TEST(Request, EndsThroughTheBoundary) {
  for (int code : {0, 3, -2}) {
    guards_left = 0;
    passed_the_end = false;
    exit_code = code;
    EXPECT_EQ(V_request(end_with_code, 0, nullptr), code);
    EXPECT_EQ(guards_left, 2) << code;
    EXPECT_FALSE(passed_the_end) << code;
  }
  EXPECT_EQ(V_request([](int, char **) {}, 0, nullptr), 0);
}

// The message ends the request with -2 in the plain frame (sent to standard error here). A
// message shows once per process, so each case runs in a child of its own.
TEST(RequestDeath, MessagesAndMemory) {
  struct {
    void (*cycle)(int, char **);
    const char *shown;
  } cases[] = {
      {[](int, char **) { ERRMSG("Unknown thing: %s", "x"); }, "ERROR: Unknown thing: x\n"},
      {[](int, char **) { V_nomem("### No memory for %s", "y"); }, "ERROR: ### No memory for y\n"},
      {[](int, char **) { throw std::bad_alloc(); }, "ERROR: ### No memory...\n"},
  };
  unsetenv("REQUEST_METHOD");
  for (const auto &c : cases)
    EXPECT_EXIT((dup2(2, 1), exit(V_request(c.cycle, 0, nullptr))), testing::ExitedWithCode(254), c.shown);
}

// Out of memory while the error page runs ends the request there, without the plain frame.
char error_page[] = "error.x";
int page_without_memory(const char *) {
  V_nomem("### No memory...");
  fputs("the error page went on", stderr);
  return 0;
}

TEST(RequestDeath, NoMemoryInTheErrorPage) {
  auto cycle = [](int, char **) {
    V_ERROR = error_page;
    V_error_page = page_without_memory;
    ERRMSG("first");
  };
  EXPECT_EXIT((dup2(2, 1), exit(V_request(cycle, 0, nullptr))), testing::ExitedWithCode(254),
              "^velbrin: first\n\r\n\r\n<!-- Velbrin v[^\n]*-->\n\n$");
}

}  // namespace
