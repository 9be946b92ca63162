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
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velbrin/commands.h"
#include "velbrin/cond.h"
#include "velbrin/functions.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/values.h"

char *Return;
char SignalFUNC[32][32];

// ---------------------------------------------------------------------------------------------
// Nesting guard

int V_depth;

// Frames are allocated on first use of a level and kept until exit; a level reuses its frame.
// The extra levels are those an error page may open after a depth error (see below).
static char *frames[V_DEPTH_MAX + 202];
static int depth_limit = V_DEPTH_MAX;

// The stack check: how far below the first level's frame the levels may reach. The reserve
// left under the budget is for the innermost handler's own work and for an error page that a
// depth error runs from the deepest point.
static uintptr_t stack_base;
static uintptr_t stack_budget;
constexpr uintptr_t kStackReserve = 1u << 20;

static void stack_init(uintptr_t here) {
  uintptr_t limit = 8u << 20;
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0) {
    if (rl.rlim_cur == RLIM_INFINITY) limit = 64u << 20;
    else limit = (uintptr_t)rl.rlim_cur;
  }
  stack_base = here;
  // What lies above the first level (main, the page loop, includes) is well under 256 KiB.
  uintptr_t above = 256u << 10;
  stack_budget = limit > above + 2 * kStackReserve ? limit - above - kStackReserve : limit / 4;
}

int V_depth_enter() {
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  if (!stack_base) stack_init(here);
  uintptr_t used = stack_base > here ? stack_base - here : 0;
  if (V_depth < depth_limit && used < stack_budget) {
    ++V_depth;
    return 0;
  }
  // Too deep. The message may run the error page from right here: give it room of its own
  // (more levels, and the stack reserve), then report. ERRMSG returns only when a message is
  // already being shown, and then nothing ran.
  int saved_limit = depth_limit;
  uintptr_t saved_budget = stack_budget;
  if (depth_limit == V_DEPTH_MAX) {
    depth_limit = V_depth + 200;
    if (depth_limit > V_DEPTH_MAX + 200) depth_limit = V_DEPTH_MAX + 200;
    stack_budget += kStackReserve - (128u << 10);
  }
  ERRMSG("### Nesting too deep: blocks and function calls beyond level %d \n", V_depth);
  depth_limit = saved_limit;
  stack_budget = saved_budget;
  return -1;
}

char *V_depth_frame() {
  char *&f = frames[V_depth];
  if (!f) {
    f = static_cast<char *>(malloc(2 * V_LINE));
    if (!f) {
      ERRMSG("### No memory for a block of level %d \n", V_depth);
      V_exit(-2);
    }
  }
  f[0] = 0;
  f[V_LINE] = 0;
  return f;
}

int V_skip_block(V_FILE *r, int compile, char *line) {
  // The trace shows a pass as the block runner's own run with the ignore flag set.
  if (Trace)
    V_trace("V_notfound: compile: %d ignore: %d ## Continue: %d  Break: %d \n", compile, 1, Continue, Break);
  for (;;) {
    V_run_pending_signals();
    int kind = V_read_prepared(r, line);
    if (kind == V_KIND_EOF) return 0;
    if (V_dispatch(kind, r, line, &compile, 1) == 0) continue;
    if (strncmp(line, "<@end>", 6) == 0) return 1;
    if (!Trace) continue;
    if (strncmp(line, "<@continue>", 11) == 0) V_trace("V_notfound: [continue] ==> %d \n", Continue);
    else if (strncmp(line, "<@break>", 8) == 0) V_trace("V_notfound: [break] ==> Continue= %d \n", Continue);
  }
}

// Leaves the guard on every path out of a handler.
namespace {
struct DepthGuard {
  ~DepthGuard() { V_depth_leave(); }
};
}  // namespace

// Scratch buffers for tokens that are used before anything can re-enter the interpreter.
static char scratch[V_LINE];

// The first argument of text, cut to 59 characters and at its first "(".
static void function_name(const char *text, char (&name)[60]) {
  V_arg_string(text, scratch);
  vb_copy(name, scratch);
  if (char *p = strchr(name, '(')) *p = 0;
}

V_FUN *V_find_function(const char *name) {
  if (!v_BUFFERS.ftree.cmp) v_BUFFERS.ftree.cmp = V_avlcmp;
  return reinterpret_cast<V_FUN *>(AVL_search(&v_BUFFERS.ftree, const_cast<char *>(name)));
}

// ---------------------------------------------------------------------------------------------
// <@function> name(arg1, arg2, ...)

int V_function(V_FILE *f, char *line, int compile, int ignore) {
  if (strncmp(line, "<@function>", 11) != 0) return -1;
  if (Trace) V_trace("V_function: {%s} compile: %d ignore: %d \n", line, compile, ignore);
  if (V_depth_enter() != 0) return 0;
  DepthGuard guard;
  char *buf = V_depth_frame();
  char *piece = buf + V_LINE;
  if (ignore) {
    V_skip_block(f, compile, buf);
    return 0;
  }
  V_transline(line + 11, buf, compile);
  if (Debug) V_debug("%s // %s \n", line, buf);

  char name[60];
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
      names.emplace_back(V_arg_string(piece, scratch) > 0 ? scratch : piece);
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
  V_skip_block(f, 0, buf);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// <@call> name(value1, value2, ...)

static char peek[V_LINE];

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

int V_call(char *line, int compile, int ignore, char *ret) {
  if (strncmp(line, "<@call>", 7) != 0) return -1;
  if (Trace) V_trace("V_call: {%s} compile: %d ignore: %d \n", line, compile, ignore);
  if (ignore) return 0;
  if (V_depth_enter() != 0) return 0;
  DepthGuard guard;
  char *buf = V_depth_frame();
  char *val = buf + V_LINE;

  char *saved_return = Return;
  Return = ret;
  // line and ret may be one buffer: the line is not read again after this.
  V_transline(line + 7, buf, compile);
  if (Debug) V_debug("%s // %s \n", line, buf);

  char name[60];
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

  V_USER *hidden = nullptr;
  for (V_var *a = args; a; a = a->next) {
    if (V_USER *u = V_USER_extract(a->value)) {
      u->next = hidden;
      hidden = u;
    }
  }

  if (char *open = strchr(buf, '(')) {
    char *p = open + 1;
    if (char *close = strrchr(p, ')')) *close = 0;
    if (Trace) V_trace("V_call: analyse arg_string: %s", p);
    for (V_var *a = args; a; a = a->next) {
      int n = V_arg_string(p, val);
      if (n == 0) {
        if (Trace) V_trace("V_call: no more values...");
        break;
      }
      p += n;
      int m = V_arg_string(p, peek);
      if (m > 0 && strcmp(peek, ",") == 0) {
        p += m;  // a lone "," only separates
      } else if (m > 0) {
        if (char *comma = strrchr(val, ',')) *comma = 0;
      }
      if (Trace) V_trace("V_call: add argument name: %s value: {%s} \n", a->value, val);
      bind_argument(a->value, val);
    }
  }

  V_notfound(file, compile, 0);

  if (hidden) {
    for (V_var *a = args; a; a = a->next) V_USER_del(a->value);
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

int V_return(char *line, int compile, int ignore) {
  if (strncmp(line, "<@return>", 9) != 0) return -1;
  if (Trace) V_trace("V_return: {%s} compile: %d ignore: %d \n", line, compile, ignore);
  if (ignore) return 0;
  char buf[V_LINE];
  V_transline(line + 9, buf, compile);
  if (Debug) V_debug("%s // %s \n", line, buf);
  if (Trace) V_trace("V_return: {%s}", buf);
  if (Return) vb_copy(Return, V_LINE, buf);
  Break = ContinueBreak = Continue = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// <@exec> builtin arguments

int V_exec(char *line, int compile, int ignore) {
  if (strncmp(line, "<@exec>", 7) != 0) return -1;
  if (Trace) V_trace("V_exec: {%s} compile: %d ignore: %d \n", line, compile, ignore);
  if (ignore) return 0;
  char buf[V_LINE];
  V_transline(line + 7, buf, compile);
  if (Debug) V_debug("%s // %s \n", line, buf);
  int n = V_arg_string(buf, scratch);
  char name[40];
  vb_copy(name, scratch);
  V_exec_call(name, buf + n);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Signal traps

static volatile sig_atomic_t pending[32];
static volatile sig_atomic_t any_pending;

void V_signal(int sig) {
  if (sig < 1 || sig > 31) return;
  pending[sig] = 1;
  any_pending = 1;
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
  if (sig < 1 || sig > 31) return;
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

void V_run_pending_signals() {
  static bool running;
  if (!any_pending || running) return;
  running = true;
  while (any_pending) {
    any_pending = 0;
    for (int s = 1; s < 32; ++s) {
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
  running = false;
}
