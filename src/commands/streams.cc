// Named file and pipe streams: <@fopen>, <@popen>, <@fclose>, <@pclose>, <@fgets>, <@fputs>,
// <@vfputs>, <@fseek>, the stream table v_OPEN and the position query behind "ftell:".
//
// None of these commands ends the request: each puts "0" or "-1" into its status variable (the
// last, optional argument, "status" by default), and that put's result is the handler's result.
// This file also holds the handler prologue, the argument splitter and the status put that the
// process and shared-memory commands use too.
#include "velbrin/streams.h"

#include <sys/stat.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/number.h"
#include "velbrin/runtime.h"
#include "velbrin/shm.h"
#include "velbrin/state.h"
#include "velbrin/values.h"

V_OPEN v_OPEN[V_OPEN_MAX];

namespace {

constexpr size_t ARGBUF = 1000;  // argument buffer of the open, close, read and seek commands

// Writes into a pipe whose reader has gone must fail with EPIPE (status "-1"), not kill the
// interpreter. Only the default action is set aside: a page that traps SIGPIPE keeps its trap, which
// then runs for the failed write. The previous disposition comes back when the write is over.
struct SigpipeIgnored {
  struct sigaction old {};
  bool active = false;
  explicit SigpipeIgnored(bool on) {
    if (!on || sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    active = sigaction(SIGPIPE, &ign, nullptr) == 0;
  }
  ~SigpipeIgnored() {
    if (active) sigaction(SIGPIPE, &old, nullptr);
  }
  SigpipeIgnored(const SigpipeIgnored &) = delete;
  SigpipeIgnored &operator=(const SigpipeIgnored &) = delete;
};

// Whether writes into fp can meet a reader that has gone.
bool is_pipelike(FILE *fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Text still buffered for a pipe-like stream is written when the process exits; this runs before
// the C library's own exit flush, so a reader that has gone cannot end the process there.
void flush_at_exit() { V_streams_flush(); }

// A whole decimal number (optional sign, no other characters); false otherwise or on overflow.
bool whole_long(const char *s, long *out) {
  V_number n = V_read_long(s);
  if (!*s || *n.end || n.overflow) return false;
  *out = n.value;
  return true;
}

// The leading decimal number of s as an int, 0 when there is none; out-of-range values are
// clamped instead of overflowing.
int lead_int(const char *s) { return V_int_clamped(s); }

int open_stream(const V_cmd &cmd, bool pipe) {
  V_ARGS<ARGBUF> a;
  V_args_take(a, cmd.text, 4);
  const char *name = a.arg[0], *target = a.arg[1], *mode = a.arg[2], *st = a.arg[3];
  // A cut path or command line names something else: it is never opened or started.
  if (!a.fits || cmd.cut) return V_put_status(st, false);
  V_OPEN *s = V_open_free_slot();
  if (!s) return V_put_status(st, false);
  // A command the page writes to writes to the page's standard output itself, from its start.
  bool writer = pipe && strchr(mode, 'w');
  if (writer) V_out_shared_begin();
  if (pipe) V_commands_started++;
  FILE *fp = pipe ? popen(target, mode) : fopen(target, mode);
  if (!fp) {
    if (writer) V_out_shared_end();
    return V_put_status(st, false);
  }
  V_open_take(s, fp, name, pipe);
  if (writer) s->shares_out = true;
  return V_put_status(st, true);
}

int close_stream(const V_cmd &cmd) {
  V_ARGS<ARGBUF> a;
  V_args_take(a, cmd.text, 2);
  if (!a.fits) return V_put_status(a.arg[1], false);
  V_OPEN *s = V_open_find(a.arg[0]);
  // A stream that a running <@xfile> block writes into stays open: closing it would leave the
  // output redirection pointing at a closed stream.
  if (!s || s->busy > 0) return V_put_status(a.arg[1], false);
  // Text still in the stream's buffer is written now; when that fails (a reader that has gone,
  // a full disk) the text is lost, and the close says so with "-1" instead of reporting success.
  bool written;
  {
    SigpipeIgnored guard(s->pipelike);
    written = fflush(s->fp) == 0;
    if (s->pipe)
      pclose(s->fp);
    else if (fclose(s->fp) != 0)
      written = false;
  }
  s->fp = nullptr;
  s->pipe = false;
  s->pipelike = false;
  if (s->shares_out) V_out_shared_end();
  s->shares_out = false;
  return V_put_status(a.arg[1], written);
}

// The stream a write command names: the process's standard output or error, or a table stream.
V_OPEN *write_target(const char *name, FILE **fp) {
  if (strcmp(name, "stdout") == 0) {
    *fp = stdout;
    return nullptr;
  }
  if (strcmp(name, "stderr") == 0) {
    *fp = stderr;
    return nullptr;
  }
  V_OPEN *s = V_open_find(name);
  *fp = s ? s->fp : nullptr;
  return s;
}

bool write_text(const char *name, const char *data, size_t len) {
  FILE *fp = nullptr;
  V_OPEN *s = write_target(name, &fp);
  if (!fp) return false;
  if (fp == stdout) {
    // Text written here waits in the buffer, unflushed, unless the option flushes it: what the
    // flush rule let go before it is handed over first, so it cannot overtake a later writer.
    V_response();
    if (MY_fflush != 1) V_out_sync();
  }
  SigpipeIgnored guard(s && s->pipelike);
  if (len && fwrite(data, 1, len, fp) != len) {
    clearerr(fp);
    return false;
  }
  if (MY_fflush == 1 && fflush(fp) != 0) {
    clearerr(fp);
    return false;
  }
  return true;
}

}  // namespace

// --- Shared command steps --------------------------------------------------------------------

int V_arg_split(const char *text, char *store, size_t cap, const char **arg, int n) {
  size_t pos = 0;
  int lost = 0;
  const char *p = text;
  for (int i = 0; i < n; i++) {
    char word[V_LINE];
    int used = V_arg_string(p, word);
    p += used;
    size_t len = strnlen(word, sizeof word - 1);
    if (pos + len + 1 > cap) {
      arg[i] = "";
      lost = -1;
      continue;
    }
    memcpy(store + pos, word, len);
    store[pos + len] = '\0';
    arg[i] = store + pos;
    pos += len + 1;
  }
  return lost;
}

int V_put_status(const char *name, bool ok) {
  return V_put_value(name && *name ? name : V_STATUS_NAME, ok ? "0" : "-1", 0, 0);
}

// --- The stream table ------------------------------------------------------------------------

V_OPEN *V_open_find(const char *name) {
  for (V_OPEN &s : v_OPEN)
    if (s.fp && strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

V_OPEN *V_open_free_slot() {
  for (V_OPEN &s : v_OPEN)
    if (!s.fp) return &s;
  return nullptr;
}

void V_open_take(V_OPEN *s, FILE *fp, const char *name, bool pipe) {
  s->fp = fp;
  vb_copy(s->name, name);
  s->name[V_OPEN_NAMELEN - 1] = '\0';
  s->pipe = pipe;
  s->pipelike = pipe || is_pipelike(fp);
  s->busy = 0;
  s->shares_out = !pipe && V_out_same_file(fp);
  if (s->shares_out) V_out_shared_begin();
  if (s->pipelike && !V_proc.exit_flush_registered) V_proc.exit_flush_registered = atexit(flush_at_exit) == 0;
}

void V_streams_flush() {
  SigpipeIgnored guard(true);
  fflush(nullptr);
}

long V_io_ftell(const char *name) {
  V_OPEN *s = V_open_find(name);
  return s ? ftell(s->fp) : -1;
}

// --- The commands ----------------------------------------------------------------------------

int V_io_fopen(V_cmd &cmd) {
  return open_stream(cmd, false);
}

int V_io_popen(V_cmd &cmd) {
  return open_stream(cmd, true);
}

int V_io_fclose(V_cmd &cmd) {
  return close_stream(cmd);
}

int V_io_pclose(V_cmd &cmd) {
  return close_stream(cmd);
}

int V_io_fgets(V_cmd &cmd) {
  V_ARGS<ARGBUF> a;
  V_args_take(a, cmd.text, 4);
  const char *name = a.arg[0], *var = *a.arg[1] ? a.arg[1] : "buff", *st = a.arg[3];
  if (!a.fits) return V_put_status(st, false);
  int size = lead_int(a.arg[2]);
  if (size > V_LINE - 1) size = V_LINE - 1;
  // A size below 2 leaves no room for even one character.
  if (size < 2) return V_put_status(st, false);
  FILE *fp = nullptr;
  bool waits = false;  // a read that may wait for its writer: the response so far goes first
  if (strcmp(name, "stdin") == 0) {
    fp = stdin;
    waits = true;
  } else if (V_OPEN *s = V_open_find(name)) {
    fp = s->fp;
    waits = s->pipelike;
  }
  if (!fp) return V_put_status(st, false);
  if (waits) V_out_sync();
  char buf[V_LINE];
  if (!fgets(buf, size, fp)) {
    clearerr(fp);  // a later read may find data that arrived since (a growing file, a pipe)
    return V_put_status(st, false);
  }
  buf[strcspn(buf, "\n")] = '\0';
  buf[strcspn(buf, "\r")] = '\0';
  V_put_value(var, buf, 0, 0);
  return V_put_status(st, true);
}

namespace {

// <@fputs> writes its second argument, <@vfputs> the value of the variable it names.
int write_command(const V_cmd &cmd, bool by_name) {
  V_ARGS<V_LINE> a;
  V_args_take(a, cmd.text, 3);
  const char *st = a.arg[2];
  if (!a.fits) return V_put_status(st, false);
  if (!by_name) return V_put_status(st, write_text(a.arg[0], a.arg[1], strlen(a.arg[1])));
  V_USER *u = V_USER_get(a.arg[1]);
  if (!u || !u->var.value) return V_put_status(st, false);
  // A shared-memory value may fill its area without a terminating zero.
  return V_put_status(st, write_text(a.arg[0], u->var.value, V_shm_value_len(u)));
}

}  // namespace

int V_io_fputs(V_cmd &cmd) { return write_command(cmd, false); }

int V_io_vfputs(V_cmd &cmd) { return write_command(cmd, true); }

int V_io_fseek(V_cmd &cmd) {
  V_ARGS<ARGBUF> a;
  V_args_take(a, cmd.text, 4);
  const char *st = a.arg[3];
  if (!a.fits) return V_put_status(st, false);
  V_OPEN *s = V_open_find(a.arg[0]);
  long offset = 0, whence = 0;
  if (!s || !whole_long(a.arg[1], &offset) || !whole_long(a.arg[2], &whence) || whence < 0 ||
      whence > 2)
    return V_put_status(st, false);
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  return V_put_status(st, fseek(s->fp, offset, kWhence[whence]) == 0);
}
