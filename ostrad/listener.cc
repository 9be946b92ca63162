// ostrad listener: the command line, start-up, the bind retry, the accept loop with one child
// per connection, the log helpers msg/err, and the signal handling of every service process.
//
// Signals. SIGPIPE has a handler that does nothing, so a write to a closed connection fails
// instead of ending the process (and an exec'd command gets the default action back). SIGCHLD
// in the listener reaps every ended child with a WNOHANG loop. SIGTERM only sets os_got_term;
// it stays blocked outside os_wait_fd/os_wait_child, whose ppoll unblocks it atomically, so a
// SIGTERM is never lost between a check of the flag and a wait. The flow that sees the flag
// runs os_terminate. Connection children keep SIGCHLD blocked too and reap their own commands.
#include "ostrad.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

int fd = -1;
int fd_cmd = -1;
struct sockaddr_in sinme;
struct sockaddr_in frominet;

volatile sig_atomic_t os_got_term = 0;
sigset_t os_wait_mask;
pid_t os_leader = -1;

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

void Usage(const char *prog) {
  fprintf(stderr, "%s %s\nUsage: %s [-p [IP:]port (default:5000)] \n", prog, OSTRAD_VERSION, prog);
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

// The listener's SIGCHLD: reap every child that has ended; no zombie survives two children
// ending together. Connection children replace this handler.
static void sigchld(int) {
  int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}
static void sigchld_note(int) {}
static void sigpipe(int) {}
static void sigterm(int) { os_got_term = 1; }

static void os_handler(int sig, void (*fn)(int), int flags) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

void os_terminate() {
  // SIGCHLD now only comes during a wait: kill_chld waits for its listing program and reaps
  // the processes it killed.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  // Further SIGTERMs (our own group signal among them) have nothing left to ask; with the flag
  // clear, kill_chld can wait for its listing program.
  os_handler(SIGTERM, SIG_IGN, 0);
  os_got_term = 0;
  msg("*** EXIT: got SIGTERM! ***");
  kill_chld();
  if (fd_cmd >= 0) close(fd_cmd);
  if (fd >= 0) close(fd);
  fd_cmd = fd = -1;
  // Only when the group is really the service's own: a failed setpgrp must not signal the
  // group of whoever started us.
  if (os_leader > 0 && getpgrp() == os_leader) kill(0, SIGTERM);
  exit(0);
}

// Child side of a fork in the accept loop: serve fd_cmd and exit.
[[noreturn]] static void os_connection_child(int port) {
  close(fd);
  fd = -1;
#ifdef __linux__
  // Orphans of the command's processes stay our descendants, so kill_chld still finds them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  // Every wait on the client goes through ppoll, so no read or write may block past it.
  fcntl(fd_cmd, F_SETFL, fcntl(fd_cmd, F_GETFL) | O_NONBLOCK);
  // The connection child waits for its own commands, so SIGCHLD only wakes its waits.
  os_handler(SIGCHLD, sigchld_note, SA_RESTART);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  socklen_t len = sizeof frominet;
  if (getpeername(fd_cmd, reinterpret_cast<struct sockaddr *>(&frominet), &len) < 0) err("getpeername");
  char client[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &frominet.sin_addr, client, sizeof client) == nullptr) err("getpeername");
  Ostrad(fd_cmd, client, port);
  if (fd_cmd >= 0) close(fd_cmd);
  fd_cmd = -1;
  exit(0);
}

int main(int argc, char **argv) {
  const char *prog = argv[0] != nullptr ? argv[0] : "ostrad";
  const char *opt = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-p") != 0 || i + 1 >= argc) Usage(prog);
    opt = argv[++i];
  }

  // "-p [IP:]port": the last one counts; the port is taken like atoi and kept to 16 bits.
  // The address text is kept whole: the banner and the bad-address message show it as given.
  std::string ip;
  bool have_ip = false;
  int port = 5000;
  if (opt != nullptr) {
    const char *colon = strchr(opt, ':');
    if (colon != nullptr) {
      ip.assign(opt, static_cast<size_t>(colon - opt));
      have_ip = true;
      port = static_cast<unsigned short>(strtol(colon + 1, nullptr, 10));
    } else {
      port = static_cast<unsigned short>(strtol(opt, nullptr, 10));
    }
    if (have_ip)
      fprintf(stderr, "\nSTAT-service %s ==> IP:[%s] Port:[%d] PID:%d\n", OSTRAD_VERSION, ip.c_str(), port,
              static_cast<int>(getpid()));
    else
      fprintf(stderr, "\nSTAT-service %s ==> IP:[any] Port:[%d] PID:%d\n", OSTRAD_VERSION, port,
              static_cast<int>(getpid()));
    fflush(stderr);
  }

  char access_path[4096];
  if (!os_path(access_path, sizeof access_path, "access") || ::access(access_path, F_OK) != 0) {
    printf("Not found access file: %s\n", access_path);
    fflush(stdout);
    exit(-2);
  }

  setpgid(0, 0); // fails harmlessly when we already lead a session (and so a group)
  os_leader = getpid();
#ifdef __linux__
  // Orphaned descendants of killed commands come back to the listener, which reaps them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif

  memset(&sinme, 0, sizeof sinme);
  sinme.sin_family = AF_INET;
  sinme.sin_port = htons(static_cast<unsigned short>(port));
  if (have_ip) {
    // 255.255.255.255 counts as bad, as it always has: it is no address to listen on, and
    // taking it would only leave the service retrying its bind for ever.
    if (inet_aton(ip.c_str(), &sinme.sin_addr) == 0 || sinme.sin_addr.s_addr == htonl(INADDR_NONE)) {
      printf("## Bad IP address: %s\n\n", ip.c_str());
      fflush(stdout);
      Usage(prog);
    }
  } else {
    sinme.sin_addr.s_addr = htonl(INADDR_ANY);
  }

  for (;;) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) err("socket");
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sinme), sizeof sinme) == 0) break;
    msg("-- Bind Error, will try again...");
    close(fd);
    fd = -1;
    sleep(30);
  }
  // The commands must not inherit the listening socket; accept must not block once poll has
  // reported a connection that was then reset.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  os_handler(SIGPIPE, sigpipe, SA_RESTART);
  os_handler(SIGCHLD, sigchld, SA_RESTART | SA_NOCLDSTOP);
  os_handler(SIGTERM, sigterm, 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &os_wait_mask);
  sigdelset(&os_wait_mask, SIGTERM);
  sigdelset(&os_wait_mask, SIGCHLD);

  // A backlog of 0 drops the connections of concurrent clients and leaves them to SYN
  // retransmission (seconds each); the system's maximum queue keeps them waiting instead.
  if (listen(fd, SOMAXCONN) < 0) err("listen");
  msg("*** READY for Service! ***");

  for (;;) {
    if (os_wait_fd(fd, POLLIN, -1) < 0) {
      if (os_got_term) os_terminate();
      err("poll");
    }
    socklen_t len = sizeof frominet;
    fd_cmd = accept(fd, reinterpret_cast<struct sockaddr *>(&frominet), &len);
    if (fd_cmd < 0) {
      // Interrupted, nothing left to take, or a connection that ended before we took it.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
          errno == EPROTO)
        continue;
      err("accept");
    }
    fcntl(fd_cmd, F_SETFD, FD_CLOEXEC);
    fcntl(fd_cmd, F_SETFL, fcntl(fd_cmd, F_GETFL) & ~O_NONBLOCK);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) os_connection_child(port);
    close(fd_cmd);
    fd_cmd = -1;
  }
}
