// Tag recognition and command dispatch: line preparation, the keyword table and the handlers.
//
// Every page line that a reader takes goes through V_command. cut_cmd prepares it in place
// (comments removed, control characters made spaces, a tag line moved to the buffer's start
// and joined with its continuation lines); then the keyword of "<@keyword>" is looked up among
// the rows of v_CMD (the command tree, built once from them, serves the traced lookup), and the
// handler of its code is called. A keyword that is unknown, or a line its handler declines,
// goes to the assignment fallback V_let.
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

struct cmd_t {
  const char *cmd;
  int code;
};

static constexpr cmd_t v_CMD[] = {
    {"option", 1},    {"compile", 2},   {"html", 3},      {"sqltrap", 4},   {"sleep", 5},
    {"usleep", 6},    {"chdir", 7},     {"sqlnames", 8},  {"quit", 9},      {"shell", 10},
    {"set", 11},      {"add", 12},      {"include", 13},  {"error", 14},    {"unlink", 15},
    {"clear", 16},    {"cookie", 17},   {"fork", 18},     {"file", 19},     {"xfile", 20},
    {"replace", 21},  {"while", 22},    {"if", 23},       {"elif", 24},     {"function", 25},
    {"call", 26},     {"exec", 27},     {"return", 28},   {"sql", 29},      {"sqlexec", 30},
    {"fopen", 31},    {"popen", 32},    {"fclose", 33},   {"pclose", 34},   {"fgets", 35},
    {"fputs", 36},    {"vfputs", 41},   {"fseek", 37},    {"shmat", 38},    {"shmdt", 39},
    {"end", 40},      {"continue", 40}, {"break", 40},    {nullptr, 0},
};

static int ctree_built;

static void build_ctree() {
  ctree_built = 1;
  for (const cmd_t *row = v_CMD; row->code != 0; row++) {
    V_CMD *c = (V_CMD *)V_heap_alloc(v_BUFFERS.hp, (int)sizeof(V_CMD));
    if (!c) return;
    c->avl.key = (void *)row->cmd;
    c->code = (short)row->code;
    AVL_insert(&v_BUFFERS.ctree, &c->avl);
  }
}

int V_search_command(const char *keyword) {
  if (!ctree_built) build_ctree();
  avl_t *a = AVL_search(&v_BUFFERS.ctree, (void *)keyword);
  if (!a) return -1;
  int code = ((V_CMD *)a)->code;
  return code > 41 ? -1 : code;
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
      for (int r = 0; v_CMD[r].cmd; r++) {
        int l = 0;
        while (v_CMD[r].cmd[l]) l++;
        if (l == len && v_CMD[r].cmd[0] == 'a' + c) x.row[n++] = (unsigned char)r;
      }
      x.count[len][c] = (unsigned char)(n - x.first[len][c]);
    }
  return x;
}
static constexpr kw_index kw_groups = make_kw_index();

// V_search_command for the k characters at kw (no ">" and no terminator among them), straight
// from the line. The command tree holds exactly the rows of v_CMD, so the row whose keyword
// equals the k characters is what the tree search finds; it is looked for in its group alone.
// With the trace on, the keyword goes through V_search_command for the tree's trace line.
static int search_keyword(const char *kw, int k) {
  if (Trace) {
    char keyword[32];
    memcpy(keyword, kw, (size_t)k);
    keyword[k] = '\0';
    return V_search_command(keyword);
  }
  if (!ctree_built) build_ctree();
  unsigned c = (unsigned)(unsigned char)kw[0] - 'a';
  if (k > kw_index::MAXLEN || c >= 26) return -1;
  for (int j = kw_groups.first[k][c], end = j + kw_groups.count[k][c]; j < end; j++) {
    const cmd_t &row = v_CMD[kw_groups.row[j]];
    int i = 1;
    while (i < k && row.cmd[i] == kw[i]) ++i;
    if (i == k) return row.code > 41 ? -1 : row.code;
  }
  return -1;
}

static inline void spaces_for_controls(char *s) {
  for (unsigned char *p = (unsigned char *)s; *p; p++)
    if (*p < 32 && *p != '\n') *p = ' ';
}

void cut_comment(V_FILE *r, char *buf, int cap) {
  while (char *open = strstr(buf, "<@--")) {
    if (char *close = strstr(open + 4, "--@>")) {
      memmove(open, close + 4, strlen(close + 4) + 1);
      continue;
    }
    // Not closed on this line: the following page lines are comment up to the first "--@>",
    // and the text after it takes the place of the comment start. Lines are read at most 299
    // characters at a time and what follows the close is cut to the room left in buf.
    *open = '\0';
    char piece[300];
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
  char piece[300];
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

__attribute__((always_inline)) static inline int call_handler(int code, V_FILE *r, char *b, int *c, int i) {
  switch (code) {
    case 1: return V_option(b, c, i);
    case 2: return V_compile(b, c, i);
    case 3: return V_html(b, *c, i);
    case 4: return V_sqltrap(b, *c, i);
    case 5: return V_sleep(b, *c, i);
    case 6: return V_usleep(b, *c, i);
    case 7: return V_chdir(b, *c, i);
    case 8: return V_sqlnames(b, *c, i);
    case 9: return V_quit(b, *c, i);
    case 10: return V_shell(b, *c, i);
    case 11: return V_set(b, *c, i);
    case 12: return V_add(b, *c, i);
    case 13: return V_include(b, *c, i);
    case 14: return V_error(b, *c, i);
    case 15: return V_unlink(b, *c, i);
    case 16: return V_clear(b, *c, i);
    case 17: return V_cookie(b, *c, i);
    case 18: return V_fork(b, *c, i);
    case 19: return V_File(r, b, *c, i);
    case 20: return V_xFile(r, b, *c, i);
    case 21: return V_replace(b, *c, i);
    case 22: return V_while(r, b, *c, i);
    case 23:
    case 24: return V_if(r, b, *c, i);
    case 25: return V_function(r, b, *c, i);
    case 26: return V_call(b, *c, i, nullptr);
    case 27: return V_exec(b, *c, i);
    case 28: return V_return(b, *c, i);
    case 29: return V_sql(r, b, *c, i);
    case 30: return V_sqlexec(b, *c, i);
    case 31: return V_io_fopen(b, *c, i);
    case 32: return V_io_popen(b, *c, i);
    case 33: return V_io_fclose(b, *c, i);
    case 34: return V_io_pclose(b, *c, i);
    case 35: return V_io_fgets(b, *c, i);
    case 36: return V_io_fputs(b, *c, i);
    case 37: return V_io_fseek(b, *c, i);
    case 38: return V_shmat(b, *c, i);
    case 39: return V_shmdt(b, *c, i);
    case 41: return V_io_vfputs(b, *c, i);
    default: return -1;
  }
}

// The dispatch kind of a prepared line: text, the assignment fallback, or a command code.
static int line_kind(const char *b) {
  if (b[0] != '<' || b[1] != '@') return V_KIND_TEXT;
  // The keyword: at most 29 characters between "<@" and the first ">".
  int k = 0;
  while (k < 30 && b[2 + k] && b[2 + k] != '>') k++;
  if (k < 30 && b[2 + k] == '>') {
    int code = search_keyword(b + 2, k);
    if (code > 0) return code;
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

int V_dispatch(int kind, V_FILE *r, char *b, int *c, int i) {
  if (__builtin_expect(V_value_flush != nullptr, 0)) return dispatch_owing(kind, r, b, c, i);
  if (kind < 0) return -1;             // text, or no line at all
  if (kind == 40) return -1;           // <@end>, <@continue>, <@break>: the reader acts on them
  if (kind > 0 && call_handler(kind, r, b, c, i) == 0) return 0;
  return V_let(b, *c, i) == 0 ? 0 : -1;
}

int V_command(V_FILE *r, char *b, int *c, int i) {
  cut_cmd(r, b);
  return V_dispatch(line_kind(b), r, b, c, i);
}

// ---------------------------------------------------------------------------------------------
// The prepared-line cache.
//
// A page record's text never changes while the process lives (a file that changes on disk is
// loaded into a new record, and no record is freed), so reading and preparing the line that
// starts at one position of a text, and deciding how it is dispatched, gives the same result
// on every visit. Loop passes and function calls visit the same lines over and over; the cache
// keeps, per text position, the prepared line, the read position after it (cut_cmd may have
// consumed continuation and comment lines) and its dispatch kind, so that a later visit copies
// the line and skips preparation and keyword lookup. Only the text is cached: nothing that a
// handler does, nor anything that depends on variables or flags.
//
// The table is direct-mapped over fixed slots in static memory and never grows. A line is
// stored on its second visit, so text that runs once costs a probe and a mark and touches no
// text slot; a prepared line is stored only when it fits a slot. A stored line that has been
// used since it last met a conflicting line keeps its slot once more; otherwise the newcomer
// takes it. With the trace on the cache is passed by, because preparing a line writes trace
// lines that a cached visit would not.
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
};

lc_slot lc_head[LC_SLOTS];
char lc_text[LC_SLOTS][LC_TEXT];

inline size_t lc_index(const char *pos) {
  return (size_t)(((uint64_t)(uintptr_t)pos * 0x9E3779B97F4A7C15ull) >> (64 - LC_BITS));
}

// The uncached read: as V_fgets with V_LINE bytes followed by cut_cmd.
__attribute__((noinline)) int prepare(V_FILE *r, char *line) {
  if ((Trace ? V_fgets(line, V_LINE, r) : V_fgets_untraced(line, V_LINE, r)) == 0) return V_KIND_EOF;
  cut_line(r, line);
  return line_kind(line);
}


// The second visit of a line: prepare it and store it in slot h.
__attribute__((noinline)) int prepare_and_store(V_FILE *r, char *line, size_t h) {
  const char *pos = r->text + r->offset;
  int kind = prepare(r, line);
  size_t len = strnlen(line, LC_TEXT);
  if (len < LC_TEXT && r->offset <= 0x7fffffffL) {
    memcpy(lc_text[h], line, len + 1);
    lc_head[h] = lc_slot{pos, r, (int)r->offset, (short)kind, (unsigned char)len, LC_STORED};
  }
  return kind;
}

}  // namespace

int V_read_prepared(V_FILE *r, char *line) {
  long off = r->offset;
  if (Trace || off >= r->size) return prepare(r, line);
  const char *pos = r->text + off;
  size_t h = lc_index(pos);
  lc_slot &s = lc_head[h];
  if (s.pos != pos || s.rec != r) {
    // First visit, or the slot holds another line.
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
  return s.kind;
}

