// A test server of command-line requests: runs them one after another in one process through
// the request cycle and V_request_reset, so that state one request leaves behind shows in the
// next. Its runner (run_serial.py) sends each request over the socket whose descriptor is the
// driver's one argument, and gets the answer back on it.
//
// A request is a header "LEN\n" sent with three descriptors (SCM_RIGHTS) that become the
// request's standard input, output and error, then LEN bytes of NUL-terminated fields: the
// working directory, the number of arguments, the arguments, then the environment's entries
// up to the end. The answer gives the exit status as a CGI server reads it from a process (254
// for -2), the number of descriptors the request left open, and what else of the process the
// reset did not put back ("-" for nothing): "254 0 -\n", "0 1 alarm,signal-10\n". Between
// requests the three standard descriptors are /dev/null; the driver's own complaints go to the
// standard error it was started with. What is put back outside the interpreter follows the
// resident FastCGI worker (src/fcgi/worker.cc), whose few lines are repeated here.
#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// What a request may change of the process besides descriptors: signal dispositions and mask,
// and the real-time alarm.
struct Outside {
  void (*handler[V_SIG_MAX + 1])(int);
  sigset_t mask;
};

void take(Outside &o) {
  for (int sig = 1; sig <= V_SIG_MAX; sig++) {
    struct sigaction sa;
    o.handler[sig] = sigaction(sig, nullptr, &sa) == 0 ? sa.sa_handler : SIG_ERR;
  }
  sigprocmask(SIG_BLOCK, nullptr, &o.mask);
}

// The names of what differs from before, comma-separated, or "-"; before becomes now, so
// that a change is reported once, by the request that made it.
std::string left_behind(Outside &before) {
  Outside now;
  take(now);
  std::string left;
  struct itimerval it;
  if (getitimer(ITIMER_REAL, &it) == 0 && (it.it_value.tv_sec || it.it_value.tv_usec)) left += ",alarm";
  for (int sig = 1; sig <= V_SIG_MAX; sig++) {
    if (now.handler[sig] == before.handler[sig]) continue;
#ifdef SERIAL_DB_CLIENT
    // The database client library ignores SIGPIPE for the whole process once it is loaded:
    // process state, kept on purpose.
    if (sig == SIGPIPE && now.handler[sig] == SIG_IGN) continue;
#endif
    left += ",signal-" + std::to_string(sig);
  }
  for (int sig = 1; sig <= V_SIG_MAX; sig++)
    if (sigismember(&now.mask, sig) != sigismember(&before.mask, sig)) {
      left += ",mask";
      break;
    }
  before = now;
  return left.empty() ? "-" : left.substr(1);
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
  Outside between;
  take(between);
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
    int now = open_fds();
    std::string answer = std::to_string(code & 0xff) + " " + std::to_string(now - fds_between) + " " +
                         left_behind(between) + "\n";
    fds_between = now;
    if (write(SOCK, answer.data(), answer.size()) != (ssize_t)answer.size()) fail("answer");
  }
  return 0;
}
