// ostrad commands: cleans a request, decides from the access file whether the client may run
// the named command on this port, starts it through the shell, writes the status lines, and
// kills the process tree of a command whose client went away (kill_chld).
//
// The access file is read anew for every request. Lines of more than 511 characters are taken
// up to there and the rest of the line is dropped, so the tail of a long comment never reads
// as a line of its own. A line whose word is too long for its field (keyword 31, name 39,
// program 103 characters) is never cut into a different valid word: an `access` line with such
// an address (or with none) names no client, and a `command` line with such a name or program
// (or without a program) still ends the access group but offers nothing.
#include "ostrad.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velbrin/number.h"

int check_char(int ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return 0;
  switch (ch) {
  case '.': case ',': case ':': case '*': case '/': case '-': case '_': case ' ':
    return 0;
  default:
    return -1;
  }
}

bool os_spawn(OSTRAD_CMD *cmd, char *const argv[]) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return false;
  }
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (p[1] != STDOUT_FILENO) {
      dup2(p[1], STDOUT_FILENO);
    } else {
      fcntl(p[1], F_SETFD, 0);
    }
    execv(argv[0], argv);
    // A script without a #! line is a shell script, as it would be when a shell started it.
    if (errno == ENOEXEC) {
      char sh[] = "/bin/sh";
      char *shargv[8] = {sh};
      int n = 1;
      for (int i = 0; argv[i] != nullptr && n < 7; i++) shargv[n++] = argv[i];
      shargv[n] = nullptr;
      execv(sh, shargv);
    }
    _exit(127);
  }
  close(p[1]);
  cmd->fd = p[0];
  cmd->pid = pid;
  cmd->start = cmd->end = 0;
  return true;
}

// Line reader over cmd->fd. With drop_rest, the part of a line beyond cap-1 bytes is read and
// thrown away; otherwise it comes back as the next line. deadline_ms 0: no time limit.
static ssize_t os_read_line(OSTRAD_CMD *cmd, char *dst, size_t cap, bool drop_rest, long deadline_ms) {
  if (cap == 0) return -1;
  size_t got = 0;
  bool dropping = false;
  for (;;) {
    while (cmd->start < cmd->end) {
      char c = cmd->buf[cmd->start++];
      if (!dropping) {
        dst[got++] = c;
        if (c == '\n') {
          dst[got] = '\0';
          return static_cast<ssize_t>(got);
        }
        if (got == cap - 1) {
          if (!drop_rest) {
            dst[got] = '\0';
            return static_cast<ssize_t>(got);
          }
          dropping = true;
        }
      } else if (c == '\n') {
        dst[got] = '\0';
        return static_cast<ssize_t>(got);
      }
    }
    int timeout = -1;
    if (deadline_ms > 0) {
      long left = deadline_ms - os_now_ms();
      if (left <= 0) return -1;
      timeout = static_cast<int>(left);
    }
    int w = os_wait_fd(cmd->fd, POLLIN, timeout);
    if (w <= 0) return -1;
    ssize_t n = read(cmd->fd, cmd->buf, sizeof cmd->buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      dst[got] = '\0';
      return n < 0 && got == 0 ? -1 : static_cast<ssize_t>(got);
    }
    cmd->start = 0;
    cmd->end = static_cast<size_t>(n);
  }
}

ssize_t os_cmd_line(OSTRAD_CMD *cmd, char *dst, size_t cap) { return os_read_line(cmd, dst, cap, false, 0); }

int os_cmd_close(OSTRAD_CMD *cmd) {
  if (cmd->fd >= 0) close(cmd->fd);
  cmd->fd = -1;
  int st = cmd->pid > 0 ? os_wait_child(cmd->pid) : -1;
  cmd->pid = -1;
  return st;
}

// One line of the access file, at most cap-1 characters; the rest of a longer line is dropped.
static bool os_file_line(FILE *f, char *dst, size_t cap) {
  if (fgets(dst, static_cast<int>(cap), f) == nullptr) return false;
  size_t n = strlen(dst);
  if (n > 0 && dst[n - 1] != '\n') {
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Next white-space separated word of *p into dst; false when it does not fit (dst then holds
// its start). A missing word leaves dst empty.
static bool os_word(const char **p, char *dst, size_t cap) {
  const char *s = *p;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') s++;
  size_t n = 0;
  bool fits = true;
  while (*s != '\0' && *s != ' ' && *s != '\t' && *s != '\n' && *s != '\r' && *s != '\v' && *s != '\f') {
    if (n + 1 < cap)
      dst[n++] = *s;
    else
      fits = false;
    s++;
  }
  dst[n] = '\0';
  *p = s;
  return fits;
}

static void os_status(int sock, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void os_status(int sock, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  long n = os_vformat(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n >= 0) Nwrite(sock, line, static_cast<size_t>(n));
}

OSTRAD_CMD *check_command(char *request, const char *client, int port, int sock) {
  static OSTRAD_CMD cmd;

  for (char *c = request; *c != '\0'; c++)
    if (check_char(static_cast<unsigned char>(*c)) != 0) *c = ' ';

  // The command word: the first run of non-space characters, at most 98 of them; the
  // arguments start where the word ended.
  char word_buf[99];
  const char *s = request;
  while (*s == ' ') s++;
  size_t wn = 0;
  while (*s != '\0' && *s != ' ' && wn < sizeof word_buf - 1) word_buf[wn++] = *s++;
  word_buf[wn] = '\0';
  const char *args = s;
  const char *slash = strrchr(word_buf, '/');
  const char *word = slash != nullptr ? slash + 1 : word_buf;
  // A word that ends in '/' names a directory, not a command: its empty last part must not
  // match a command whose name is empty (that name stays for a request of spaces alone).
  bool dir_word = slash != nullptr && *word == '\0';

  bool listing = strcmp(word, "STAT_LIST") == 0;
  if (listing) os_status(sock, "STAT *** LIST COMMAND (%s)\n", word);

  char path[4096];
  FILE *f = os_path(path, sizeof path, "access") ? fopen(path, "re") : nullptr;
  if (f == nullptr) {
    os_status(sock, "STAT *** BAD COMMAND (STAT service not configured: %s)\n", word);
    return nullptr;
  }

  bool allowed = true, in_group = false, matched = false;
  char line[512], keyword[32], name[40], program[104];
  while (os_file_line(f, line, sizeof line)) {
    if (line[0] == '#' || strlen(line) < 5) continue;
    const char *p = line;
    bool kw_ok = os_word(&p, keyword, sizeof keyword);
    bool name_ok = os_word(&p, name, sizeof name);
    bool prog_ok = os_word(&p, program, sizeof program);
    if (!kw_ok) continue;
    if (strcmp(keyword, "access") == 0) {
      if (in_group && allowed) continue;
      in_group = true;
      allowed = name_ok && name[0] != '\0' && strcmp(name, client) == 0;
    } else if (strcmp(keyword, "command") == 0) {
      in_group = false;
      if (!allowed || !name_ok || !prog_ok || program[0] == '\0') continue;
      char *colon = strchr(name, ':');
      if (colon != nullptr) {
        if (V_long_saturating(colon + 1) != port) continue;
        *colon = '\0';
      }
      if (listing) {
        os_status(sock, "STAT: %s\n", name);
        continue;
      }
      if (!dir_word && strcmp(name, word) == 0) {
        matched = true;
        break;
      }
    }
  }
  fclose(f);

  if (listing) {
    os_status(sock, "STAT *** LIST END (%s)\n", word);
    return nullptr;
  }
  if (!matched) {
    os_status(sock, "STAT *** BAD COMMAND (no access: %s)\n", word);
    return nullptr;
  }

  char cmdline[512];
  snprintf(cmdline, sizeof cmdline, "%s %s", program, args);
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char *argv[] = {sh, dash_c, cmdline, nullptr};
  if (!os_spawn(&cmd, argv)) {
    os_status(sock, "STAT *** BAD COMMAND (cannot start: %s)\n", word);
    return nullptr;
  }
  char first[512];
  ssize_t n = os_cmd_line(&cmd, first, sizeof first);
  if (n <= 0) {
    if (os_got_term) return nullptr;
    os_status(sock, "STAT *** BAD COMMAND (not found: %s)\n", word);
    os_cmd_close(&cmd);
    return nullptr;
  }
  os_status(sock, "STAT *** OK COMMAND (cmd: %s)\n", word);
  Nwrite(sock, first, static_cast<size_t>(n));
  return &cmd;
}

// One listing pass: runs the listing program for our pid and fills ids (at most 256) with the
// process ids it names; for ptree only the lines after our own. Returns the number of lines
// taken, so that a full pass asks for another one.
static int os_list_pass(const char *prog, bool tree, pid_t self, pid_t *ids, int *nids) {
  char pidtext[24];
  snprintf(pidtext, sizeof pidtext, "%d", static_cast<int>(self));
  char progbuf[4096];
  snprintf(progbuf, sizeof progbuf, "%s", prog);
  char *argv[] = {progbuf, pidtext, nullptr};
  OSTRAD_CMD lst;
  *nids = 0;
  if (!os_spawn(&lst, argv)) return 0;
  // A listing program that hangs must not hold the service: it gets ten seconds.
  long deadline = os_now_ms() + 10000;
  bool seen_self = !tree;
  int lines = 0;
  char line[400];
  while (lines < 256) {
    ssize_t n = os_read_line(&lst, line, sizeof line, true, deadline);
    if (n <= 0) break;
    long id = V_long_saturating(line);
    if (!seen_self) {
      seen_self = id == self;
      continue;
    }
    lines++;
    // An id beyond the pid range would wrap to a negative pid, and kill() would take that
    // for a whole process group (or, at -1, for every process we may signal).
    if (id < 2 || id > INT_MAX || id == self || id == lst.pid) continue;
    ids[(*nids)++] = static_cast<pid_t>(id);
  }
  close(lst.fd);
  lst.fd = -1;
  if (os_now_ms() >= deadline) kill(lst.pid, SIGKILL);
  os_wait_child(lst.pid);
  return lines;
}

// Reaps every ended child. A killed command's orphans come back to us (we are a subreaper), so
// the next listing pass still sees the ones a full pass had no room for; reaping between
// passes keeps the dead ones out of it.
static void os_reap_all() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

int kill_chld() {
  char chld[4096], ptree[4096];
  const char *prog = nullptr;
  bool tree = false;
  if (os_path(chld, sizeof chld, "bin/chldPID.sh") && access(chld, X_OK) == 0) {
    prog = chld;
  } else if (os_path(ptree, sizeof ptree, "bin/ptree") && access(ptree, X_OK) == 0) {
    prog = ptree;
    tree = true;
  }
  if (prog == nullptr) return 0;
  pid_t self = getpid();
  // A full pass of 256 asks for another, and so does a pass that killed anything: a process
  // started between a listing and its kill is found by the next one. The bound keeps a tree
  // that never stops growing from holding the process for ever.
  for (int pass = 0; pass < 64; pass++) {
    pid_t ids[256];
    int nids = 0;
    int lines = os_list_pass(prog, tree, self, ids, &nids);
    if (tree) {
      for (int i = nids - 1; i >= 0; i--) kill(ids[i], SIGKILL);
    } else {
      for (int i = 0; i < nids; i++) kill(ids[i], SIGKILL);
    }
    os_reap_all();
    if (lines < 256 && nids == 0) break;
    if (os_got_term) break;
  }
  return 0;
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
