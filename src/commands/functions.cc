// User functions and signal traps: <@function>, <@call>, <@return>, <@exec>, the signal handler
// and the deferred trap calls, and the nesting guard that every block command and call passes.
//
// A function is a recorded read position in a page record. A call hides the variables named
// like its arguments, binds the values, runs the body through the block runner from that
// position, and puts everything back. There is no scope of its own: the body reads and writes
// the global store.
//
// Signals: the handler only records the signal. V_run_pending_signals, which the page loop and
// the block runners call between lines (where the store, the page records and the flags are
// consistent), calls the page function registered for it.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "velbrin/commands.h"
#include "velbrin/cond.h"
#include "velbrin/functions.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"
#include "velbrin/values.h"


// The characters of a plain function name: letters, digits and "_".
struct char_set {
  bool in[256];
};
static constexpr char_set make_name_chars() {
  char_set t{};
  for (int c = 0; c < 256; c++) t.in[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return t;
}
static constexpr char_set name_char = make_name_chars();

// The common form of a call's or a definition's first argument, a word of name characters up
// to its "(": the word cannot be quoted and holds no blank, so the name is what stands before
// the "(". Its length (the name starts at *start), or 0 for any other text; 0 with the trace
// on, whose heap lines show where the block module's lines were allocated, so that it takes the
// tokenizer as ever.
static size_t plain_name(const char *text, const char **start) {
  if (Trace) return 0;
  const char *s = text;
  while (*s == ' ') ++s;
  const char *e = s;
  while (name_char.in[(unsigned char)*e]) ++e;
  size_t n = (size_t)(e - s);
  if (*e != '(' || n == 0 || n > V_FUN_NAME - 1) return 0;
  *start = s;
  return n;
}

// The first argument of text, cut to V_FUN_NAME - 1 characters and at its first "(".
static void function_name(const char *text, char (&name)[V_FUN_NAME]) {
  const char *s;
  if (size_t n = plain_name(text, &s)) {
    memcpy(name, s, n);
    name[n] = '\0';
    return;
  }
  V_PoolLine word;
  V_arg_string(text, word.line);
  vb_copy(name, word.line);
  if (char *p = strchr(name, '(')) *p = 0;
}

V_FUN *V_find_function(const char *name) {
  if (!v_BUFFERS.ftree.cmp) v_BUFFERS.ftree.cmp = V_avlcmp;
  if (!Trace) return reinterpret_cast<V_FUN *>(V_name_search(v_BUFFERS.ftree.root, name));
  return reinterpret_cast<V_FUN *>(AVL_search(&v_BUFFERS.ftree, const_cast<char *>(name)));
}

// ---------------------------------------------------------------------------------------------
// <@function> name(arg1, arg2, ...)

int V_function(V_cmd &cmd) {
  V_FILE *f = cmd.r;
  const char *buf = cmd.text;
  V_PoolLine piece_buf;
  char *piece = piece_buf.line;
  V_PoolLine word;  // the first word of a piece

  char name[V_FUN_NAME];
  function_name(buf, name);
  V_FUN *fn = V_find_function(name);
  if (!fn) {
    fn = static_cast<V_FUN *>(V_heap_alloc(v_BUFFERS.hp, sizeof(V_FUN)));
    char *copy = fn ? V_heap_strdup(v_BUFFERS.hp, name) : nullptr;
    if (!copy) {
      ERRMSG("### No memory for function: %s \n", name);
      return 0;
    }
    fn->name = copy;
    fn->avl.key = copy;
    AVL_insert(&v_BUFFERS.ftree, &fn->avl);
  }
  fn->file = f;
  fn->offset = f->offset;

  std::vector<std::string> names;
  if (const char *open = strchr(buf, '(')) {
    const char *p = open + 1;
    int n;
    while ((n = V_arg_string_sep(p, piece, ",)")) > 0) {
      p += n;
      // The piece's first blank-delimited word, or the piece itself when it has none.
      names.emplace_back(V_arg_string(piece, word.line) > 0 ? word.line : piece);
      if (Trace) V_trace("V_function: add argname: %s \n", names.back().c_str());
    }
  }
  // A definition that runs again with the same arguments (one inside a loop, say) keeps its
  // list, so repeated definitions do not grow the process heap.
  bool same = true;
  V_var *a = fn->var;
  for (const std::string &s : names) {
    if (!a || !a->value || s != a->value) {
      same = false;
      break;
    }
    a = a->next;
  }
  if (!same || a) {
    V_var *head = nullptr, **tail = &head;
    for (const std::string &s : names) {
      V_var *e = static_cast<V_var *>(V_heap_alloc(v_BUFFERS.hp, sizeof(V_var)));
      char *text = e ? V_heap_strdup(v_BUFFERS.hp, s.c_str()) : nullptr;
      if (!text) {
        ERRMSG("### No memory for function: %s \n", name);
        return 0;
      }
      e->value = text;
      e->next = nullptr;
      *tail = e;
      tail = &e->next;
    }
    fn->var = head;
  }
  V_skip_block(f, 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// <@call> name(value1, value2, ...)

// The argument variable: a new record, or (a name listed twice) the one bound just before.
static void bind_argument(const char *name, const char *value) {
  if (V_USER_get(name)) {
    V_put_value(name, value, 0, 0);
    return;
  }
  V_USER *u = V_USER_new(v_BUFFERS.hp, name, value);
  if (!u) return;
  u->avl.key = u->name;
  AVL_insert(&v_BUFFERS.vtree, &u->avl);
}

// The next value of an argument text, from p into val (peek is scratch); the length taken, 0
// when no value is left. A lone "," after a value only separates; any other word after it cuts
// the value at its last ",".
static int next_value(const char *p, char *val, std::optional<V_PoolLine> &peek) {
  // The common forms, a plain word followed by nothing, by a lone "," or by another plain word,
  // are read here; anything else (a quote or bracket, a backslash at a word's end) takes the
  // tokenizer.
  auto word_end = [](const char *w) {
    while (*w != ' ' && *w) ++w;
    return w;
  };
  const char *s = p;
  while (*s == ' ') ++s;
  if (!*s) {
    val[0] = '\0';
    return 0;
  }
  const char *e = word_end(s), *t = e;
  while (*t == ' ') ++t;
  const char *f = word_end(t);
  if (V_arg_is_word(s, (size_t)(e - s)) && (f == t || V_arg_is_word(t, (size_t)(f - t)))) {
    size_t len = (size_t)(e - s);
    if (f == t + 1 && *t == ',') {
      memcpy(val, s, len);
      val[len] = '\0';
      return (int)(f - p);
    }
    if (f > t) {  // another word: the value ends at its last ","
      size_t k = len;
      while (k > 0 && s[k - 1] != ',') --k;
      if (k > 0) len = k - 1;
    }
    memcpy(val, s, len);
    val[len] = '\0';
    return (int)(e - p);
  }
  int n = V_arg_string(p, val);
  if (n == 0) return 0;
  if (!peek) peek.emplace();
  int m = V_arg_string(p + n, peek->line);
  if (m > 0 && strcmp(peek->line, ",") == 0) return n + m;
  if (m > 0) {
    if (char *comma = strrchr(val, ',')) *comma = 0;
  }
  return n;
}

// The longest argument list whose names are checked to be distinct.
constexpr int kDistinctMax = 16;

// Whether no argument name is listed twice. The pairs are compared only for a short list (a
// long one is taken as having a repeat), so that the check never costs more than the binding.
static bool distinct_names(const V_var *args) {
  int n = 0;
  for (const V_var *a = args; a; a = a->next) {
    if (++n > kDistinctMax) return false;
    for (const V_var *b = a->next; b; b = b->next)
      if (strcmp(a->value, b->value) == 0) return false;
  }
  return true;
}

// What the untraced calls of a function keep between them, in its record's tree node (avl.data,
// which the tree never touches; in the main heap, so it goes with the record): whether the
// argument list it was made for names each argument once, and per argument the variable its
// name found, with the store generation of that lookup.
struct call_memo {
  const V_var *args;
  bool distinct;
  V_USER *u[kDistinctMax];
  uint64_t gen[kDistinctMax];
};

static call_memo *memo_of(V_FUN *fn) {
  auto *m = static_cast<call_memo *>(fn->avl.data);
  if (m && m->args == fn->var) return m;
  if (!m) m = static_cast<call_memo *>(V_heap_alloc(v_BUFFERS.hp, sizeof(call_memo)));
  if (!m) return nullptr;
  *m = call_memo{};
  m->args = fn->var;
  m->distinct = distinct_names(fn->var);
  fn->avl.data = m;
  return m;
}

int V_call_cmd(V_cmd &cmd) {
  char *buf = cmd.text;
  int compile = *cmd.compile;
  V_PoolLine val_buf;
  char *val = val_buf.line;

  // cmd.ret may be the buffer that holds the line: the line is not read again after the
  // expansion.
  char *saved_return = Return;
  Return = cmd.ret;

  char name[V_FUN_NAME];
  function_name(buf, name);
  V_FUN *fn = V_find_function(name);
  if (!fn) {
    ERRMSG("CALL: Unknown function name: %s \n", name);
    Return = saved_return;
    return 0;
  }
  // A redefinition inside the body may move the record's fields; put back what was changed.
  V_FILE *file = fn->file;
  V_var *args = fn->var;
  long saved_offset = file->offset;
  file->offset = fn->offset;

  // A variable named like an argument is hidden for the call. Bound to a value, it is bound in
  // place: its values wait in a holder (kept, in argument order) while the record stays in the
  // store. Without a value, or while the trace shows every record made and freed, or when a
  // name is listed twice (or the list is too long to check), it is taken out of the store
  // (hidden) and a new record is bound.
  call_memo *memo = Trace ? nullptr : memo_of(fn);
  bool in_place = !Trace && (memo ? memo->distinct : distinct_names(args));
  V_USER *hidden = nullptr;
  V_USER *kept = nullptr, **kept_end = &kept;
  // The records bound in place, in argument order: while no variable is added or removed, the
  // values go back to them without a lookup.
  V_USER *bound[kDistinctMax];
  int n_bound = 0;
  if (!in_place) {
    for (V_var *a = args; a; a = a->next) {
      if (V_USER *u = V_USER_extract(a->value)) {
        u->next = hidden;
        hidden = u;
      }
    }
  }

  char *p = nullptr;
  if (char *open = strchr(buf, '(')) {
    p = open + 1;
    if (char *close = strrchr(p, ')')) *close = 0;
    if (Trace) V_trace("V_call: analyse arg_string: %s", p);
  }
  // The token after a value, taken when the tokenizer reads the text (with the trace on, always
  // with an argument text, so the block module's lines are allocated as that shows); given back
  // before the body runs.
  std::optional<V_PoolLine> peek;
  if (p && Trace) peek.emplace();
  int ai = 0;  // the argument's place in the list
  for (V_var *a = args; a; a = a->next, ai++) {
    int n = p ? next_value(p, val, peek) : 0;
    if (n == 0) {
      if (!in_place) {
        if (p && Trace) V_trace("V_call: no more values...");
        break;
      }
      p = nullptr;
      if (V_USER *u = V_USER_extract(a->value)) {
        u->next = hidden;
        hidden = u;
      }
      continue;
    }
    p += n;
    if (Trace) V_trace("V_call: add argument name: %s value: {%s} \n", a->value, val);
    V_USER *u = !in_place ? nullptr
                : memo      ? V_USER_kept(a->value, &memo->u[ai], &memo->gen[ai])
                            : V_USER_get(a->value);
    if (!u) {
      bind_argument(a->value, val);
      continue;
    }
    *kept_end = V_USER_shadow(u, a->value, val);
    kept_end = &(*kept_end)->next;
    bound[n_bound++] = u;
  }
  peek.reset();
  const uint64_t bound_gen = V_store_gen;

  V_FILE *caller = V_rq.page_now;  // a message names the line of the body
  V_rq.page_now = file;
  V_notfound(file, compile, 0);
  V_rq.page_now = caller;

  if (hidden || kept) {
    int k = 0;
    for (V_var *a = args; a; a = a->next) {
      if (kept && kept->name == a->value) {
        V_USER *h = kept;
        kept = h->next;
        V_USER *u = bound[k++];
        V_USER_unshadow(h, V_store_gen == bound_gen ? u : nullptr);
      } else {
        V_USER_del(a->value);
      }
    }
    while (hidden) {
      V_USER *u = hidden;
      hidden = u->next;
      u->next = nullptr;
      AVL_insert(&v_BUFFERS.vtree, &u->avl);
    }
  }
  file->offset = saved_offset;
  Return = saved_return;
  Break = Continue = ContinueBreak = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// <@return> text

int V_return(V_cmd &cmd) {
  const char *buf = cmd.text;
  if (Trace) V_trace("V_return: {%s}", buf);
  if (Return) vb_copy(Return, V_LINE, buf);
  Break = ContinueBreak = Continue = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// <@exec> builtin arguments

// A built-in's name is cut to kBuiltinName - 1 characters.
constexpr size_t kBuiltinName = 40;

int V_exec(V_cmd &cmd) {
  char *buf = cmd.text;
  char name[kBuiltinName];
  int n;
  {
    V_PoolLine word;
    n = V_arg_string(buf, word.line);
    vb_copy(name, word.line);
  }
  V_exec_call(name, buf + n);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Signal traps

static volatile sig_atomic_t (&pending)[V_SIG_MAX + 1] = V_rq.pending;

void V_signal(int sig) {
  if (sig < 1 || sig > V_SIG_MAX) return;
  pending[sig] = 1;
  V_signals_pending = 1;
}

// A fault signal raised by the program itself cannot be deferred: returning would fault again
// at once. Such a signal gets its default action back and is raised again by the fault.
static void trap_entry(int sig, siginfo_t *si, void *) {
  bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
               sig == SIGSYS;
  if (fault && si && si->si_code > 0) {
    signal(sig, SIG_DFL);
    return;
  }
  V_signal(sig);
}

void V_trap_install(int sig, bool on) {
  if (sig < 1 || sig > V_SIG_MAX) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  if (on) {
    sa.sa_sigaction = trap_entry;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
  } else {
    sa.sa_handler = SIG_DFL;
    pending[sig] = 0;
  }
  sigaction(sig, &sa, nullptr);
}


void V_run_signals() {
  // A trap function's own lines do not start the calls again.
  if (V_rq.running_signals) return;
  V_rq.running_signals = true;
  while (V_signals_pending) {
    V_signals_pending = 0;
    for (int s = 1; s <= V_SIG_MAX; ++s) {
      if (!pending[s]) continue;
      pending[s] = 0;
      if (!SignalFUNC[s][0]) continue;
      char text[V_LINE];
      vb_format(text, sizeof text, "<@call> %s( %d ) ", SignalFUNC[s], s);
      if (Trace) V_trace("==> SIGTRAP call: CALL: [%s] ", SignalFUNC[s]);
      if (Debug) V_debug("==> SIGTRAP call: CALL: [%s] ", SignalFUNC[s]);
      // The call clears the block flags when it ends; the interrupted code keeps its own.
      int c = Continue, b = Break, cb = ContinueBreak;
      Continue = Break = ContinueBreak = 0;
      V_call(text, 1, 0, text);
      Continue = c;
      Break = b;
      ContinueBreak = cb;
    }
  }
  V_rq.running_signals = false;
}

