// ostrad support: the process-wide globals and the helpers every part of the service uses:
// the bounded formatter, the log line writers (os_log, msg, err), the configuration path, the
// clock, the signal-aware waits, the socket reads and writes that wait through them, and the
// signal handler setter. It calls nothing of the other
// files, so that the listener, the connection and the command code all stand on it.
#include "ostrad.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int fd = -1;
int fd_cmd = -1;
struct sockaddr_in sinme;
struct sockaddr_in frominet;

volatile sig_atomic_t os_got_term = 0;
sigset_t os_wait_mask;
pid_t os_leader = -1;
int os_read_timeout = 30;
int os_max_children = 256;

long os_vformat(char *buf, size_t cap, const char *fmt, va_list ap) {
  int n = vsnprintf(buf, cap, fmt, ap);
  if (n < 0) return -1;
  return static_cast<size_t>(n) < cap ? n : static_cast<long>(cap) - 1;
}

void os_log(const char *fmt, ...) {
  char line[4096];
  va_list ap;
  va_start(ap, fmt);
  long n = os_vformat(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  size_t off = 0;
  while (off < len) {
    ssize_t w = write(STDERR_FILENO, line + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

void msg(const char *text) { os_log("Ostrad-%d: %s\n", static_cast<int>(getpid()), text); }

void err(const char *text) {
  int e = errno;
  perror(text);
  fprintf(stderr, " errno= %d\n", e);
  fflush(stderr);
  exit(-2);
}

bool os_path(char *dst, size_t cap, const char *name) {
  const char *dir = getenv("OSTRAD_DIR");
  if (dir == nullptr || *dir == '\0') dir = OSTRAD_DEFAULT_DIR;
  int n = snprintf(dst, cap, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

long os_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int os_wait_fd(int wfd, short events, int timeout_ms) {
  long deadline = timeout_ms < 0 ? 0 : os_now_ms() + timeout_ms;
  for (;;) {
    if (os_got_term) return -1;
    struct pollfd p = {wfd, events, 0};
    struct timespec ts, *tp = nullptr;
    if (timeout_ms >= 0) {
      long left = deadline - os_now_ms();
      if (left < 0) left = 0;
      ts.tv_sec = left / 1000;
      ts.tv_nsec = (left % 1000) * 1000000;
      tp = &ts;
    }
    int r = ppoll(wfd >= 0 ? &p : nullptr, wfd >= 0 ? 1 : 0, tp, &os_wait_mask);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int os_wait_child(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (os_got_term) return -1;
    // One wait for any signal: a pending SIGCHLD or SIGTERM ends it at once. The timeout only
    // covers a SIGCHLD that another wait consumed.
    if (r == 0) {
      struct timespec ts = {1, 0};
      ppoll(nullptr, 0, &ts, &os_wait_mask);
    }
  }
}

const char *os_time(char *buf, size_t cap) {
  time_t now = time(nullptr);
  if (cap < 26 || ctime_r(&now, buf) == nullptr) return "\n";
  return buf;
}

void os_handler(int sig, void (*fn)(int), int flags) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

ssize_t Nread(int sock, char *buf, size_t size, int timeout_ms) {
  if (size == 0) return -1;
  int w = os_wait_fd(sock, POLLIN, timeout_ms);
  if (w == 0) errno = ETIMEDOUT;
  if (w <= 0) return -1;
  ssize_t n;
  do n = read(sock, buf, size - 1);
  while (n < 0 && errno == EINTR);
  if (n >= 0) buf[n] = '\0';
  return n;
}

ssize_t Nwrite(int sock, const char *buf, size_t len) {
  size_t off = 0;
  while (off < len) {
    if (os_wait_fd(sock, POLLOUT, -1) < 0) return -1;
    ssize_t w = write(sock, buf + off, len - off);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return w;
    off += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(len);
}
