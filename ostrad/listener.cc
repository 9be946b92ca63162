// ostrad listener: the command line, start-up, the bind retry, the accept loop with one child
// per connection, and the signal handling of every service process.
//
// Signals. SIGPIPE has a handler that does nothing, so a write to a closed connection fails
// instead of ending the process (and an exec'd command gets the default action back). SIGTERM
// only sets os_got_term; it stays blocked outside the waits (os_wait_accept, os_wait_fd,
// os_wait_child), whose ppoll unblocks it atomically, so a SIGTERM is never lost between a
// check of the flag and a wait. The flow that sees the flag runs os_terminate. SIGCHLD is
// blocked the same way and its handler does nothing: it only wakes a wait. The listener then
// reaps in its own flow, so a child's pid is always in os_children before its end is seen,
// and the count of connection children is exact. Connection children reap their own commands.
//
// Children. A connection beyond os_max_children living connection children gets the busy
// status line from the listener itself, with a send that never waits, and is closed; the
// listener never blocks on a client.
#include "ostrad.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "velbrin/number.h"

// The pids of the listener's living connection children (not the orphans it reaps as a
// subreaper).
static std::unordered_set<pid_t> os_children;

void Usage(const char *prog) {
  fprintf(stderr,
          "%s %s\nUsage: %s [-p [IP:]port (default:5000)] [-t seconds (default:30)] [-c children (default:256)] \n",
          prog, OSTRAD_VERSION, prog);
  fflush(stderr);
  exit(-2);
}

static void sigchld_note(int) {}
static void sigpipe(int) {}
static void sigterm(int) { os_got_term = 1; }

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
  // The connection child waits for its own commands; SIGCHLD, blocked since the listener's
  // start, only wakes its waits.
  os_handler(SIGCHLD, sigchld_note, SA_RESTART);
  socklen_t len = sizeof frominet;
  if (getpeername(fd_cmd, reinterpret_cast<struct sockaddr *>(&frominet), &len) < 0) err("getpeername");
  char client[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &frominet.sin_addr, client, sizeof client) == nullptr) err("getpeername");
  Ostrad(fd_cmd, client, port);
  if (fd_cmd >= 0) close(fd_cmd);
  fd_cmd = -1;
  exit(0);
}

// Reaps every ended child; the connection children among them free their places.
static void os_reap_children() {
  pid_t pid;
  while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) os_children.erase(pid);
}

// Waits until a connection can be taken, reaping whenever an ended child wakes the wait.
// Returns false when SIGTERM came (os_got_term is set) or the wait failed.
static bool os_wait_accept() {
  for (;;) {
    os_reap_children();
    if (os_got_term) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = ppoll(&p, 1, nullptr, &os_wait_mask);
    if (r > 0) {
      os_reap_children();
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
  }
}

// Answers fd_cmd with the busy status line and closes it. The connection is fresh, so its
// send buffer takes the line at once; a send that would wait is dropped rather than waited for.
static void os_busy(int port) {
  static constexpr char line[] = "STAT *** BAD COMMAND (STAT service busy)\n";
  fcntl(fd_cmd, F_SETFL, fcntl(fd_cmd, F_GETFL) | O_NONBLOCK);
  send(fd_cmd, line, sizeof line - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  char client[INET_ADDRSTRLEN], tbuf[64];
  if (inet_ntop(AF_INET, &frominet.sin_addr, client, sizeof client) == nullptr) client[0] = '\0';
  os_log("Ostrad-%d:%d> Busy -> [%s] TIME: %s", static_cast<int>(getpid()), port, client, os_time(tbuf, sizeof tbuf));
  os_close_client(fd_cmd);
  fd_cmd = -1;
}

// A bound given as option or environment text: whole decimal digits from 1 to max. Anything
// else writes "## Bad <what>: <text>" and the usage text, and the service does not start.
static int os_bound(const char *prog, const char *what, const char *text, long max) {
  long v = 0;
  if (!V_whole_digits(text, &v) || v < 1 || v > max) {
    printf("## Bad %s: %s\n\n", what, text);
    fflush(stdout);
    Usage(prog);
  }
  return static_cast<int>(v);
}

// The environment text of a bound; an empty setting counts as none.
static const char *os_setting(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

int main(int argc, char **argv) {
  const char *prog = argv[0] != nullptr ? argv[0] : "ostrad";
  const char *opt = nullptr;
  // An option wins over the environment; the last of each option counts.
  const char *timeout = os_setting("OSTRAD_READ_TIMEOUT");
  const char *children = os_setting("OSTRAD_MAX_CHILDREN");
  for (int i = 1; i < argc; i++) {
    const char **dst = strcmp(argv[i], "-p") == 0   ? &opt
                       : strcmp(argv[i], "-t") == 0 ? &timeout
                       : strcmp(argv[i], "-c") == 0 ? &children
                                                    : nullptr;
    if (dst == nullptr || i + 1 >= argc) Usage(prog);
    *dst = argv[++i];
  }
  if (timeout != nullptr) os_read_timeout = os_bound(prog, "read timeout", timeout, 86400);
  if (children != nullptr) os_max_children = os_bound(prog, "child limit", children, 65536);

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
      port = static_cast<unsigned short>(V_long_saturating(colon + 1));
    } else {
      port = static_cast<unsigned short>(V_long_saturating(opt));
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
  os_handler(SIGCHLD, sigchld_note, SA_RESTART | SA_NOCLDSTOP);
  os_handler(SIGTERM, sigterm, 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &os_wait_mask);
  sigdelset(&os_wait_mask, SIGTERM);
  sigdelset(&os_wait_mask, SIGCHLD);

  // A backlog of 0 drops the connections of concurrent clients and leaves them to SYN
  // retransmission (seconds each); the system's maximum queue keeps them waiting instead.
  if (listen(fd, SOMAXCONN) < 0) err("listen");
  msg("*** READY for Service! ***");

  os_children.reserve(static_cast<size_t>(os_max_children));
  for (;;) {
    if (!os_wait_accept()) {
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
    if (os_children.size() >= static_cast<size_t>(os_max_children)) {
      os_busy(port);
      continue;
    }
    fcntl(fd_cmd, F_SETFL, fcntl(fd_cmd, F_GETFL) & ~O_NONBLOCK);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) os_connection_child(port);
    if (pid > 0) os_children.insert(pid);
    close(fd_cmd);
    fd_cmd = -1;
  }
}
