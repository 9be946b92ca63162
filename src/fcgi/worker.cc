// A worker of velbrin-fcgi: takes FastCGI connections from the shared listening socket and runs
// each request through the request cycle of the CGI program, so that every page gives the same
// bytes and exit status as under a CGI server.
//
// A request sees what a CGI process sees. Its parameters are the environment (with the
// server's V_HOME, TMP_DIR and PATH where the parameters do not name them), its body is
// standard input (a memory file holding FCGI_STDIN) and standard output is a pipe that a relay
// thread empties into FCGI_STDOUT records, one record for whatever one read delivers. Commands
// a page starts (<@shell>, <@popen>, <@fork>) inherit both descriptors, and the response ends
// when the last writer of the pipe has closed it, as a CGI server waits for the end of its
// output. Between requests the worker resets the interpreter's request state and puts back the
// environment, the working directory, standard I/O and the signal dispositions a page changed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct Worker {
  const FcgiConfig *cfg;
  FcgiBoard *board;
  FcgiSlot *slot;
  int listen_fd, ctl_fd, devnull;
  pid_t pid;
  long served = 0;
  std::vector<std::string> server_env;  // V_HOME, TMP_DIR and PATH of the server, when set
};

// The request being read or run on the connection.
struct Request {
  unsigned id = 0;
  bool keep = false;
  std::string params;  // the raw name-value pairs
  int body = -1;       // the memory file of FCGI_STDIN, -1 while empty
};

Worker W;
FcgiConn C;
// The running request's environment; environ points into it until the next request's.
struct Env {
  std::string text;
  std::vector<char *> vars;
} E;

// The relay thread: from the request's output pipe into FCGI_STDOUT records.
struct Relay {
  sem_t start, done;
  int rd = -1;
  unsigned id = 0;
  bool aborted = false;  // the web server aborted the request or closed the connection
  unsigned char buf[FCGI_HEADER + 65528];  // a record's header, then the output it carries
} R;

// Descriptors a <@fork> child must not keep: the connection, the listening socket, the control
// pipe and the read end of the output pipe (so the web server sees the connection close when
// the worker dies, and the output ends when the child closes its standard output).
void close_in_child() {
  if (C.fd >= 0) close(C.fd);
  close(W.listen_fd);
  close(W.ctl_fd);
  if (R.rd >= 0) close(R.rd);
}

// Reads what the web server sends while a page runs: an abort of the request, the end of the
// connection, management records, and other requests (refused: one request at a time).
void watch_connection() {
  do {
    FcgiRecord rec;
    int r = fcgi_read(C, rec);
    if (r <= 0) {
      R.aborted = true;
      return;
    }
    if (rec.id == 0) {
      fcgi_management(C.fd, rec, 1);
    } else if (rec.type == FCGI_ABORT_REQUEST && rec.id == R.id) {
      R.aborted = true;
    } else if (rec.type == FCGI_BEGIN_REQUEST && rec.id != R.id) {
      fcgi_end_request(C.fd, rec.id, 0, FCGI_CANT_MPX_CONN);
    }
  } while (fcgi_buffered(C));
}

// Sends what the relay holds as one FCGI_STDOUT record.
void relay_flush(size_t &held, bool &watch) {
  if (!held) return;
  if (!R.aborted) {
    fcgi_header(R.buf, FCGI_STDOUT, R.id, held);
    if (!fcgi_send(C.fd, R.buf, FCGI_HEADER + held)) {
      R.aborted = true;
      watch = false;
    }
  }
  held = 0;
}

// Output is gathered while it keeps coming: a record goes out when the buffer is full, when the
// pipe has been quiet for RELAY_QUIET_MS (a page that pauses has its output on its way), and
// at the end. A page's many small writes become few records, a short page's one.
constexpr int RELAY_QUIET_MS = 2;

void *relay_main(void *) {
  for (;;) {
    while (sem_wait(&R.start) != 0) {
    }
    bool watch = true;
    size_t held = 0;
    // Records that came with the request's own (a second request at once) are answered first.
    if (fcgi_buffered(C)) watch_connection();
    if (R.aborted) watch = false;
    const size_t room = sizeof R.buf - FCGI_HEADER;
    for (;;) {
      struct pollfd p[2] = {{R.rd, POLLIN, 0}, {C.fd, POLLIN, 0}};
      int ready = poll(p, watch ? 2 : 1, held ? RELAY_QUIET_MS : -1);
      if (ready < 0) continue;
      if (ready == 0) {
        relay_flush(held, watch);
        continue;
      }
      if (watch && p[1].revents) {
        watch_connection();
        if (R.aborted) watch = false;
      }
      if (!p[0].revents) continue;
      ssize_t n = read(R.rd, R.buf + FCGI_HEADER + held, room - held);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // After an abort the output is read and dropped: the page runs to its end (or to the
      // time limit) as it would with its output going nowhere.
      held += (size_t)n;
      if (R.aborted) held = 0;
      if (held == room) relay_flush(held, watch);
    }
    relay_flush(held, watch);
    close(R.rd);
    R.rd = -1;
    sem_post(&R.done);
  }
  return nullptr;
}

void start_relay() {
  sem_init(&R.start, 0, 0);
  sem_init(&R.done, 0, 0);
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

// Puts back what a request changed outside the interpreter's own state.
void after_request() {
  V_request_reset();
  // Request state the reset does not cover yet: the page paths the cycle kept, the decoder's
  // message and the uploads of a multipart body.
  free(V_PAGE);
  free(V_ERROR);
  V_PAGE = V_ERROR = nullptr;
  POST_errmsg = nullptr;
  V_uploads_forget();
  V_prepared_forget();
  V_env_forget();
  V_set_name_pid(0);
  // Children a <@fork> left are collected (pipes and shell commands were waited for).
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void run_request(Request &rq) {
  int64_t t0 = fcgi_now_ms();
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

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    perror("velbrin-fcgi: pipe");
    _exit(1);
  }
  dup2(out[1], 1);
  close(out[1]);
  dup2(rq.body >= 0 ? rq.body : W.devnull, 0);
  if (rq.body >= 0) {
    close(rq.body);
    rq.body = -1;
  }
  R.rd = out[0];
  R.id = rq.id;
  R.aborted = false;
  sem_post(&R.start);

  // The first request of a worker names its files by the worker's pid, later ones by an id of
  // the pool's that no process has.
  if (W.served > 0) V_set_name_pid((int)(ID_BASE + W.board->next_id++));
  environ = E.vars.data();
  char *argv[] = {const_cast<char *>(W.cfg->program), nullptr};
  int code = V_request(V_cycle, 1, argv);

  // A <@fork> child ends with its request, as a CGI process does.
  if (getpid() != W.pid) exit(code);

  fflush(stdout);
  clearerr(stdout);
  dup2(W.devnull, 1);
  __fpurge(stdin);
  clearerr(stdin);
  dup2(W.devnull, 0);
  while (sem_wait(&R.done) != 0) {
  }
  // The status as a CGI server reads it from the process (-2 is 254). After an abort the end
  // is sent too, as the protocol asks; on a closed connection it goes nowhere.
  fcgi_send_stream(C.fd, FCGI_STDOUT, rq.id, nullptr, 0);
  fcgi_end_request(C.fd, rq.id, (uint32_t)code & 0xff, FCGI_REQUEST_COMPLETE);
  after_request();

  int64_t took = fcgi_now_ms() - t0;
  W.slot->busy.store(0);
  W.board->served++;
  W.served++;
  if (W.cfg->slow_log > 0 && took >= (int64_t)(W.cfg->slow_log * 1000)) {
    W.board->slow++;
    fprintf(stderr, "velbrin-fcgi: slow request: %.3f s in worker %d: %s\n", took / 1000.0, (int)W.pid,
            W.slot->what);
  }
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
        rq.params.append(reinterpret_cast<const char *>(rec.data), rec.len);
        break;
      case FCGI_STDIN:
        if (rec.len == 0) {
          if (rq.body >= 0) lseek(rq.body, 0, SEEK_SET);
          return 1;
        }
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

void serve_connection() {
  for (;;) {
    Request rq;
    if (read_request(rq) != 1) break;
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

int64_t fcgi_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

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
  pthread_atfork(nullptr, nullptr, close_in_child);
  start_relay();

  while (!at_limit()) {
    if (!wait_for(listen_fd)) break;
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;  // another worker took it, or the client left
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
