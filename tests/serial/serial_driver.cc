// A test server of command-line requests: runs them one after another in one process through
// the request cycle and V_request_reset, so that state one request leaves behind shows in the
// next. Its runner (run_serial.py) sends each request over the socket whose descriptor is the
// driver's one argument, and gets the exit status back on it.
//
// A request is a header "LEN\n" sent with three descriptors (SCM_RIGHTS) that become the
// request's standard input, output and error, then LEN bytes of NUL-terminated fields: the
// working directory, the number of arguments, the arguments, then the environment's entries
// up to the end. The answer is the exit status as a CGI server reads it from a process (254
// for -2) and the number of descriptors the request left open, "254 0\n". Between requests the three standard descriptors are /dev/null; the
// driver's own complaints go to the standard error it was started with.
#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velbrin/runtime.h"
#include "velbrin/state.h"

extern char **environ;

namespace {

int SOCK = -1;
int complaints = -1;  // the driver's own standard error

[[noreturn]] void fail(const char *what) {
  dprintf(complaints, "serial_driver: %s: %s\n", what, strerror(errno));
  _exit(1);
}

// Reads the header and its descriptors; false at the end of the runner's requests.
bool read_header(size_t &len, int fds[3]) {
  char head[32];
  size_t n = 0;
  bool got_fds = false;
  while (n == 0 || head[n - 1] != '\n') {
    if (n == sizeof head) fail("request header too long");
    struct iovec iov = {head + n, 1};
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(3 * sizeof(int))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t r = recvmsg(SOCK, &msg, MSG_CMSG_CLOEXEC);
    if (r == 0 && n == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail("request header");
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(3 * sizeof(int))) {
        memcpy(fds, CMSG_DATA(c), 3 * sizeof(int));
        got_fds = true;
      }
    n++;
  }
  if (!got_fds) {
    errno = EPROTO;
    fail("request without its descriptors");
  }
  len = strtoul(head, nullptr, 10);
  return true;
}

void read_all(char *p, size_t len) {
  while (len) {
    ssize_t r = read(SOCK, p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail("request body");
    p += r;
    len -= (size_t)r;
  }
}

// The descriptors the process has open, among the first thousand (a request's would be there).
int open_fds() {
  int n = 0;
  for (int fd = 0; fd < 1024; fd++)
    if (fcntl(fd, F_GETFD) >= 0) n++;
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: serial_driver SOCKET-FD\n");
    return 2;
  }
  SOCK = atoi(argv[1]);
  complaints = fcntl(2, F_DUPFD_CLOEXEC, 10);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (complaints < 0 || devnull < 0 || fcntl(SOCK, F_SETFD, FD_CLOEXEC) != 0) fail("start");
  pid_t self = getpid();
  int fds_between = open_fds();
  std::string text;
  std::vector<char *> args, env;
  for (;;) {
    size_t len;
    int fds[3];
    if (!read_header(len, fds)) break;
    text.assign(len, '\0');
    read_all(text.data(), len);
    // The fields, each ended by its NUL.
    std::vector<char *> field;
    for (size_t at = 0; at < len; at += strlen(text.data() + at) + 1) field.push_back(text.data() + at);
    if (field.size() < 2) {
      errno = EPROTO;
      fail("request fields");
    }
    size_t argc = strtoul(field[1], nullptr, 10);
    if (argc + 2 > field.size()) {
      errno = EPROTO;
      fail("request arguments");
    }
    args.assign(field.begin() + 2, field.begin() + 2 + argc);
    args.push_back(nullptr);
    env.assign(field.begin() + 2 + argc, field.end());
    env.push_back(nullptr);

    if (chdir(field[0]) != 0) fail("working directory");
    for (int i = 0; i < 3; i++) {
      dup2(fds[i], i);
      close(fds[i]);
    }
    environ = env.data();
    int code = V_request(V_cycle, (int)argc, args.data());
    // A <@fork> child ends with its request, as a command-line process does.
    if (getpid() != self) exit(code);

    // What lies outside the interpreter: the C library's standard streams and descriptors.
    fflush(stdout);
    clearerr(stdout);
    fflush(stderr);
    clearerr(stderr);
    __fpurge(stdin);
    clearerr(stdin);
    V_request_reset();
    for (int i = 0; i < 3; i++) dup2(devnull, i);
    // The children a <@fork> left hold the request's output until they end.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    char answer[32];
    int now = open_fds();
    int n = snprintf(answer, sizeof answer, "%d %d\n", code & 0xff, now - fds_between);
    fds_between = now;
    if (write(SOCK, answer, (size_t)n) != n) fail("answer");
  }
  return 0;
}
