// Tag recognition and command dispatch: line preparation, the keyword table and the handlers.
//
// Every page line that a reader takes goes through V_command. cut_cmd prepares it in place
// (comments removed, control characters made spaces, a tag line moved to the buffer's start
// and joined with its continuation lines); then the keyword of "<@keyword>" is looked up in
// the command tree, built once from v_CMD, and the handler of its code is called. A keyword
// that is unknown, or a line its handler declines, goes to the assignment fallback V_let.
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

static const cmd_t v_CMD[] = {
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

// V_search_command for the k characters at kw (no ">" among them), straight from the line:
// the tree is walked with the byte-wise comparison inline, in strcmp's order, so it finds what
// AVL_search finds. With the trace on, the keyword goes through V_search_command for the
// tree's trace line.
static int search_keyword(const char *kw, int k) {
  if (Trace) {
    char keyword[32];
    memcpy(keyword, kw, (size_t)k);
    keyword[k] = '\0';
    return V_search_command(keyword);
  }
  if (!ctree_built) build_ctree();
  if (k == 0) return -1;  // every keyword sorts after the empty one
  const auto *key = reinterpret_cast<const unsigned char *>(kw);
  const unsigned char k0 = key[0];
  for (avl_t *n = v_BUFFERS.ctree.root; n;) {
    const auto *t = static_cast<const unsigned char *>(n->key);
    if (t[0] != k0) {
      n = t[0] > k0 ? n->left : n->right;
      continue;
    }
    int i = 1;
    while (i < k && t[i] == key[i]) ++i;
    // Past the keyword's end the probe has its terminator, which sorts before every byte.
    int c = i < k ? (int)t[i] - (int)key[i] : (int)t[i];
    if (c == 0) {
      int code = ((V_CMD *)n)->code;
      return code > 41 ? -1 : code;
    }
    n = c > 0 ? n->left : n->right;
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

int cut_cmd(V_FILE *r, char *line) {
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
  if (s[0] != '<' || s[1] != '@') return 0;

  size_t len = lf ? (size_t)((char *)lf - s) : strcspn(s, "\n");
  if (s != line) memmove(line, s, len);
  line[len] = '\0';

  if (len && line[len - 1] == '\\') join_continuation(r, line, len);
  if (Trace) V_trace("cut_cmd: OUT= {%s}", line);
  return 0;
}

static int call_handler(int code, V_FILE *r, char *b, int *c, int i) {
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

int V_command(V_FILE *r, char *b, int *c, int i) {
  cut_cmd(r, b);
  if (b[0] != '<' || b[1] != '@') return -1;

  // The keyword: at most 29 characters between "<@" and the first ">".
  int k = 0;
  while (k < 30 && b[2 + k] && b[2 + k] != '>') k++;
  if (k < 30 && b[2 + k] == '>') {
    int code = search_keyword(b + 2, k);
    if (code == 40) return -1;  // <@end>, <@continue>, <@break>: the reader acts on them
    if (code > 0 && call_handler(code, r, b, c, i) == 0) return 0;
  }
  return V_let(b, *c, i) == 0 ? 0 : -1;
}
