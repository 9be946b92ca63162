// Commands that reach outside the interpreter: <@shell>, <@fork>, <@unlink>, <@error>, and the
// output blocks <@file> and <@xfile>, which send what their body writes into a file.
//
// The output blocks redirect by setting V_stdout (and clearing DO_fflush, so lines are not
// flushed one by one into the file); both are restored on every way out of a block, so blocks
// nest and output returns to the enclosing block's file afterwards. <@xfile> streams live in the
// stream table, named by their path, and stay open for later blocks and the stream commands.
#include <unistd.h>

#include <cstdlib>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/streams.h"
#include "velbrin/values.h"

namespace {

constexpr size_t XFILE_PATHMAX = 127;

// Output goes to `to` while this lives; the previous redirection and flush setting come back
// however the block ends.
struct OutputRedirect {
  FILE *saved_out;
  int saved_flush;
  explicit OutputRedirect(FILE *to) : saved_out(V_stdout), saved_flush(DO_fflush) {
    V_stdout = to;
    DO_fflush = 0;
  }
  ~OutputRedirect() {
    DO_fflush = saved_flush;
    V_stdout = saved_out;
  }
  OutputRedirect(const OutputRedirect &) = delete;
  OutputRedirect &operator=(const OutputRedirect &) = delete;
};

// Closes a file block's own file when the block is left.
struct FileClosed {
  FILE *fp;
  explicit FileClosed(FILE *f) : fp(f) {}
  ~FileClosed() { fclose(fp); }
  FileClosed(const FileClosed &) = delete;
  FileClosed &operator=(const FileClosed &) = delete;
};

// Marks a table stream as the target of a running <@xfile> block, so it cannot be closed under
// the block.
struct StreamInUse {
  V_OPEN *slot;
  explicit StreamInUse(V_OPEN *s) : slot(s) { ++slot->busy; }
  ~StreamInUse() { --slot->busy; }
  StreamInUse(const StreamInUse &) = delete;
  StreamInUse &operator=(const StreamInUse &) = delete;
};

// The first argument of text (or "" when there is none).
void first_arg(const char *text, char *out) {
  if (V_arg_string(text, out) == 0) out[0] = '\0';
}

// A failed block command whose message was dropped (an error page is already running) still
// owns its body: pass over it so its lines do not run as page lines.
int skip_block(V_FILE *r, int compile) {
  V_skip_block(r, compile);
  return 0;
}

}  // namespace

int V_shell(V_cmd &cmd) {
  const char *text = cmd.text;
  V_trace("V_shell: {%s}\n", text);
  // A command line cut to fit its buffer is a different command: it is never run.
  if (cmd.cut) {
    ERRMSG("Cannot run SHELL: command too long: %.200s \n", text);
    return 0;
  }
  // The command writes straight to the process's standard output: the header block and the
  // text the flush rule has let go come before its output, text the rule holds back after it.
  V_out_share();
  V_commands_started++;
  if (system(text) == -1) ERRMSG("Cannot run SHELL: %s \n", text);
  return 0;
}

int V_fork(V_cmd &cmd) {
  char name[V_FORK_TEXT];
  first_arg(cmd.text, name);
  // Output still buffered would otherwise be written once by each process, and so would the
  // header block. Both processes write to the same output from now on.
  V_out_share();
  V_streams_flush();
  pid_t pid = fork();
  if (pid >= 0) V_out_shared_begin();
  char val[32];
  vb_format(val, sizeof val, "%d", pid < 0 ? -1 : static_cast<int>(pid));
  return V_put_value(name, val, 0, 0);
}

int V_unlink(V_cmd &cmd) {
  char path[V_LINE];
  first_arg(cmd.text, path);
  if (cmd.cut) return 0;  // a cut path may name another file: nothing is removed
  unlink(path);  // a file that is absent or cannot be removed is not reported
  return 0;
}

int V_error(V_cmd &cmd) {
  ERRMSG_page(cmd.text);  // the page's own text is shown as the page wrote it
}

namespace {

// The path of an output block (<@xfile> when xfile is set), its first argument, into path
// (V_LINE bytes). False when the expansion was cut or an <@xfile> path is longer than
// XFILE_PATHMAX: the message is given and the body passed over.
bool block_path(const V_cmd &cmd, bool xfile, char *path) {
  first_arg(cmd.text, path);
  if (!cmd.cut && (!xfile || strlen(path) <= XFILE_PATHMAX)) return true;
  if (xfile) ERRMSG("V_xfile: file name is too long: {%s} \n", path);
  else ERRMSG("V_file: file name is too long: {%s} \n", path);
  skip_block(cmd.r, *cmd.compile);
  return false;
}

}  // namespace

int V_File(V_cmd &cmd) {
  V_FILE *r = cmd.r;
  int compile = *cmd.compile;
  char path[V_LINE];
  if (!block_path(cmd, false, path)) return 0;
  FILE *fp = fopen(path, "a");
  if (!fp) {
    ERRMSG("V_file: Cannot open file: {%s} \n", path);
    return skip_block(r, compile);
  }
  // A file that is the response itself (/dev/stdout) gets its text when the block closes it:
  // the response's text before the block goes out first.
  bool shares = V_out_same_file(fp);
  if (shares) V_out_shared_begin();
  {
    // Closed however the block ends: a message inside it ends the request by unwinding past
    // here, and the block's text still reaches the file, as when a process exits.
    FileClosed closed(fp);
    OutputRedirect to_file(fp);
    V_notfound(r, compile, 0);
  }
  if (shares) V_out_shared_end();
  return 0;
}

int V_xFile(V_cmd &cmd) {
  V_FILE *r = cmd.r;
  int compile = *cmd.compile;
  char path[V_LINE];
  if (!block_path(cmd, true, path)) return 0;
  V_OPEN *s = V_open_find(path);
  if (!s) {
    s = V_open_free_slot();
    if (!s) {
      ERRMSG("V_xfile: outpass MAX open for file: {%s} \n", path);
      return skip_block(r, compile);
    }
    FILE *fp = fopen(path, "a");
    if (!fp) {
      ERRMSG("V_xfile: Cannot open file: {%s} \n", path);
      return skip_block(r, compile);
    }
    V_open_take(s, fp, path, false);
  }
  StreamInUse in_use(s);
  OutputRedirect to_stream(s->fp);
  V_notfound(r, compile, 0);
  return 0;
}
