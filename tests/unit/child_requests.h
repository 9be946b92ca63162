// Requests run one after the other in a child process, for the tests of the reset between
// requests (tests/unit/test_state.cc, tests/integration/db/test_db_reset.cc).
#pragma once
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

// A new scratch directory /tmp/velbrin-<name>-XXXXXX with an empty V_HOME (its home/) and
// TMP_DIR set to it, for command-line requests; empty when it cannot be made.
inline std::string make_scratch_site(const std::string &name) {
  std::string tmpl = "/tmp/velbrin-" + name + "-XXXXXX";
  if (!mkdtemp(tmpl.data()) || system(("mkdir -p " + tmpl + "/home").c_str()) != 0) return "";
  setenv("V_HOME", (tmpl + "/home").c_str(), 1);
  setenv("TMP_DIR", tmpl.c_str(), 1);
  unsetenv("REQUEST_METHOD");
  return tmpl;
}

inline std::string child_page;  // the page run_child_page runs

// A command-line request's cycle for the page child_page, without trace or debug log.
inline void run_child_page(int, char **) {
  Debug = 0;
  Trace = 0;
  V_start();
  V_env();
  V_fp = nullptr;
  V_printfile(child_page.c_str(), 1);
}

// Runs, in a child process, the page first (when not empty) with its output dropped, resets,
// then the page second with its output kept in the file out; returns the exit status and the
// kept output. The first page runs inside the request boundary, or outside it when in_boundary
// is false, so that what the boundary closes (the database sessions) is still open at the reset.
inline std::string run_requests_in_child(const std::string &first, const std::string &second,
                                         const std::string &out, bool in_boundary = true) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    if (!first.empty()) {
      child_page = first;
      if (in_boundary) V_request(run_child_page, 0, nullptr);
      else run_child_page(0, nullptr);
      V_request_reset();
    }
    fflush(stdout);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    child_page = second;
    int code = V_request(run_child_page, 0, nullptr);
    fflush(stdout);
    _exit(code & 255);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ostringstream kept;
  kept << std::ifstream(out).rdbuf();
  return "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n" + kept.str();
}
