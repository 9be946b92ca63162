// The master of velbrin-fcgi: a pool of workers on one listening socket. A static pool keeps
// its number of workers and replaces a worker that ends (its request limit, a crash, a kill).
// An on-demand pool starts with none: the master watches the socket while no worker is free to
// take a connection, starts one when a connection waits, up to the pool's size, and lets a
// worker that stays idle past --idle-timeout end. The master kills a worker whose request runs
// past the time limit, starts a new pool on SIGHUP while the old workers finish their requests,
// and on SIGTERM or SIGINT lets the running requests finish within the stop limit.
//
// Workers learn of a reload or a stop through their control pipe: the master closes its end,
// and a worker ends as soon as it is not running a request. No signal reaches a worker that
// runs a page, whose traps may have taken any signal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "fcgi.h"

namespace {

struct Master {
  const FcgiConfig *cfg;
  FcgiBoard *board;
  int listen_fd;
  int ctl_rd = -1, ctl_wr = -1;  // the control pipe of the current pool
  unsigned generation = 0;
  unsigned gen_of[4096];           // the pool each slot's worker belongs to
  bool stopping = false;
  int64_t stop_deadline = 0;
  sigset_t signals;
  int sig_fd = -1;                 // the signals above, read in the master's loop
  bool settling = false;           // on demand: the socket was readable, look again shortly
  int64_t unserved_since = 0;      // on demand: since when a connection waits with no worker free
} M;

bool new_pool() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  if (M.ctl_wr >= 0) {
    close(M.ctl_wr);  // the old pool's workers end after their running requests
    close(M.ctl_rd);
  }
  M.ctl_rd = p[0];
  M.ctl_wr = p[1];
  M.generation++;
  return true;
}

void spawn(int slot) {
  FcgiSlot &s = M.board->slot[slot];
  s.busy.store(0);
  s.killed.store(0);
  s.waiting.store(1);  // free from the start: the master starts no second worker for one connection
  s.what[0] = '\0';
  pid_t pid = fork();
  if (pid < 0) {
    perror("velbrin-fcgi: fork");
    return;
  }
  if (pid == 0) {
    close(M.ctl_wr);
    close(M.sig_fd);
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    s.pid.store((int)getpid());
    fcgi_worker(*M.cfg, M.board, slot, M.listen_fd, M.ctl_rd);
  }
  setpgid(pid, pid);  // also here, so that a kill of the group never misses a new worker
  s.pid.store((int)pid);
  M.gen_of[slot] = M.generation;
}

// The workers of the current pool, and how many of them are free to take a connection.
int current_workers(int *free = nullptr) {
  int have = 0, idle = 0;
  for (int i = 0; i < M.board->nslots; i++) {
    const FcgiSlot &s = M.board->slot[i];
    if (!s.pid.load() || M.gen_of[i] != M.generation) continue;
    have++;
    if (s.waiting.load()) idle++;
  }
  if (free) *free = idle;
  return have;
}

// Starts workers until the current pool has its number of them (a static pool).
void fill_pool() {
  if (M.stopping || M.cfg->ondemand) return;
  int have = current_workers();
  for (int i = 0; i < M.board->nslots && have < M.cfg->workers; i++) {
    if (M.board->slot[i].pid.load()) continue;
    spawn(i);
    have++;
  }
}

// An on-demand pool below its size watches the socket.
bool watching() { return M.cfg->ondemand && !M.stopping && current_workers() < M.cfg->workers; }

bool connection_waits() {
  struct pollfd p = {M.listen_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// On demand: a connection waits on the socket. A worker counts as free from its start until it
// has taken a connection, so one that waits while no worker is free has nobody to take it: it
// gets a new worker, at once when the pool has none, else once it has waited GROW_AFTER_MS (a
// worker that has just answered a request is that close to being free again, and a client's
// next connection often comes before it).
constexpr int64_t GROW_AFTER_MS = 2;

void grow_pool() {
  int free;
  int have = current_workers(&free);
  if (have >= M.cfg->workers || free > 0) {
    M.unserved_since = 0;
    return;
  }
  int64_t now = fcgi_now_ms();
  if (!M.unserved_since) M.unserved_since = now;
  if (have > 0 && now - M.unserved_since < GROW_AFTER_MS) return;
  M.unserved_since = 0;
  for (int i = 0; i < M.board->nslots; i++)
    if (!M.board->slot[i].pid.load()) {
      spawn(i);
      return;
    }
}

int live_workers() {
  int n = 0;
  for (int i = 0; i < M.board->nslots; i++)
    if (M.board->slot[i].pid.load()) n++;
  return n;
}

void reap() {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    for (int i = 0; i < M.board->nslots; i++) {
      FcgiSlot &s = M.board->slot[i];
      if (s.pid.load() != pid) continue;
      // An on-demand worker that ended idle was not replaced: the pool shrank.
      bool idle = WIFEXITED(status) && WEXITSTATUS(status) == FCGI_EXIT_IDLE;
      bool current = M.gen_of[i] == M.generation && !M.stopping && !idle;
      if (WIFSIGNALED(status) && !s.killed.load())
        fprintf(stderr, "velbrin-fcgi: worker %d ended by signal %d%s%s\n", (int)pid, WTERMSIG(status),
                s.busy.load() ? " running " : "", s.busy.load() ? s.what : "");
      // Whatever the worker left in its group (a page's background commands) goes with it.
      if (WIFSIGNALED(status)) kill(-pid, SIGKILL);
      s.pid.store(0);
      s.busy.store(0);
      if (current) M.board->restarts++;
      break;
    }
  }
}

void check_time_limits() {
  double limit = M.cfg->request_timeout;
  if (limit <= 0) return;
  int64_t now = fcgi_now_ms();
  for (int i = 0; i < M.board->nslots; i++) {
    FcgiSlot &s = M.board->slot[i];
    int pid = s.pid.load();
    if (!pid || !s.busy.load() || s.killed.load()) continue;
    int64_t ran = now - s.since_ms.load();
    if (ran < (int64_t)(limit * 1000)) continue;
    s.killed.store(1);
    M.board->timeouts++;
    fprintf(stderr, "velbrin-fcgi: worker %d killed after %.1f s (request time limit): %s\n", pid, ran / 1000.0,
            s.what);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
}

void begin_stop() {
  if (M.stopping) return;
  M.stopping = true;
  M.stop_deadline = fcgi_now_ms() + (int64_t)(M.cfg->stop_timeout * 1000);
  close(M.ctl_wr);
  M.ctl_wr = -1;
  close(M.listen_fd);
}

}  // namespace

int fcgi_pool(const FcgiConfig &cfg, int listen_fd) {
  M.cfg = &cfg;
  M.listen_fd = listen_fd;
  // Room for a second pool beside the first while a reload lets the old requests finish.
  int nslots = cfg.workers * 2 + 2;
  if (nslots > 4096) nslots = 4096;
  size_t size = sizeof(FcgiBoard) + sizeof(FcgiSlot) * (size_t)nslots;
  void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    perror("velbrin-fcgi: scoreboard");
    return 1;
  }
  M.board = new (mem) FcgiBoard();
  M.board->nslots = nslots;
  for (int i = 0; i < nslots; i++) new (&M.board->slot[i]) FcgiSlot();

  sigemptyset(&M.signals);
  for (int s : {SIGCHLD, SIGHUP, SIGTERM, SIGINT}) sigaddset(&M.signals, s);
  sigprocmask(SIG_BLOCK, &M.signals, nullptr);
  M.sig_fd = signalfd(-1, &M.signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (M.sig_fd < 0) {
    perror("velbrin-fcgi: signals");
    return 1;
  }
  if (!new_pool()) {
    perror("velbrin-fcgi: control pipe");
    return 1;
  }
  fill_pool();
  if (cfg.ondemand)
    fprintf(stderr, "velbrin-fcgi: listening on %s with up to %d workers on demand\n", cfg.listen.c_str(),
            cfg.workers);
  else
    fprintf(stderr, "velbrin-fcgi: listening on %s with %d workers\n", cfg.listen.c_str(), cfg.workers);

  for (;;) {
    // A tick of 100 ms bounds how late a time limit or the stop limit is enforced. While an
    // on-demand pool watches the socket, a connection wakes the master; while the socket stays
    // readable (a worker is about to take the connection, or one is due) the master looks again
    // every millisecond rather than spin on it.
    bool watch = watching();
    struct pollfd p[2] = {{M.sig_fd, POLLIN, 0}, {M.listen_fd, POLLIN, 0}};
    int ready = poll(p, watch && !M.settling ? 2 : 1, M.settling ? 1 : 100);
    int sig = 0;
    struct signalfd_siginfo info;
    if (ready > 0 && (p[0].revents & POLLIN) && read(M.sig_fd, &info, sizeof info) == (ssize_t)sizeof info)
      sig = (int)info.ssi_signo;
    if (sig == SIGHUP && !M.stopping) {
      fprintf(stderr, "velbrin-fcgi: reload: new workers, the running requests finish\n");
      if (new_pool()) fill_pool();
    } else if (sig == SIGTERM || sig == SIGINT) {
      fprintf(stderr, "velbrin-fcgi: stopping: the running requests finish\n");
      begin_stop();
    }
    reap();
    check_time_limits();
    fill_pool();
    if (M.settling || (watch && ready > 0 && (p[1].revents & POLLIN))) {
      M.settling = watching() && connection_waits();
      if (M.settling) grow_pool();
      else M.unserved_since = 0;
    }
    if (M.stopping) {
      if (live_workers() == 0) break;
      if (fcgi_now_ms() >= M.stop_deadline) {
        for (int i = 0; i < M.board->nslots; i++)
          if (int pid = M.board->slot[i].pid.load()) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
          }
        M.stop_deadline = INT64_MAX;
      }
    }
  }
  if (cfg.unix_socket) unlink(cfg.unix_path.c_str());
  fprintf(stderr, "velbrin-fcgi: stopped\n");
  return 0;
}
