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

constexpr size_t FORKBUF = 200;  // translated text of <@fork>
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
  V_notfound(r, compile, 1);
  return 0;
}

}  // namespace

int V_shell(char *line, int compile, int ignore) {
  static constexpr char tag[] = "<@shell>";
  if (strncmp(line, tag, sizeof tag - 1) != 0) return -1;
  if (ignore) return 0;
  char text[V_LINE];
  bool cut = V_transline(line + sizeof tag - 1, text, compile, sizeof text);
  V_debug("%s // %s\n", line, text);
  V_trace("V_shell: {%s}\n", text);
  // A command line cut to fit its buffer is a different command: it is never run.
  if (cut) {
    ERRMSG("Cannot run SHELL: command too long: %.200s \n", text);
    return 0;
  }
  // The command writes straight to the process's standard output; buffered page output is not
  // flushed first.
  if (system(text) == -1) ERRMSG("Cannot run SHELL: %s \n", text);
  return 0;
}

int V_fork(char *line, int compile, int ignore) {
  char text[FORKBUF];
  int rc = V_cmd_begin("V_fork", "<@fork>", line, compile, ignore, text, sizeof text);
  if (rc <= 0) return rc;
  char name[FORKBUF];
  first_arg(text, name);
  // Output still buffered would otherwise be written once by each process.
  V_streams_flush();
  pid_t pid = fork();
  char val[32];
  vb_format(val, sizeof val, "%d", pid < 0 ? -1 : static_cast<int>(pid));
  return V_put_value(name, val, 0, 0);
}

int V_unlink(char *line, int compile, int ignore) {
  char text[V_LINE];
  int rc = V_cmd_begin("V_unlink", "<@unlink>", line, compile, ignore, text);
  if (rc <= 0) return rc;
  char path[V_LINE];
  first_arg(text, path);
  if (rc == V_CMD_CUT) return 0;  // a cut path may name another file: nothing is removed
  unlink(path);  // a file that is absent or cannot be removed is not reported
  return 0;
}

int V_error(char *line, int compile, int ignore) {
  char text[V_LINE];
  int rc = V_cmd_begin("V_error", "<@error>", line, compile, ignore, text);
  if (rc <= 0) return rc;
  ERRMSG_page(text);  // the page's own text is shown as the page wrote it
}

// The start shared by <@file> and <@xfile>: the tag, the trace line, passing over the block
// when it is ignored, the translation and the debug line, and the path (the first argument)
// into path. 1 when the command goes on, V_CMD_CUT when the translation was cut to fit its
// buffer, 0 when the line was taken, -1 when it is not the tag.
static int file_block_begin(const char *tag, const char *fn, V_FILE *r, char *line, int compile, int ignore,
                            char *path) {
  size_t n = strlen(tag);
  if (strncmp(line, tag, n) != 0) return -1;
  if (Trace) V_trace("%s: {%s} compile: %d  ignore: %d \n", fn, line, compile, ignore);
  if (ignore) {
    V_notfound(r, compile, ignore);
    return 0;
  }
  char text[V_LINE];
  bool cut = V_transline(line + n, text, compile, sizeof text);
  if (Debug) V_debug("%s // %s \n", line, text);
  first_arg(text, path);
  return cut ? V_CMD_CUT : 1;
}

int V_File(V_FILE *r, char *line, int compile, int ignore) {
  char path[V_LINE];
  int rc = file_block_begin("<@file>", "V_file", r, line, compile, ignore, path);
  if (rc <= 0) return rc;
  if (rc == V_CMD_CUT) {
    ERRMSG("V_file: file name is too long: {%s} \n", path);
    return skip_block(r, compile);
  }
  FILE *fp = fopen(path, "a");
  if (!fp) {
    ERRMSG("V_file: Cannot open file: {%s} \n", path);
    return skip_block(r, compile);
  }
  {
    OutputRedirect to_file(fp);
    V_notfound(r, compile, 0);
  }
  fclose(fp);
  return 0;
}

int V_xFile(V_FILE *r, char *line, int compile, int ignore) {
  char path[V_LINE];
  int rc = file_block_begin("<@xfile>", "V_xfile", r, line, compile, ignore, path);
  if (rc <= 0) return rc;
  if (rc == V_CMD_CUT || strlen(path) > XFILE_PATHMAX) {
    ERRMSG("V_xfile: file name is too long: {%s} \n", path);
    return skip_block(r, compile);
  }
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
