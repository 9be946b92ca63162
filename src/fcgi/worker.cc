// A worker of velbrin-fcgi: takes FastCGI connections from the shared listening socket and runs
// each request through the request cycle of the CGI program, so that every page gives the same
// bytes and exit status as under a CGI server.
//
// A request sees what a CGI process sees. Its parameters are the environment (with the
// server's V_HOME, TMP_DIR and PATH where the parameters do not name them), its body is
// standard input (a memory file holding FCGI_STDIN) and standard output is a pipe whose
// contents go back as FCGI_STDOUT records (see the relay below). Commands
// a page starts (<@shell>, <@popen>, <@fork>) inherit both descriptors, and the response ends
// when the last writer of the pipe has closed it, as a CGI server waits for the end of its
// output. A request that started no process leaves its pipe, emptied, to the next request.
// Between requests the worker resets the interpreter's request state and puts back the
// environment, the working directory, standard I/O and the signal dispositions a page changed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fcgi.h"
#include "velbrin/cgi.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"

extern char **environ;

namespace {

// Request ids after a worker's first request (whose files carry the worker's pid) start above
// the largest process id Linux can hand out, so they never name the files of a live process.
constexpr uint64_t ID_BASE = 4194304;
// The most parameter bytes a request may bring (Linux's limit of a program's environment and
// arguments is 2 MiB by default).
constexpr size_t PARAMS_MAX = 1 << 20;

struct Worker {
  const FcgiConfig *cfg;
  FcgiBoard *board;
  FcgiSlot *slot;
  int listen_fd, ctl_fd, devnull;
  int idle_fd;  // epoll set: the listening socket (one waiter woken per connection), the control pipe
  pid_t pid;
  long served = 0;
  bool forked = false;  // the request forked (<@fork>): its children may need collecting
  unsigned long commands = 0;  // V_commands_started when the request began
  bool child = false;   // this process is a <@fork> child of a request
  std::vector<std::string> server_env;  // V_HOME, TMP_DIR and PATH of the server, when set
};

// The request being read or run on the connection.
struct Request {
  unsigned id = 0;
  bool keep = false;
  std::string params;  // the raw name-value pairs
  int body = -1;       // the memory file of FCGI_STDIN, -1 while empty
  size_t body_len = 0; // its bytes so far
};

Worker W;
FcgiConn C;
// The running request's environment; environ points into it until the next request's.
struct Env {
  std::string text;
  std::vector<char *> vars;
} E;

// The page's output, from the request's pipe into FCGI_STDOUT records. A page still running a
// tick after it started is relayed while it runs: the relay thread then drains the pipe every
// RELAY_TICK_NS (so a page that pauses has its output on the way, and one that writes more than
// the pipe holds waits at most a tick) and watches the connection for an abort. A page that
// ends within its first tick costs the relay nothing: it only reads the start time the worker
// stored, and never takes the lock. The worker's own thread is never woken by its own writes.
// When the page has ended, the worker takes the pipe over, reads it to its end (every writer
// closed; or, when the worker was its only writer, until it is empty) and sends the rest with
// the request's end in one write: a short page costs one send.
constexpr int64_t RELAY_TICK_NS = 1000000;

struct Relay {
  sem_t start;              // wakes a parked relay
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // held by whoever reads the pipe or writes the connection
  // The monotonic time the running page started, 0 once it has ended (the worker then holds
  // the pipe). Written under the lock, read without it by the relay to choose when to look.
  std::atomic<int64_t> since_ns{0};
  int rd = -1;              // the pipe's read end (non-blocking)
  unsigned id = 0;
  bool aborted = false;     // the web server aborted the request or closed the connection
  bool watch = true;        // the connection is still watched
  size_t held = 0;          // output gathered after the header room at the start of buf
  bool grown = false;       // the pipe has been given more room
  bool parked = true;       // the relay sleeps until the next request posts start
  // A record's header, up to 65528 bytes of output, then room for the closing records.
  unsigned char buf[FCGI_HEADER + 65528 + 2 * FCGI_HEADER + 8];
} R;

constexpr size_t RELAY_ROOM = 65528;

// Descriptors a <@fork> child must not keep: the connection, the listening socket, the control
// pipe and the read end of the output pipe (so the web server sees the connection close when
// the worker dies, and the output ends when the child closes its standard output).
void note_fork() { W.forked = true; }

void close_in_child() {
  W.child = true;
  if (C.fd >= 0) close(C.fd);
  close(W.listen_fd);
  close(W.ctl_fd);
  close(W.idle_fd);
  if (R.rd >= 0) close(R.rd);
}

// Reads what the web server sends while a page runs: an abort of the request, the end of the
// connection, management records, and other requests (refused: one request at a time).
void watch_connection() {
  if (fcgi_fill_nowait(C) <= 0) {
    R.aborted = true;
    return;
  }
  // Whole records only: a record still on its way is read at a later look.
  while (fcgi_buffered(C)) {
    FcgiRecord rec;
    fcgi_read(C, rec);
    if (rec.id == 0) {
      fcgi_management(C.fd, rec, 1);
    } else if (rec.type == FCGI_ABORT_REQUEST && rec.id == R.id) {
      R.aborted = true;
    } else if (rec.type == FCGI_BEGIN_REQUEST && rec.id != R.id) {
      fcgi_end_request(C.fd, rec.id, 0, FCGI_CANT_MPX_CONN);
    }
  }
}

// Sends what is held as one FCGI_STDOUT record. After an abort the output is dropped: the
// page runs to its end (or to the time limit) as it would with its output going nowhere.
void relay_flush() {
  if (R.held && !R.aborted) {
    fcgi_header(R.buf, FCGI_STDOUT, R.id, R.held);
    if (!fcgi_send(C.fd, R.buf, FCGI_HEADER + R.held)) {
      R.aborted = true;
      R.watch = false;
    }
  }
  R.held = 0;
}

// Reads what the pipe has: > 0 bytes gathered, 0 at its end, -1 when it is empty for now.
ssize_t relay_read() {
  for (;;) {
    ssize_t n = read(R.rd, R.buf + FCGI_HEADER + R.held, RELAY_ROOM - R.held);
    if (n > 0) {
      R.held += (size_t)n;
      if (R.aborted) R.held = 0;
      if (R.held == RELAY_ROOM) relay_flush();
      return n;
    }
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void relay_watch() {
  watch_connection();
  if (R.aborted) R.watch = false;
}

// Ticks without a page running that the relay waits before it parks: under load it never
// parks, so a request costs it no wake-up; an idle worker's relay sleeps.
constexpr int RELAY_IDLE_TICKS = 100;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// A sleep, not a wait on the connection: a wait would hold the socket open after the worker
// closed it, and the web server would see its end only at the next tick.
void sleep_until(int64_t ns) {
  struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// One look at a page that has run for a tick: the connection, then what the pipe holds.
void relay_page() {
  struct pollfd p = {C.fd, POLLIN, 0};
  if (R.watch && poll(&p, 1, 0) > 0) relay_watch();
  size_t got = 0;
  for (ssize_t n; (n = relay_read()) > 0;) got += (size_t)n;
  relay_flush();
  // A page that fills the pipe within a tick gets a larger one.
  if (got >= 65536 && !R.grown) R.grown = fcntl(R.rd, F_SETPIPE_SZ, 1 << 20) > 0;
}

void *relay_main(void *) {
  for (;;) {
    while (sem_wait(&R.start) != 0) {
    }
    for (int idle = 0;;) {
      int64_t since = R.since_ns.load(std::memory_order_acquire);
      int64_t now = now_ns();
      if (since && now - since >= RELAY_TICK_NS) {
        pthread_mutex_lock(&R.lock);
        if (R.since_ns.load(std::memory_order_relaxed)) relay_page();
        pthread_mutex_unlock(&R.lock);
        idle = 0;
        sleep_until(now + RELAY_TICK_NS);
      } else if (since) {
        // A page younger than a tick is looked at when it is a tick old, if it still runs.
        idle = 0;
        sleep_until(since + RELAY_TICK_NS);
      } else if (++idle < RELAY_IDLE_TICKS) {
        sleep_until(now + RELAY_TICK_NS);
      } else {
        // Parks unless a page started meanwhile (the worker posts start only to a parked relay).
        pthread_mutex_lock(&R.lock);
        R.parked = R.since_ns.load(std::memory_order_relaxed) == 0;
        bool parked = R.parked;
        pthread_mutex_unlock(&R.lock);
        if (parked) break;
        idle = 0;
      }
    }
  }
  return nullptr;
}

// The rest of the output once the page has ended, when the worker was its only writer: what the
// pipe holds now is all there is, and the pipe serves the next request.
void drain_kept() {
  // A read that does not fill its room has taken all the pipe held.
  for (;;) {
    size_t room = RELAY_ROOM - R.held;
    ssize_t n = relay_read();
    if (n <= 0 || (size_t)n < room) break;
  }
}

// The rest of the output once the page has ended, read up to the last writer's close (a <@fork>
// child, a background command).
void drain_output() {
  for (;;) {
    ssize_t n = relay_read();
    if (n > 0) continue;
    if (n == 0) break;
    struct pollfd p[2] = {{R.rd, POLLIN, 0}, {C.fd, POLLIN, 0}};
    if (poll(p, R.watch ? 2 : 1, -1) > 0 && R.watch && p[1].revents) relay_watch();
  }
  close(R.rd);
  R.rd = -1;
}

// The output still held and the request's end, in one send.
void send_end(unsigned id, int code) {
  // The status as a CGI server reads it from the process (-2 is 254). After an abort the end is
  // sent too, as the protocol asks; on a closed connection it goes nowhere.
  unsigned char *end = R.buf + FCGI_HEADER + R.held;
  size_t len = 0;
  if (R.held && !R.aborted) {
    fcgi_header(R.buf, FCGI_STDOUT, id, R.held);
    len = FCGI_HEADER + R.held;
  } else {
    end = R.buf;
  }
  R.held = 0;
  fcgi_header(end, FCGI_STDOUT, id, 0);
  unsigned char *e = end + FCGI_HEADER;
  fcgi_header(e, FCGI_END_REQUEST, id, 8);
  uint32_t app = (uint32_t)code & 0xff;
  unsigned char body[8] = {(unsigned char)(app >> 24), (unsigned char)(app >> 16), (unsigned char)(app >> 8),
                           (unsigned char)app, FCGI_REQUEST_COMPLETE, 0, 0, 0};
  memcpy(e + FCGI_HEADER, body, sizeof body);
  fcgi_send(C.fd, R.buf, len + 2 * FCGI_HEADER + 8);
}

void start_relay() {
  sem_init(&R.start, 0, 0);
  // The relay takes no signal: alarms and a page's signal traps reach the interpreter.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  if (pthread_create(&t, nullptr, relay_main, nullptr) != 0) {
    perror("velbrin-fcgi: relay thread");
    _exit(1);
  }
  pthread_detach(t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The environment of a request: its parameters (the first of a repeated name counts), then the
// server's own V_HOME, TMP_DIR and PATH where the parameters do not name them.
bool named(const std::vector<size_t> &starts, const std::string &text, const char *name, size_t nl) {
  for (size_t s : starts)
    if (text.compare(s, nl, name, nl) == 0 && text[s + nl] == '=') return true;
  return false;
}

void build_env(const Request &rq, Env &env) {
  env.text.clear();
  env.text.reserve(rq.params.size() + 256);
  std::vector<size_t> starts;
  fcgi_pairs(reinterpret_cast<const unsigned char *>(rq.params.data()), rq.params.size(),
             [&](const char *n, size_t nl, const char *v, size_t vl) {
               // A name with '=' or a NUL could not be read back from the environment.
               if (nl == 0 || memchr(n, '=', nl) || memchr(n, 0, nl) || memchr(v, 0, vl)) return;
               if (named(starts, env.text, n, nl)) return;
               starts.push_back(env.text.size());
               env.text.append(n, nl).append(1, '=').append(v, vl).append(1, '\0');
             });
  for (const std::string &s : W.server_env) {
    size_t eq = s.find('=');
    if (named(starts, env.text, s.data(), eq)) continue;
    starts.push_back(env.text.size());
    env.text.append(s).append(1, '\0');
  }
  env.vars.clear();
  for (size_t s : starts) env.vars.push_back(env.text.data() + s);
  env.vars.push_back(nullptr);
}

const char *env_value(const Env &env, const char *name) {
  size_t nl = strlen(name);
  for (char *v : env.vars)
    if (v && strncmp(v, name, nl) == 0 && v[nl] == '=') return v + nl + 1;
  return nullptr;
}

// The children a <@fork> left are collected. They hold standard output until they exit, so once
// the output has ended they are ending too (the commands of pipes and shells were waited for).
void collect_children() {
  if (!W.forked) return;
  W.forked = false;
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

void set_what(const char *what) {
  size_t n = what ? strlen(what) : 0;
  if (n >= sizeof W.slot->what) n = sizeof W.slot->what - 1;
  if (n) memcpy(W.slot->what, what, n);
  W.slot->what[n] = '\0';
}

// The status answer: the pool's figures as text.
void answer_status(const Request &rq) {
  int active = 0, idle = 0;
  for (int i = 0; i < W.board->nslots; i++) {
    FcgiSlot &s = W.board->slot[i];
    if (!s.pid.load()) continue;
    if (s.busy.load()) active++;
    else idle++;
  }
  char text[512];
  int n = snprintf(text, sizeof text,
                   "Content-Type: text/plain\r\n\r\n"
                   "served: %llu\nactive: %d\nidle: %d\nrestarts: %llu\nslow: %llu\ntimeouts: %llu\n",
                   (unsigned long long)W.board->served.load(), active, idle,
                   (unsigned long long)W.board->restarts.load(), (unsigned long long)W.board->slow.load(),
                   (unsigned long long)W.board->timeouts.load());
  fcgi_send_stream(C.fd, FCGI_STDOUT, rq.id, text, (size_t)n);
  fcgi_send_stream(C.fd, FCGI_STDOUT, rq.id, nullptr, 0);
  fcgi_end_request(C.fd, rq.id, 0, FCGI_REQUEST_COMPLETE);
}

// The last contents read of v.env and of v.config, with the path and the status they were read
// with (see open_kept).
struct KeptFile {
  std::string path;
  struct stat st;
  std::string text;
  bool held = false;
};
KeptFile kept[2];

// The interpreter's reader of v.env and v.config: a memory stream of the contents kept from the
// last read while a stat finds the file as it was read, so that a worker reads them again only
// when they change. A file that cannot be read is tried again at each request, as a CGI
// process would.
FILE *open_kept(const char *path, int which) {
  KeptFile &k = kept[which == V_CONFIG_SITE];
  struct stat st;
  if (stat(path, &st) != 0) return nullptr;
  if (!k.held || k.path != path || !V_same_version(k.st, st)) {
    FILE *f = fopen(path, "r");
    if (!f) return nullptr;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) return fopen(path, "r");
    k.path = path;
    k.st = st;
    k.text = std::move(text);
    k.held = true;
  }
  return fmemopen(k.text.data(), k.text.size(), "r");
}

// Puts back what a request changed outside the interpreter's own state.
void after_request() {
  V_request_reset();
  V_set_name_pid(0);
}

void run_request(Request &rq) {
  int64_t t0_ns = now_ns();
  int64_t t0 = t0_ns / 1000000;
  build_env(rq, E);
  const char *script = env_value(E, "SCRIPT_NAME");
  set_what(script);
  W.slot->since_ms.store(t0);
  W.slot->busy.store(1);
  if (!W.cfg->status_path.empty() && script && W.cfg->status_path == script) {
    answer_status(rq);
    W.slot->busy.store(0);
    W.board->served++;
    return;
  }
  // By its path, when the request starts: the directory may have been replaced meanwhile.
  if (chdir(W.cfg->site_dir.c_str()) != 0) perror("velbrin-fcgi: site directory");

  // Standard output is the pipe a request that started no process left, or a new one.
  int out[2] = {R.rd, 1};
  if (R.rd < 0) {
    if (pipe2(out, O_CLOEXEC) != 0) {
      perror("velbrin-fcgi: pipe");
      _exit(1);
    }
    dup2(out[1], 1);
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
  }
  // Between requests standard input is /dev/null already, which a request without a body keeps.
  bool body = rq.body >= 0;
  if (body) {
    dup2(rq.body, 0);
    close(rq.body);
    rq.body = -1;
  }
  pthread_mutex_lock(&R.lock);
  if (R.rd != out[0]) R.grown = false;
  R.rd = out[0];
  R.id = rq.id;
  R.aborted = false;
  R.watch = true;
  R.held = 0;
  R.since_ns.store(t0_ns, std::memory_order_release);
  // Records that came with the request's own (a second request at once) are answered first.
  if (fcgi_buffered(C)) relay_watch();
  bool wake = R.parked;
  R.parked = false;
  pthread_mutex_unlock(&R.lock);
  if (wake) sem_post(&R.start);

  // The first request of a worker names its files by the worker's pid, later ones by an id of
  // the pool's that no process has.
  if (W.served > 0) V_set_name_pid((int)(ID_BASE + W.board->next_id++ % (INT_MAX - ID_BASE)));
  environ = E.vars.data();
  V_switch_files_kept();
  char *argv[] = {const_cast<char *>(W.cfg->program), nullptr};
  W.commands = V_commands_started;
  int code = V_request(V_cycle, 1, argv);

  // A <@fork> child ends with its request, as a CGI process does.
  if (W.child) exit(code);

  fflush(stdout);
  clearerr(stdout);
  // A request that started no process was the only writer of its output: the pipe, emptied,
  // stays standard output for the next request. After one that did, a command it left running
  // may still write, so the output ends only when the last writer closes the pipe.
  bool keep_pipe = !W.forked && V_commands_started == W.commands;
  if (!keep_pipe) dup2(W.devnull, 1);
  __fpurge(stdin);
  clearerr(stdin);
  if (body) dup2(W.devnull, 0);
  // As a CGI process closes its files when it exits, before its output ends, the request's
  // streams and logs are closed before its end is sent: a client that has the response finds
  // them complete.
  after_request();
  pthread_mutex_lock(&R.lock);
  R.since_ns.store(0, std::memory_order_relaxed);
  if (keep_pipe) drain_kept();
  else drain_output();
  collect_children();
  int64_t took = fcgi_now_ms() - t0;
  W.board->served++;
  W.served++;
  if (W.cfg->slow_log > 0 && took >= (int64_t)(W.cfg->slow_log * 1000)) {
    W.board->slow++;
    fprintf(stderr, "velbrin-fcgi: slow request: %.3f s in worker %d: %s\n", took / 1000.0, (int)W.pid,
            W.slot->what);
  }
  W.slot->busy.store(0);
  send_end(rq.id, code);
  pthread_mutex_unlock(&R.lock);
}

bool append_body(Request &rq, const FcgiRecord &rec) {
  if (rq.body < 0) {
    rq.body = memfd_create("velbrin-stdin", MFD_CLOEXEC);
    if (rq.body < 0) return false;
  }
  return fcgi_write(rq.body, rec.data, rec.len, false);
}

void drop_request(Request &rq) {
  if (rq.body >= 0) close(rq.body);
  rq = Request{};
}

// Reads records up to the end of a request's FCGI_STDIN. 1: a request is ready; 0: the
// connection is to be closed.
int read_request(Request &rq) {
  bool begun = false;
  for (;;) {
    FcgiRecord rec;
    if (fcgi_read(C, rec) <= 0) return 0;
    if (rec.id == 0) {
      if (!fcgi_management(C.fd, rec, 1)) return 0;
      continue;
    }
    if (rec.type == FCGI_BEGIN_REQUEST) {
      if (rec.len < 8) return 0;
      if (begun) {
        if (!fcgi_end_request(C.fd, rec.id, 0, FCGI_CANT_MPX_CONN)) return 0;
        continue;
      }
      unsigned role = (unsigned)rec.data[0] << 8 | rec.data[1];
      bool keep = rec.data[2] & FCGI_KEEP_CONN;
      if (role != FCGI_RESPONDER) {
        if (!fcgi_end_request(C.fd, rec.id, 0, FCGI_UNKNOWN_ROLE) || !keep) return 0;
        continue;
      }
      begun = true;
      rq.id = rec.id;
      rq.keep = keep;
      continue;
    }
    if (!begun || rec.id != rq.id) continue;
    switch (rec.type) {
      case FCGI_PARAMS:
        // As much as an environment can take; a web server that sends more is not served.
        if (rq.params.size() + rec.len > PARAMS_MAX) {
          fprintf(stderr, "velbrin-fcgi: request parameters longer than %zu bytes\n", PARAMS_MAX);
          return 0;
        }
        rq.params.append(reinterpret_cast<const char *>(rec.data), rec.len);
        break;
      case FCGI_STDIN:
        if (rec.len == 0) {
          if (rq.body >= 0) lseek(rq.body, 0, SEEK_SET);
          return 1;
        }
        // The body is held in memory until the page reads it: one longer than the bound is
        // not taken in at all, as a web server refuses a body over its own limit.
        if (rq.body_len + rec.len > (size_t)W.cfg->max_body_mb << 20) {
          fprintf(stderr, "velbrin-fcgi: request body longer than %ld MiB\n", W.cfg->max_body_mb);
          return 0;
        }
        rq.body_len += rec.len;
        if (!append_body(rq, rec)) {
          perror("velbrin-fcgi: request body");
          return 0;
        }
        break;
      case FCGI_ABORT_REQUEST: {
        // Aborted before it ran: it ends with no output.
        bool keep = rq.keep;
        unsigned id = rq.id;
        drop_request(rq);
        begun = false;
        if (!fcgi_end_request(C.fd, id, 0, FCGI_REQUEST_COMPLETE) || !keep) return 0;
        break;
      }
      default:
        break;
    }
  }
}

bool stopping() {
  struct pollfd p = {W.ctl_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool at_limit() { return W.cfg->max_requests > 0 && W.served >= W.cfg->max_requests; }

// Waits until fd is readable; false when the master closed the control pipe first.
bool wait_for(int fd) {
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {W.ctl_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

// Waits for a connection; false when the master closed the control pipe first. Every worker
// waits on the socket, and a connection wakes one of them, not the whole pool. An on-demand
// worker that waits longer than its idle time ends. The worker counts as waiting (free) until
// it has taken a connection.
bool wait_for_connection() {
  int idle_ms = W.cfg->ondemand ? (int)(W.cfg->idle_timeout * 1000) : -1;
  W.slot->waiting.store(1);
  for (;;) {
    struct epoll_event ev[2];
    int n = epoll_wait(W.idle_fd, ev, 2, idle_ms);
    if (n == 0) _exit(FCGI_EXIT_IDLE);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bool conn = false;
    for (int i = 0; i < n; i++) {
      if (ev[i].data.fd == W.ctl_fd) return false;
      conn = true;
    }
    if (conn) return true;
  }
}

void serve_connection() {
  for (;;) {
    Request rq;
    if (read_request(rq) != 1) {
      drop_request(rq);  // a body begun before the connection failed goes too
      break;
    }
    run_request(rq);
    bool keep = rq.keep;
    drop_request(rq);
    if (!keep || at_limit() || stopping()) break;
    if (!fcgi_buffered(C) && !wait_for(C.fd)) break;
  }
  close(C.fd);
  C.fd = -1;
}

}  // namespace

int64_t fcgi_now_ms() { return now_ns() / 1000000; }

void fcgi_worker(const FcgiConfig &cfg, FcgiBoard *board, int slot, int listen_fd, int ctl_fd) {
  W.cfg = &cfg;
  W.board = board;
  W.slot = &board->slot[slot];
  W.listen_fd = listen_fd;
  W.ctl_fd = ctl_fd;
  W.pid = getpid();
  W.devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (W.devnull < 0 || chdir(cfg.site_dir.c_str()) != 0) {
    perror("velbrin-fcgi: worker start");
    _exit(1);
  }
  for (const char *name : {"V_HOME", "TMP_DIR", "PATH"})
    if (const char *v = getenv(name)) W.server_env.push_back(std::string(name) + "=" + v);
  // Standard input and output belong to the requests; between them they are /dev/null.
  dup2(W.devnull, 0);
  dup2(W.devnull, 1);
  pthread_atfork(nullptr, note_fork, close_in_child);
  start_relay();
  V_pages_keep((size_t)cfg.page_cache_mb << 20);
  V_config_reader(open_kept);

  W.idle_fd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event on_listen = {EPOLLIN | EPOLLEXCLUSIVE, {.fd = listen_fd}};
  struct epoll_event on_ctl = {EPOLLIN, {.fd = ctl_fd}};
  if (W.idle_fd < 0 || epoll_ctl(W.idle_fd, EPOLL_CTL_ADD, listen_fd, &on_listen) != 0 ||
      epoll_ctl(W.idle_fd, EPOLL_CTL_ADD, ctl_fd, &on_ctl) != 0) {
    perror("velbrin-fcgi: worker start");
    _exit(1);
  }
  while (!at_limit()) {
    if (!wait_for_connection()) break;
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;  // another worker took it, or the client left
    W.slot->waiting.store(0);
    if (!fcgi_allowed(cfg, peer)) {
      close(fd);
      continue;
    }
    C.fd = fd;
    C.beg = C.end = 0;
    serve_connection();
  }
  _exit(0);
}
