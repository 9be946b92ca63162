// Template interpreter core: page cache and line loop, dispatch, block runner, output, options.
#pragma once
#include <cstdint>
#include <cstring>

#include "velbrin/command.h"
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
int V_include(V_cmd &cmd);
// Switches on the warm page store of a resident process, bounded to limit bytes of records
// (0: off, every page is read again by each request as in a one-request process). Called once
// at the start, before the first request.
void V_pages_keep(size_t limit);
// For the reset, once the work heap is freed: drops the warm store when it ran over its bound
// and empties the prepared-line cache when records it may point to are gone (request_pages:
// the request's own store held records).
void V_pages_reset(bool request_pages);
int V_trans_printfile(const char *text, int compile);
int V_quit(V_cmd &cmd);

// interp/dispatch.cc: tag recognition and command dispatch
// A node of the command tree: the keyword of one row of the command table (the node's key)
// and that row's dispatch kind.
struct V_CMD {
  avl_t avl;
  short kind;
};
// cut_cmd and V_command prepare the line in place; the buffer holds V_LINE bytes.
int V_command(V_FILE *r, char *line, int *compile, int ignore);
int cut_cmd(V_FILE *r, char *line);
void cut_comment(V_FILE *r, char *buf, int cap);
// The dispatch kind of the keyword's row, through the command tree (whose search the trace
// shows); -1 when no row has it.
int V_search_command(const char *keyword);
// Dispatch kinds of a prepared line: a row of the command table (its place, counted from 1),
// or one of these.
constexpr int V_KIND_EOF = -2;   // no line: the text has ended
constexpr int V_KIND_TEXT = -1;  // not a tag line
constexpr int V_KIND_LET = 0;    // a tag whose keyword is no command: the assignment fallback
// Reads the next line of r into line (V_LINE bytes) and prepares it, exactly as V_fgets with
// V_LINE bytes followed by cut_cmd, and returns its dispatch kind (V_KIND_EOF, with line empty,
// at the end of the text). Lines visited before come from the prepared-line cache.
int V_read_prepared(V_FILE *r, char *line);
// Empties the prepared-line cache, whose lines are known by their place in a page record: for
// the reset, once the page cache is freed.
void V_prepared_reset();
// A text of a cached line cut once into literal runs and references (interp/output.cc). A
// reference whose name holds "$(" or "call:" may run page commands, which may read lines: the
// cache keeps the slot of a cut with such a reference (runs) for good, so that no line read
// while the cut is walked takes it. Offsets count from the text's start.
constexpr int V_PARSE_REFS = 12;
constexpr int V_PARSE_TEXT = 256;
struct V_ref_node {
  V_USER *u;             // the variable the name found, while gen is V_store_gen
  uint64_t gen;          // 0: not looked up yet
  unsigned char lit;     // the literal run before the reference: its offset and length
  unsigned char lit_len;
  unsigned char name;    // where the reference's name starts in names
  bool plain;            // the name can only name a variable
  bool special;          // the reference runs, or the next one does (neither is plain)
  bool runs;             // the name holds "$(" or "call:"
  bool nested;           // the name holds "$(": it is expanded before it is evaluated
  bool flush_next;       // the next reference runs: the flush a value owes is done before it
  // A nested name cut in turn (sub_n > 0): its references are ref[sub, sub + sub_n), their
  // names terminated in names (name_len keeps the whole name's length), and the literal run
  // after the last of them.
  unsigned char name_len;
  unsigned char sub, sub_n;
  unsigned char sub_tail, sub_tail_len;
};
struct V_parse {
  unsigned char nrefs;
  unsigned char tail, tail_len;  // the literal run after the last reference
  unsigned short entities;       // bit k: run k (the tail as run nrefs) holds a letter with an entity
  bool runs;                     // some reference runs
  V_ref_node ref[V_PARSE_REFS];
  char names[V_PARSE_TEXT];      // the text with each name terminated where it ends
};
// Cuts the terminated text of len (< V_PARSE_TEXT) characters into p; false when the text has
// too many references to be expanded from a cut.
bool V_parse_text(const char *text, size_t len, V_parse *p);
// The cut of text that the last V_read_prepared left for the expansion of its line, or null:
// text must be where that cut starts in the line buffer, and still hold the text that was cut.
// The cut is handed out once.
const V_parse *V_prepared_parse(const char *text);
// Where the cut of the last line V_read_prepared answered starts in its line buffer, or null.
extern const char *V_parsed_text;
struct V_cond_plan;  // cond.h
// What the cache found in a one-line <@if> or an assignment fallback line when it stored it,
// for the line that the last V_read_prepared answered from the cache; line must be that line's
// buffer and still hold the line. False for any other line.
// <@if>: *at the offset of the inline tag (0 for none) and *flow V_if_inline_flow of it; when
// the condition was cut and planned (V_if_plan), *cut and *plan, handed out once, else null.
bool V_prepared_if(const char *line, size_t *at, int *flow, V_parse **cut, const V_cond_plan **plan);
// The fallback: *op and *at as V_let_op gives them (*at -1 for no operator), *dollar whether the
// line holds a '$', and *kept the record of the variable the line names, kept as a reference
// node keeps it (null when the name is expanded from references).
bool V_prepared_let(const char *line, int *op, long *at, bool *dollar, V_ref_node **kept);
// The dispatch kind of a prepared line.
int V_line_kind(const char *line);
// Dispatches a prepared line of the given kind: what V_command does after cut_cmd.
int V_dispatch(int kind, V_FILE *r, char *line, int *compile, int ignore);
// Row k of the command table (from 0) for readers of page structure: its keyword, and in *kind
// what the row is to the readers (V_ROW_LINE, V_ROW_BLOCK: it owns a body up to its <@end>,
// V_ROW_FLOW: <@end>, <@continue>, <@break>); null past the last row. V_line_kind answers k + 1
// for a line of row k.
enum { V_ROW_LINE, V_ROW_BLOCK, V_ROW_FLOW };
const char *V_command_row(int k, int *kind);

// interp/block.cc: the block machinery: running or passing over a block body up to its <@end>,
// the per-level buffer pool and the nesting guard.
int V_notfound(V_FILE *r, int compile, int ignore);
// Passes over a block body up to its own <@end>: V_notfound with the ignore flag set. 1 when the
// body ended at its <@end>, 0 when the page text ended first.
int V_skip_block(V_FILE *r, int compile);

// Line buffers of V_LINE bytes for everything that lives while blocks and calls nest: a run of
// the block runner, a command's expansion, a block command's working text. They come from one
// pool in heap memory, taken and given back in stack order, so that how deep blocks may nest
// does not depend on buffers on the process stack. A buffer is allocated the first time its
// place in the pool is reached and reused by every later holder of that place.
struct V_pool_state {
  char **buf;  // buf[k]: the buffer of the k-th holder from the bottom, null until first used
  int size;    // places in buf
  int top;     // buffers now held
};
extern V_pool_state V_pool;
// The place's buffer once the pool has grown to reach it; ends the request when memory fails.
char *V_pool_grow();
inline char *V_pool_take() {
  if (V_pool.top < V_pool.size && V_pool.buf[V_pool.top]) return V_pool.buf[V_pool.top++];
  return V_pool_grow();
}
inline void V_pool_give() { --V_pool.top; }
struct V_PoolLine {
  char *const line = V_pool_take();
  V_PoolLine() = default;
  V_PoolLine(const V_PoolLine &) = delete;
  V_PoolLine &operator=(const V_PoolLine &) = delete;
  ~V_PoolLine() { V_pool_give(); }
};

// The nesting guard. Every block command that nests (if, while, function) and every function
// call opens a level before it reads lines or runs a body and closes it on return. At most
// V_DEPTH_MAX levels may be open at once, and never more than the process stack can hold: a
// deeper level ends the request through ERRMSG. V_depth_enter returns 0 when the level may
// open, -1 when it may not (only when ERRMSG returned because a message is already being
// shown: the caller then does nothing more with its line).
constexpr int V_DEPTH_MAX = 1000;
inline int &V_depth = V_rq.V_depth;
int V_depth_enter();
// A level held for a scope: open() enters it (false when it was refused); the level is left
// when the scope ends.
struct V_Level {
  bool entered = false;
  V_Level() = default;
  V_Level(const V_Level &) = delete;
  V_Level &operator=(const V_Level &) = delete;
  bool open() { return entered = V_depth_enter() == 0; }
  ~V_Level() {
    if (entered) --V_depth;
  }
};

// interp/output.cc: output translation and the value writer
// With dest, the expansion is written there (cap bytes, terminated); without, to V_out().
// Returns true when the expansion did not fit dest and was cut: a caller that would run the
// text or use it as a path refuses it then. Values cut by "cut:" or to a function's own result
// limit do not count; only a stop at the end of dest does. Without dest, false.
bool V_transline(const char *text, char *dest, int compile, size_t cap = V_LINE);
// Called by a writer that had to stop at out + cap before the end of its text: when that is the
// end of the buffer the running V_transline fills, the expansion counts as cut.
void V_cut_note(const char *out, size_t cap);
// Where the value of one reference of a cut landed in an expansion: offset and length.
struct V_span {
  unsigned short at, len;
};
// V_transline of the text t of the cut P into dest (cap bytes, at most V_LINE) with the compile
// flag set, noting in spans[k] where the value of reference k went. t must hold the text that
// was cut, as V_prepared_if hands it out.
bool V_transline_spans(const char *t, V_parse *P, char *dest, size_t cap, V_span *spans);
const char *HTML_string(int ch);
void V_putchar(int ch);
// The flush rule's flush after a line of output; for standard output it may wait (below).
void V_fflush(FILE *fp);
// Standard output and when its text reaches the system. A flush the rule asks for may leave the
// text in stdio's buffer, owed; it is handed over before the next writer or wait, after 20 ms at
// a line end, or when the buffer is full, so the bytes and their order are those of a flush
// after every line. Every write to the response goes through V_response or V_out(), and the
// header block (runtime/header.cc) is closed before its first byte.
//   V_out_flushed: standard output is flushed here as by a flush after every line (the header
//                  block, the banner): owed while the rule flushes lines, else written at once.
//   V_out_sync:    before a wait (a pause, an SQL statement, a read from a pipe or the standard
//                  input, a signal trap) or a change of the rule: owed text is written.
//   V_out_share:   before another process or stream may write to standard output: the header
//                  block is closed and owed text written.
//   V_out_shared_begin / _end: a stream or process that writes to standard output as well comes
//                  and goes (V_out_share first); while one is there, every flush is done at once.
//   V_out_same_file: whether fp writes to the same file as standard output.
//   V_response:    standard output for a write to the response, the header block closed first.
//   V_out_setup:   once per process, before the first output: gives standard output its buffer.
void V_out_setup();
void V_out_flushed();
void V_out_sync();
void V_out_share();
void V_out_shared_begin();
void V_out_shared_end();
bool V_out_same_file(FILE *fp);
FILE *V_response();
void V_printvalue(const char *name);
char *lowercase(char *s);
char *uppercase(char *s);
// Deliver a finished value (null counts as empty) into out (cap bytes) or to the output.
int transvalue(const char *val, char *out, size_t cap);
// Non-null only while the reference of an output line is evaluated: where a value written to
// the output leaves its flush for the line to do. V_value_settle does a flush left there and
// clears the slot, so that what runs next (a command, a line of its own) flushes as usual; it
// returns the slot for the caller to put back afterwards (null when there was none).
inline FILE **&V_value_flush = V_rq.V_value_flush;
FILE **V_value_settle();

// interp/options.cc: interpreter options and small commands
// <@option> and <@compile> change the compile flag of the running page or block.
int V_option(V_cmd &cmd);
int V_compile(V_cmd &cmd);
int V_html(V_cmd &cmd);
int V_sleep(V_cmd &cmd);
int V_usleep(V_cmd &cmd);
int V_chdir(V_cmd &cmd);
