// Tag recognition and command dispatch: line preparation, the command table and the prologue
// that every command goes through.
//
// Every page line that a reader takes goes through V_command. cut_cmd prepares it in place
// (comments removed, control characters made spaces, a tag line moved to the buffer's start
// and joined with its continuation lines); then the keyword of "<@keyword>" is looked up among
// the rows of the command table v_CMD (the command tree, built once from them, serves the
// traced lookup). The row says everything the dispatcher does before the handler acts: the
// trace line, what an ignored line does, whether the command opens a nesting level, how its
// text is expanded and the debug line. A keyword that is unknown, or a line its handler
// declines, goes to the assignment fallback V_let; a flow word (<@end>, <@continue>, <@break>)
// is left to the reader that meets it.
//
// The readers that run block bodies and pages read through V_read_prepared and V_dispatch, the
// two halves of V_fgets followed by V_command; V_read_prepared answers lines it has prepared
// before from the prepared-line cache at the end of this file.
#include <cstdint>
#include <cstring>

#include "velbrin/commands.h"
#include "velbrin/cond.h"
#include "velbrin/db.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"

namespace {

// A tag's keyword is looked up when it has at most this many characters.
constexpr int kKeywordMax = 29;
// Lines that a comment or a continuation pulls in are read in pieces of this many bytes.
constexpr int kPieceLine = 300;

// What a row's command is to the readers: a line command acts on its own line, a block command
// also owns the body up to its <@end>, a flow word is acted on by the reader that meets it.
enum class row_kind : unsigned char { line, block, flow };

// The trace line a command writes on entry (before the ignore flag is looked at), with the
// line, the compile flag and the ignore flag.
enum class trace_form : unsigned char {
  none,     // the handler traces for itself, if at all
  braces,   // "NAME: {line} compile: C  ignore: I "
  braces1,  // "NAME: {line} compile: C ignore: I "
  buff,     // "NAME: buff= line; compile= C ignore: I "
};

// What the prologue expands and the debug line it writes.
enum class expand_form : unsigned char {
  none,   // nothing expanded, no debug line
  line,   // nothing expanded; the debug line shows the line: "line "
  own,    // the text after the tag is expanded; the handler writes its own debug line
  bare,   // expanded; the debug line is "line // expansion"
  blank,  // expanded; the debug line is "line // expansion "
};

enum : unsigned char {
  NESTS = 1,         // runs inside a nesting level of its own
  SEES_IGNORED = 2,  // the handler is called for ignored lines too, without expansion
};

struct cmd_row {
  const char *keyword;
  V_handler run;
  row_kind kind;
  trace_form trace;
  const char *name;    // the name its trace line shows
  expand_form expand;
  unsigned char flags;
  unsigned short cap;  // bytes of the expansion: where a longer one is cut
  unsigned char tag;   // length of "<@keyword>"
};

constexpr size_t length(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

constexpr cmd_row line_cmd(const char *kw, V_handler run, trace_form t, const char *name, expand_form e,
                           unsigned char flags = 0, unsigned short cap = V_LINE) {
  return {kw, run, row_kind::line, t, name, e, flags, cap, (unsigned char)(length(kw) + 3)};
}
constexpr cmd_row block_cmd(const char *kw, V_handler run, trace_form t, const char *name, expand_form e,
                            unsigned char flags = 0) {
  return {kw, run, row_kind::block, t, name, e, flags, V_LINE, (unsigned char)(length(kw) + 3)};
}
constexpr cmd_row flow_word(const char *kw) {
  return {kw, nullptr, row_kind::flow, trace_form::none, nullptr, expand_form::none, 0, 0, (unsigned char)(length(kw) + 3)};
}

using T = trace_form;
using E = expand_form;

// The command table. The order is the order in which the command tree is built, and so the
// shape of the tree whose search the trace shows; a keyword appears once.
constexpr cmd_row v_CMD[] = {
    line_cmd("option", V_option, T::buff, "V_option", E::bare),
    line_cmd("compile", V_compile, T::buff, "V_compile", E::bare),
    line_cmd("html", V_html, T::buff, "V_html", E::bare),
    line_cmd("sqltrap", V_sqltrap, T::buff, "V_sqltrap", E::bare),
    line_cmd("sleep", V_sleep, T::buff, "V_sleep", E::bare),
    line_cmd("usleep", V_usleep, T::buff, "V_usleep", E::bare),
    line_cmd("chdir", V_chdir, T::buff, "V_chdir", E::bare),
    line_cmd("sqlnames", V_sqlnames, T::buff, "V_sqlnames", E::bare),
    line_cmd("quit", V_quit, T::buff, "V_quit", E::line),
    line_cmd("shell", V_shell, T::none, nullptr, E::bare),
    line_cmd("set", V_set, T::braces, "V_set", E::own),
    line_cmd("add", V_add, T::braces, "V_add", E::own),
    line_cmd("include", V_include, T::braces, "V_include", E::line),
    line_cmd("error", V_error, T::braces, "V_error", E::blank),
    line_cmd("unlink", V_unlink, T::braces, "V_unlink", E::blank),
    line_cmd("clear", V_clear, T::braces, "V_clear", E::own),
    line_cmd("cookie", V_cookie, T::braces, "V_cookie", E::blank, 0, V_COOKIE_TEXT),
    line_cmd("fork", V_fork, T::braces, "V_fork", E::blank, 0, V_FORK_TEXT),
    block_cmd("file", V_File, T::braces, "V_file", E::blank),
    block_cmd("xfile", V_xFile, T::braces, "V_xfile", E::blank),
    line_cmd("replace", V_replace, T::braces1, "V_replace", E::own),
    block_cmd("while", V_while, T::braces1, "V_while", E::blank, NESTS),
    block_cmd("if", V_if, T::braces1, "V_if", E::none, SEES_IGNORED),
    line_cmd("elif", V_elif, T::none, nullptr, E::none),
    block_cmd("function", V_function, T::braces1, "V_function", E::blank, NESTS),
    line_cmd("call", V_call_cmd, T::braces1, "V_call", E::blank, NESTS),
    line_cmd("exec", V_exec, T::braces1, "V_exec", E::blank),
    line_cmd("return", V_return, T::braces1, "V_return", E::blank),
    block_cmd("sql", V_sql, T::braces1, "V_sql", E::blank),
    line_cmd("sqlexec", V_sqlexec, T::braces1, "V_sqlexec", E::blank),
    line_cmd("fopen", V_io_fopen, T::braces, "V_io_fopen", E::blank),
    line_cmd("popen", V_io_popen, T::braces, "V_io_popen", E::blank),
    line_cmd("fclose", V_io_fclose, T::braces, "V_io_fclose", E::blank),
    line_cmd("pclose", V_io_pclose, T::braces, "V_io_pclose", E::blank),
    line_cmd("fgets", V_io_fgets, T::braces, "V_io_fgets", E::blank),
    line_cmd("fputs", V_io_fputs, T::braces, "V_io_fputs", E::blank),
    line_cmd("vfputs", V_io_vfputs, T::braces, "V_io_vfputs", E::blank),
    line_cmd("fseek", V_io_fseek, T::braces, "V_io_fseek", E::blank),
    line_cmd("shmat", V_shmat, T::braces, "V_shmat", E::blank),
    line_cmd("shmdt", V_shmdt, T::braces, "V_shmdt", E::blank),
    line_cmd("header", V_header_add, T::braces, "V_header_add", E::blank),
    flow_word("end"),
    flow_word("continue"),
    flow_word("break"),
};
constexpr int N_CMD = (int)(sizeof v_CMD / sizeof v_CMD[0]);

// The dispatch kind of a row: its place in the table, counted from 1 (0 is the fallback).
constexpr int row_of(const char *kw) {
  for (int r = 0; r < N_CMD; r++) {
    const char *a = v_CMD[r].keyword;
    size_t i = 0;
    while (a[i] && a[i] == kw[i]) i++;
    if (!a[i] && !kw[i]) return r;
  }
  return -1;
}
static_assert(row_of("call") >= 0 && v_CMD[row_of("call")].kind == row_kind::line);

void build_ctree() {
  for (int r = 0; r < N_CMD; r++) {
    V_CMD *c = (V_CMD *)V_heap_alloc(v_BUFFERS.hp, (int)sizeof(V_CMD));
    if (!c) return;
    c->avl.key = (void *)v_CMD[r].keyword;
    c->kind = (short)(r + 1);
    AVL_insert(&v_BUFFERS.ctree, &c->avl);
  }
}

}  // namespace

static_assert((int)row_kind::line == V_ROW_LINE && (int)row_kind::block == V_ROW_BLOCK &&
              (int)row_kind::flow == V_ROW_FLOW);

const char *V_command_row(int k, int *kind) {
  if (k < 0 || k >= N_CMD) return nullptr;
  *kind = (int)v_CMD[k].kind;
  return v_CMD[k].keyword;
}

int V_search_command(const char *keyword) {
  if (!v_BUFFERS.ctree.root) build_ctree();
  avl_t *a = AVL_search(&v_BUFFERS.ctree, (void *)keyword);
  return a ? ((V_CMD *)a)->kind : -1;
}

// The rows of v_CMD grouped by keyword length and first letter, built by the compiler: every
// keyword is 2 to 8 lower-case letters, and a keyword matches only a row of its own group.
struct kw_index {
  static constexpr int MAXLEN = 8;
  unsigned char first[MAXLEN + 1][26];  // where the group starts in row
  unsigned char count[MAXLEN + 1][26];  // how many rows it has
  unsigned char row[64];                // v_CMD row numbers, group after group
};
static constexpr kw_index make_kw_index() {
  kw_index x{};
  int n = 0;
  for (int len = 0; len <= kw_index::MAXLEN; len++)
    for (int c = 0; c < 26; c++) {
      x.first[len][c] = (unsigned char)n;
      for (int r = 0; r < N_CMD; r++)
        if (length(v_CMD[r].keyword) == (size_t)len && v_CMD[r].keyword[0] == 'a' + c) x.row[n++] = (unsigned char)r;
      x.count[len][c] = (unsigned char)(n - x.first[len][c]);
    }
  return x;
}
static constexpr kw_index kw_groups = make_kw_index();

// V_search_command for the k characters at kw (no ">" and no terminator among them), straight
// from the line. The command tree holds exactly the rows of v_CMD, so the row whose keyword
// equals the k characters is what the tree search finds; it is looked for in its group alone.
// With the trace on, the keyword goes through V_search_command for the tree's trace line; the
// tree is built only then (the trace is on or off for the whole request).
static int search_keyword(const char *kw, int k) {
  if (Trace) {
    char keyword[kKeywordMax + 1];
    memcpy(keyword, kw, (size_t)k);
    keyword[k] = '\0';
    return V_search_command(keyword);
  }
  unsigned c = (unsigned)(unsigned char)kw[0] - 'a';
  if (k > kw_index::MAXLEN || c >= 26) return -1;
  for (int j = kw_groups.first[k][c], end = j + kw_groups.count[k][c]; j < end; j++) {
    int r = kw_groups.row[j];
    const char *key = v_CMD[r].keyword;
    int i = 1;
    while (i < k && key[i] == kw[i]) ++i;
    if (i == k) return r + 1;
  }
  return -1;
}

static inline void spaces_for_controls(char *s) {
  for (unsigned char *p = (unsigned char *)s; *p; p++)
    if (*p < 32 && *p != '\n') *p = ' ';
}

// The pieces that the comment's loop reads (V_fgets of kPieceLine bytes) up to the first that
// holds "--@>" before any zero byte, looked at where they lie in the page text: false when the
// text ends first; else the read position is after that piece and rest holds what follows the
// close in it.
static bool comment_end(V_FILE *r, char (&rest)[kPieceLine]) {
  while (r->offset < r->size) {
    const char *src = r->text + r->offset;
    long left = r->size - r->offset;
    size_t max = (size_t)(left < kPieceLine - 1 ? left : kPieceLine - 1);
    const char *lf = static_cast<const char *>(memchr(src, '\n', max));
    size_t len = lf ? (size_t)(lf - src) + 1 : max;
    r->offset += (long)len;
    for (const char *d = src, *end = src + len; (d = static_cast<const char *>(memchr(d, '-', (size_t)(end - d))));
         ++d) {
      if (end - d < 4 || d[1] != '-' || d[2] != '@' || d[3] != '>') continue;
      if (memchr(src, '\0', (size_t)(d - src))) break;  // the piece ends at a zero byte before it
      size_t n = (size_t)(end - d - 4);
      memcpy(rest, d + 4, n);
      rest[n] = '\0';
      return true;
    }
  }
  return false;
}

void cut_comment(V_FILE *r, char *buf, int cap) {
  while (char *open = strstr(buf, "<@--")) {
    if (char *close = strstr(open + 4, "--@>")) {
      memmove(open, close + 4, strlen(close + 4) + 1);
      continue;
    }
    // Not closed on this line: the following page lines are comment up to the first "--@>",
    // and the text after it takes the place of the comment start. Lines are read at most
    // kPieceLine - 1 characters at a time and what follows the close is cut to the room left
    // in buf.
    *open = '\0';
    char piece[kPieceLine];
    if (!Trace) {
      if (!comment_end(r, piece)) return;
      vb_copy(open, (size_t)(cap - (open - buf)), piece);
      continue;
    }
    for (;;) {
      if (V_fgets(piece, sizeof piece, r) == 0) return;  // the comment swallows the page
      if (char *close = strstr(piece, "--@>")) {
        vb_copy(open, (size_t)(cap - (open - buf)), close + 4);
        break;
      }
    }
  }
}

// Characters the preparation of a line stops at: control characters (the terminator among
// them) and '<', which may open a comment.
struct stop_table {
  bool stop[256];
};
static constexpr stop_table make_stops() {
  stop_table t{};
  for (int c = 0; c < 32; c++) t.stop[c] = true;
  t.stop[(unsigned char)'<'] = true;
  return t;
}
static constexpr stop_table prep_stop = make_stops();

// A tag line that ends with a backslash (at len) continues on the following page lines.
__attribute__((noinline)) static void join_continuation(V_FILE *r, char *line, size_t len) {
  line[--len] = '\0';
  char piece[kPieceLine];
  for (;;) {
    if (V_fgets(piece, sizeof piece, r) == 0) break;
    cut_comment(r, piece, sizeof piece);
    spaces_for_controls(piece);
    size_t pl = strlen(piece);
    if (len + pl > V_LINE - 1) {
      ERRMSG("cut_cmd: No more memory...");
      break;  // only while another message is shown: the line keeps what it has
    }
    if (pl && piece[pl - 1] == '\n') piece[--pl] = '\0';
    bool more = pl && piece[pl - 1] == '\\';
    if (more) piece[pl - 1] = ' ';
    memcpy(line + len, piece, pl + 1);
    len += pl;
    if (!more) break;
  }
}

// The body of cut_cmd, inlined into the cache's reader.
__attribute__((always_inline)) static inline void cut_line(V_FILE *r, char *line) {
  if (Trace) V_trace("cut_cmd: IN= {%s}", line);
  // One pass over the line makes its control characters spaces and finds its first line feed
  // and its end. Replacing them before the comments are removed gives the same text as after:
  // the comment marks hold no control characters, and lines a comment pulls in are made
  // spaces below. A line with a comment start takes the full path.
  unsigned char *p = (unsigned char *)line;
  unsigned char *lf = nullptr;
  for (;; p++) {
    while (!prep_stop.stop[*p]) p++;
    unsigned char c = *p;
    if (c == '\0') break;
    if (c == '<') {
      if (p[1] == '@' && p[2] == '-' && p[3] == '-') break;
    } else if (c == '\n') {
      if (!lf) lf = p;
    } else {
      *p = ' ';
    }
  }
  if (*p) {
    cut_comment(r, line, V_LINE);
    spaces_for_controls(line);
    lf = nullptr;
  }
  char *s = line;
  while (*s == ' ') s++;
  if (s[0] != '<' || s[1] != '@') return;

  size_t len = lf ? (size_t)((char *)lf - s) : strcspn(s, "\n");
  if (s != line) memmove(line, s, len);
  line[len] = '\0';

  if (len && line[len - 1] == '\\') join_continuation(r, line, len);
  if (Trace) V_trace("cut_cmd: OUT= {%s}", line);
}

int cut_cmd(V_FILE *r, char *line) {
  cut_line(r, line);
  return 0;
}

// The dispatch kind of a prepared line: text, the assignment fallback, or a row of the table.
int V_line_kind(const char *b) {
  if (b[0] != '<' || b[1] != '@') return V_KIND_TEXT;
  // The keyword: at most kKeywordMax characters between "<@" and the first ">".
  int k = 0;
  while (k <= kKeywordMax && b[2 + k] && b[2 + k] != '>') k++;
  if (k <= kKeywordMax && b[2 + k] == '>') {
    int kind = search_keyword(b + 2, k);
    if (kind > 0) return kind;
  }
  return V_KIND_LET;
}

// A command run while a reference writes an output line (a function called by the reference)
// first does the flush that the value written so far owes, and runs with the flush slot clear.
__attribute__((noinline)) static int dispatch_owing(int kind, V_FILE *r, char *b, int *c, int i) {
  FILE **owed = V_value_settle();
  int rc = V_dispatch(kind, r, b, c, i);
  V_value_flush = owed;
  return rc;
}

namespace {

__attribute__((noinline)) void trace_entry(const cmd_row &row, const char *line, int compile, int ignore) {
  switch (row.trace) {
    case T::none: break;
    case T::braces: V_trace("%s: {%s} compile: %d  ignore: %d \n", row.name, line, compile, ignore); break;
    case T::braces1: V_trace("%s: {%s} compile: %d ignore: %d \n", row.name, line, compile, ignore); break;
    case T::buff: V_trace("%s: buff= %s; compile= %d ignore: %d \n", row.name, line, compile, ignore); break;
  }
}

// The expansion of the text after the tag, into a buffer of the block module's pool (the text
// lives while the handler runs, and handlers nest as deep as blocks and calls do), then the
// debug line and the handler.
__attribute__((noinline)) int expand_and_run(const cmd_row &row, V_cmd &cmd) {
  V_PoolLine text;
  cmd.text = text.line;
  cmd.cut = V_transline(cmd.args, cmd.text, *cmd.compile, row.cap);
  if (Debug) {
    if (row.expand == E::bare) V_debug("%s // %s\n", cmd.line, cmd.text);
    else if (row.expand == E::blank) V_debug("%s // %s \n", cmd.line, cmd.text);
  }
  return row.run(cmd);
}

// The prologue from the ignore flag on: an ignored block command passes over its body (a
// handler that sees ignored lines decides itself); then the expansion and the debug line; then
// the handler.
inline int run_handler(const cmd_row &row, V_FILE *r, char *line, int *compile, int ignore, char *ret) {
  if (ignore && !(row.flags & SEES_IGNORED)) {
    V_skip_block(r, *compile);
    return 0;
  }
  V_cmd cmd{r, line, line + row.tag, compile, ignore, nullptr, false, ret};
  if (row.expand >= E::own) return expand_and_run(row, cmd);
  if (row.expand == E::line && Debug) V_debug("%s \n", line);
  return row.run(cmd);
}

__attribute__((noinline)) int run_nested(const cmd_row &row, V_FILE *r, char *line, int *compile, int ignore,
                                         char *ret) {
  V_Level level;
  if (!level.open()) return 0;
  return run_handler(row, r, line, compile, ignore, ret);
}

// The prologue every command goes through, in this order: the trace line; an ignored line
// command is taken; the nesting level of a command that nests; the rest in run_handler.
__attribute__((noinline)) int run_row(const cmd_row &row, V_FILE *r, char *line, int *compile, int ignore,
                                      char *ret) {
  if (Trace) trace_entry(row, line, *compile, ignore);
  if (ignore && !(row.flags & SEES_IGNORED) && row.kind == row_kind::line) return 0;
  if (row.flags & NESTS) return run_nested(row, r, line, compile, ignore, ret);
  return run_handler(row, r, line, compile, ignore, ret);
}

constexpr int CALL = row_of("call");

}  // namespace

int V_call(char *line, int compile, int ignore, char *ret) {
  const cmd_row &row = v_CMD[CALL];
  if (line[0] != '<' || line[1] != '@' || strncmp(line + 2, row.keyword, row.tag - 3) != 0 || line[row.tag - 1] != '>')
    return -1;
  return run_row(row, nullptr, line, &compile, ignore, ret);
}

int V_call_text(const char *args, char *ret) {
  V_Level level;
  if (!level.open()) return 0;
  int compile = 1;
  V_cmd cmd{nullptr, nullptr, args, &compile, 0, nullptr, false, ret};
  return expand_and_run(v_CMD[CALL], cmd);
}

int V_dispatch(int kind, V_FILE *r, char *b, int *c, int i) {
  if (__builtin_expect(V_value_flush != nullptr, 0)) return dispatch_owing(kind, r, b, c, i);
  if (kind < 0) return -1;  // text, or no line at all
  if (kind > 0) {
    const cmd_row &row = v_CMD[kind - 1];
    if (row.kind == row_kind::flow) return -1;  // <@end>, <@continue>, <@break>: the reader acts
    if (run_row(row, r, b, c, i, nullptr) == 0) return 0;
  }
  return V_let(b, *c, i) == 0 ? 0 : -1;
}

int V_command(V_FILE *r, char *b, int *c, int i) {
  cut_cmd(r, b);
  return V_dispatch(V_line_kind(b), r, b, c, i);
}

// ---------------------------------------------------------------------------------------------
// The prepared-line cache.
//
// A page record's text never changes while the record lives (a file that changes on disk is
// loaded into a new record, and records are freed only with the whole store they belong to,
// when V_pages_reset empties this cache too), so reading and preparing the line that
// starts at one position of a text, and deciding how it is dispatched, gives the same result
// on every visit. Loop passes and function calls visit the same lines over and over; the cache
// keeps, per text position, the prepared line, the read position after it (cut_cmd may have
// consumed continuation and comment lines) and its dispatch kind, so that a later visit copies
// the line and skips preparation and keyword lookup. Only what follows from the text is
// cached, nothing that a handler does and no value or flag: besides the line, the cut of the
// text its command expands (V_parse, see V_parse_text: the references' records found in the
// store count only while the store generation stands still), the inline tag of a one-line
// <@if> and the operator of an assignment fallback. A reader's consumer asks for these with
// the line buffer it was given (V_prepared_parse, V_prepared_if, V_prepared_let), and gets
// them only while that buffer still holds the line the slot holds.
//
// The table is direct-mapped over fixed slots in static memory and never grows. A line is
// stored on its second visit, so text that runs once costs a probe and a mark and touches no
// text slot; a prepared line is stored only when it fits a slot. A stored line that has been
// used since it last met a conflicting line keeps its slot once more; otherwise the newcomer
// takes it. A line whose cut has a reference that runs commands keeps its slot for good: those
// commands read lines while the cut is walked, and must not store one over it. With the trace
// on the cache is passed by, because preparing a line writes trace lines that a cached visit
// would not.
namespace {

constexpr int LC_BITS = 11;
constexpr size_t LC_SLOTS = size_t{1} << LC_BITS;
constexpr size_t LC_TEXT = 256;  // room per slot: prepared lines of at most 255 characters

enum : unsigned char { LC_EMPTY, LC_SEEN, LC_STORED, LC_USED };

struct lc_slot {
  const char *pos;     // where the line starts in its record's text
  const V_FILE *rec;   // the record of that text
  int end;             // read position after the line
  short kind;          // dispatch kind of the prepared line
  unsigned char len;   // length of the prepared line
  unsigned char state;
  bool cut;            // lc_cut holds the cut of the text the line's command expands
  bool kept;           // the cut has references that run: no other line takes the slot
  unsigned char cut_at, cut_len;  // where that text starts in the line, and its length
  // <@if>: the offset of the inline tag (0 for none), what it holds (V_if_inline_flow), and
  // whether lc_plan holds the words of its cut condition. The fallback: the operator's offset
  // (-1 for none) and index, and whether a '$' occurs.
  short hint_at;
  unsigned char hint_op;
  bool hint_flag;
};
static_assert(sizeof(lc_slot) == 32);

lc_slot lc_head[LC_SLOTS];
char lc_text[LC_SLOTS][LC_TEXT];
V_parse lc_cut[LC_SLOTS];
// The record of the variable an assignment fallback line names, when the name is literal.
V_ref_node lc_var[LC_SLOTS];
// The words of the condition of an <@if> line whose condition was cut (V_if_plan).
V_cond_plan lc_plan[LC_SLOTS];
// The line buffer and the slot of the line last answered from the cache (V_parsed_text points
// at its cut, when it has one).
const char *lc_line;
size_t lc_handed;

constexpr int IF = row_of("if");

// The part of the prepared line (len characters) that its command expands with V_transline,
// as [*at, *at + *n); false for a line that expands nothing of its own at once. A text line is
// expanded whole; a command whose prologue expands its text after the tag; the condition of an
// <@if>, which ends at its inline tag (at offset inl, 0 for none); an assignment fallback whose
// line holds a '$'.
bool expanded_part(const char *line, size_t len, int kind, size_t inl, size_t *at, size_t *n) {
  if (kind == V_KIND_TEXT) {
    *at = 0;
  } else if (kind == V_KIND_LET) {
    if (!strchr(line, '$')) return false;
    *at = 2;
  } else if (kind == IF + 1) {
    *at = v_CMD[IF].tag;
    if (inl) len = inl;
  } else {
    const cmd_row &row = v_CMD[kind - 1];
    if (row.kind == row_kind::flow || row.expand < E::own) return false;
    *at = row.tag;
  }
  if (*at > len) return false;
  *n = len - *at;
  return true;
}

inline size_t lc_index(const char *pos) {
  return (size_t)(((uint64_t)(uintptr_t)pos * 0x9E3779B97F4A7C15ull) >> (64 - LC_BITS));
}

// The uncached read: as V_fgets with V_LINE bytes followed by cut_cmd.
__attribute__((noinline)) int prepare(V_FILE *r, char *line) {
  if ((Trace ? V_fgets(line, V_LINE, r) : V_fgets_untraced(line, V_LINE, r)) == 0) return V_KIND_EOF;
  cut_line(r, line);
  return V_line_kind(line);
}


// The second visit of a line: prepare it and store it in slot h.
__attribute__((noinline)) int prepare_and_store(V_FILE *r, char *line, size_t h) {
  const char *pos = r->text + r->offset;
  int kind = prepare(r, line);
  size_t len = strnlen(line, LC_TEXT);
  if (len < LC_TEXT && r->offset <= 0x7fffffffL) {
    memcpy(lc_text[h], line, len + 1);
    lc_slot s{pos, r, (int)r->offset, (short)kind, (unsigned char)len, LC_STORED, false, false, 0, 0, 0, 0, false};
    if (kind == IF + 1) {
      size_t tag = v_CMD[IF].tag;
      const char *inl = line[tag] ? strstr(line + tag + 1, "<@") : nullptr;
      s.hint_at = (short)(inl ? inl - line : 0);
      s.hint_op = (unsigned char)(inl ? V_if_inline_flow(inl) : 0);
    } else if (kind == V_KIND_LET) {
      int op = 0;
      s.hint_at = (short)V_let_op(line, &op);
      s.hint_op = (unsigned char)op;
      s.hint_flag = strchr(line, '$') != nullptr;
      lc_var[h] = V_ref_node{};
    }
    size_t at, n, inl = kind == IF + 1 ? (size_t)s.hint_at : 0;
    if (kind != V_KIND_EOF && expanded_part(line, len, kind, inl, &at, &n)) {
      char part[LC_TEXT];
      memcpy(part, line + at, n);
      part[n] = '\0';
      s.cut = V_parse_text(part, n, &lc_cut[h]);
      s.kept = s.cut && lc_cut[h].runs;
      s.cut_at = (unsigned char)at;
      s.cut_len = (unsigned char)n;
      // A condition with a reference that runs is expanded by the walk, which runs it in order.
      if (kind == IF + 1) s.hint_flag = s.cut && !lc_cut[h].runs && V_if_plan(part, &lc_cut[h], &lc_plan[h]);
    }
    lc_head[h] = s;
  }
  return kind;
}

// Whether the n bytes at a and b are equal: word by word, the last word overlapping the one
// before it. For the short texts of page lines this costs less than a call of memcmp. A text
// of fewer than 8 bytes is compared in one word, of which only its bytes count: both a and b
// must then have 8 bytes of room.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
inline bool same_bytes(const char *a, const char *b, size_t n) {
  uint64_t x, y;
  if (n < 8) {
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    return ((x ^ y) & ((uint64_t{1} << (8 * n)) - 1)) == 0;  // little-endian: the first n bytes
  }
  for (size_t k = 0; k + 8 < n; k += 8) {
    memcpy(&x, a + k, 8);
    memcpy(&y, b + k, 8);
    if (x != y) return false;
  }
  memcpy(&x, a + n - 8, 8);
  memcpy(&y, b + n - 8, 8);
  return x == y;
}

}  // namespace

void V_prepared_reset() { memset(lc_head, 0, sizeof lc_head); }
const char *V_parsed_text;

const V_parse *V_prepared_parse(const char *text) {
  V_parsed_text = nullptr;
  // The slot may have taken another line since; the comparison finds that out (a line of the
  // same text has the same cut).
  // text lies in a line buffer of V_LINE bytes; the slot's row has room up to LC_TEXT.
  const lc_slot &s = lc_head[lc_handed];
  if (!s.cut || text[s.cut_len] != '\0' || (size_t)s.cut_at + 8 > LC_TEXT ||
      !same_bytes(text, lc_text[lc_handed] + s.cut_at, s.cut_len))
    return nullptr;
  return &lc_cut[lc_handed];
}

namespace {

// The slot of line, when line is the buffer of the line last answered from the cache, still
// holds it, and the slot's line is of the given kind; else null.
const lc_slot *answered(const char *line, int kind) {
  if (line != lc_line) return nullptr;
  // The line was copied out of the slot in whole 16-byte blocks (V_read_prepared), so while it
  // is unchanged those blocks are equal, bytes after its terminator included; a buffer that
  // holds the same line otherwise filled does not count.
  const lc_slot &s = lc_head[lc_handed];
  if (s.kind != kind) return nullptr;
  const char *from = lc_text[lc_handed];
  for (size_t k = 0; k <= s.len; k += 16)
    if (memcmp(line + k, from + k, 16) != 0) return nullptr;
  return &s;
}

}  // namespace

bool V_prepared_if(const char *line, size_t *at, int *flow, V_parse **cut, const V_cond_plan **plan) {
  const lc_slot *s = answered(line, IF + 1);
  if (!s) return false;
  *at = (size_t)s->hint_at;
  *flow = s->hint_op;
  // The line holds the slot's text, so the condition in it is the text that was cut.
  if (s->hint_flag) {
    *cut = &lc_cut[lc_handed];
    *plan = &lc_plan[lc_handed];
    V_parsed_text = nullptr;
  }
  return true;
}

bool V_prepared_let(const char *line, int *op, long *at, bool *dollar, V_ref_node **kept) {
  const lc_slot *s = answered(line, V_KIND_LET);
  if (!s) return false;
  *at = s->hint_at;
  *op = s->hint_op;
  *dollar = s->hint_flag;
  *kept = s->hint_flag ? nullptr : &lc_var[lc_handed];
  return true;
}

int V_read_prepared(V_FILE *r, char *line) {
  V_parsed_text = nullptr;
  lc_line = nullptr;
  long off = r->offset;
  if (Trace || off >= r->size) return prepare(r, line);
  const char *pos = r->text + off;
  size_t h = lc_index(pos);
  lc_slot &s = lc_head[h];
  if (s.pos != pos || s.rec != r) {
    // First visit, or the slot holds another line.
    if (s.kept) return prepare(r, line);
    if (s.state == LC_USED) {
      s.state = LC_STORED;
    } else {
      s.pos = pos;
      s.rec = r;
      s.state = LC_SEEN;
    }
    return prepare(r, line);
  }
  if (s.state == LC_SEEN) return prepare_and_store(r, line, h);
  s.state = LC_USED;
  // Whole 16-byte blocks: both the slot and the line buffer have room for them, and what
  // follows the terminator is no part of the line.
  const char *from = lc_text[h];
  for (size_t k = 0; k <= s.len; k += 16) memcpy(line + k, from + k, 16);
  r->offset = s.end;
  lc_line = line;
  lc_handed = h;
  if (s.cut) V_parsed_text = line + s.cut_at;
  return s.kind;
}

