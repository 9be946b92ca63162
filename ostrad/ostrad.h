// ostrad: the STAT command service. Shared declarations of its four files, each of which
// calls only those listed below it:
//   listener.cc   command line, start-up, accept loop, signal handling
//   connection.cc one connection: request read, log lines, streaming of the command's output
//   command.cc    request cleaning, the access file rules, starting the command, kill_chld and
//                 os_terminate
//   support.cc    the process-wide globals, formatting and log lines, paths, clock, waits,
//                 socket reads and writes
//
// The service is a set of processes in one process group: the listener, one child per
// connection and the commands those children start. Signals that need real work (SIGTERM,
// SIGCHLD in a connection child) stay blocked except while a process waits in os_wait_fd or
// os_wait_child, so the handlers only set flags and the work runs in the normal flow.
#pragma once
#include <cstdarg>
#include <netinet/in.h>
#include <signal.h>
#include <sys/types.h>
#include <cstddef>

constexpr char OSTRAD_VERSION[] = "v.4.0 (kel)";
constexpr char OSTRAD_DEFAULT_DIR[] = "/etc/Ostrad";

// ---- support.cc: the process-wide globals
// Listening socket and the connection being served; -1 until set.
extern int fd;
extern int fd_cmd;
extern struct sockaddr_in sinme;    // listening address
extern struct sockaddr_in frominet; // peer address filled by accept

// Set by the SIGTERM handler; the flow that sees it calls os_terminate.
extern volatile sig_atomic_t os_got_term;
// The signal mask to wait under: the process mask without SIGTERM and SIGCHLD.
extern sigset_t os_wait_mask;
// Process id of the listener, which leads the service's process group.
extern pid_t os_leader;
// Bounds fixed at start (-t or OSTRAD_READ_TIMEOUT, -c or OSTRAD_MAX_CHILDREN): the seconds a
// connection has to send its request, counted from when its child starts, and the number of
// connection children that may live at once (a child counts from its fork until the listener
// reaps it, streaming a command's output included).
extern int os_read_timeout;
extern int os_max_children;

// ---- listener.cc
[[noreturn]] void Usage(const char *prog);

// ---- connection.cc
void Ostrad(int sock, const char *client, int port);
// Ends a connection so that the answer already written survives (the socket must not block).
void os_close_client(int sock);

// ---- command.cc
// Output of a started command: the read end of its standard output and the shell's pid.
struct OSTRAD_CMD {
  int fd;
  pid_t pid;
  size_t start, end; // unread part of buf
  char buf[4096];
};
int check_char(int ch);
OSTRAD_CMD *check_command(char *request, const char *client, int port, int sock);
int kill_chld();
// Next line of the command's output, at most cap-1 bytes (a longer line comes in pieces),
// zero-terminated; returns its length, 0 at the end of the output, -1 on SIGTERM or error.
ssize_t os_cmd_line(OSTRAD_CMD *cmd, char *dst, size_t cap);
// Starts argv[0] with its standard output on a pipe (a file without a #! line runs under
// /bin/sh); false when pipe or fork fail. The child gets the default signal actions and an
// empty signal mask back.
bool os_spawn(OSTRAD_CMD *cmd, char *const argv[]);
// Closes the output and waits for the shell; returns its wait status or -1.
int os_cmd_close(OSTRAD_CMD *cmd);

// Ends this process the way SIGTERM asks: log line, kill_chld, close the sockets, SIGTERM to
// the service's group, exit 0.
[[noreturn]] void os_terminate();

// ---- support.cc
void msg(const char *text);
[[noreturn]] void err(const char *text);
// Formats into buf (cap bytes, cut to fit, always terminated); returns the length stored, or -1
// when the format fails.
long os_vformat(char *buf, size_t cap, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
// Writes a whole text to standard error in one write, so lines of concurrent processes do not
// mix. The text is cut to fit 4096 bytes.
void os_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// ctime form of now, line end included, in buf (at least 26 bytes).
const char *os_time(char *buf, size_t cap);
// One read() once data has come; on success the data is terminated with a zero byte (so at
// most size-1 bytes are read). Waits at most timeout_ms (< 0: for ever): then -1 with errno
// ETIMEDOUT.
ssize_t Nread(int sock, char *buf, size_t size, int timeout_ms);
// Writes all of buf; returns len, or 0 / -1 when the peer went away or SIGTERM came.
ssize_t Nwrite(int sock, const char *buf, size_t len);
// Sets the handler fn (or SIG_IGN / SIG_DFL) for sig with the given sa_flags and no mask.
void os_handler(int sig, void (*fn)(int), int flags);
// Path of a file under $OSTRAD_DIR (default /etc/Ostrad); false when it does not fit.
bool os_path(char *dst, size_t cap, const char *name);

// Milliseconds of a monotonic clock.
long os_now_ms();
// Waits until fd is ready for events (POLLIN / POLLOUT) or SIGTERM comes. timeout_ms < 0 waits
// for ever. Returns 1 ready, 0 timed out, -1 SIGTERM (os_got_term is set) or error.
int os_wait_fd(int fd, short events, int timeout_ms);
// Waits for the child pid to end; returns its status, or -1 when SIGTERM came first or the
// child is not ours. Needs SIGCHLD blocked (connection children) so that its end wakes the wait.
int os_wait_child(pid_t pid);
