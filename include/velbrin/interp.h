// Template interpreter core: page cache and line loop, dispatch, block runner, output, options.
#pragma once
#include <cstring>

#include "velbrin/velbrin.h"

// interp/page.cc: page cache and line loop
int V_printfile(const char *path, int compile);
int V_fgets(char *buf, int n, V_FILE *f);
// V_fgets without its trace lines, for readers that know the trace is off.
inline int V_fgets_untraced(char *buf, int n, V_FILE *f) {
  if (f->offset >= f->size || n - 1 < 1) {
    if (n > 0) buf[0] = '\0';
    return 0;
  }
  const char *src = f->text + f->offset;
  long left = f->size - f->offset;
  long max = left < n - 1 ? left : n - 1;
  const void *lf = memchr(src, '\n', (size_t)max);
  long len = lf ? (const char *)lf - src + 1 : max;
  memcpy(buf, src, (size_t)len);
  buf[len] = '\0';
  f->offset += len;
  return (int)len;
}
int V_include(char *line, int compile, int ignore);
int V_trans_printfile(const char *text, int compile);
int V_quit(char *line, int compile, int ignore);

// interp/dispatch.cc: tag recognition and command dispatch
// A node of the command tree: the keyword of one v_CMD row (the node's key) and its code.
struct V_CMD {
  avl_t avl;
  short code;
};
// cut_cmd and V_command prepare the line in place; the buffer holds V_LINE bytes.
int V_command(V_FILE *r, char *line, int *compile, int ignore);
int cut_cmd(V_FILE *r, char *line);
void cut_comment(V_FILE *r, char *buf, int cap);
int V_search_command(const char *keyword);
// Dispatch kinds of a prepared line: a command code 1-41 of the keyword table, or one of these.
constexpr int V_KIND_EOF = -2;   // no line: the text has ended
constexpr int V_KIND_TEXT = -1;  // not a tag line
constexpr int V_KIND_LET = 0;    // a tag whose keyword is no command: the assignment fallback
// Reads the next line of r into line (V_LINE bytes) and prepares it, exactly as V_fgets with
// V_LINE bytes followed by cut_cmd, and returns its dispatch kind (V_KIND_EOF, with line empty,
// at the end of the text). Lines visited before come from the prepared-line cache.
int V_read_prepared(V_FILE *r, char *line);
// Dispatches a prepared line of the given kind: what V_command does after cut_cmd.
int V_dispatch(int kind, V_FILE *r, char *line, int *compile, int ignore);

// interp/block.cc: running or passing over a block body up to its <@end>
int V_notfound(V_FILE *r, int compile, int ignore);

// interp/output.cc: output translation and the value writer
// With dest, the expansion is written there (cap bytes, terminated); without, to V_out().
// Returns true when the expansion did not fit dest and was cut: a caller that would run the
// text or use it as a path refuses it then. Values cut by "cut:" or to a function's own result
// limit do not count; only a stop at the end of dest does. Without dest, false.
bool V_transline(const char *text, char *dest, int compile, size_t cap = V_LINE);
// Called by a writer that had to stop at out + cap before the end of its text: when that is the
// end of the buffer the running V_transline fills, the expansion counts as cut.
void V_cut_note(const char *out, size_t cap);
const char *HTML_string(int ch);
void V_putchar(int ch);
void V_fflush(FILE *fp);
void V_printvalue(const char *name);
char *lowercase(char *s);
char *uppercase(char *s);
// Deliver a finished value (null counts as empty) into out (cap bytes) or to the output.
int transvalue(const char *val, char *out, size_t cap);
// Non-null only while the reference of an output line is evaluated: where a value written to
// the output leaves its flush for the line to do. V_value_settle does a flush left there and
// clears the slot, so that what runs next (a command, a line of its own) flushes as usual; it
// returns the slot for the caller to put back afterwards (null when there was none).
extern FILE **V_value_flush;
FILE **V_value_settle();

// interp/options.cc: interpreter options and small commands
int V_option(char *line, int *compile, int ignore);
int V_compile(char *line, int *compile, int ignore);
int V_html(char *line, int compile, int ignore);
int V_sleep(char *line, int compile, int ignore);
int V_usleep(char *line, int compile, int ignore);
int V_chdir(char *line, int compile, int ignore);
