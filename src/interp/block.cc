// The block machinery: the block runner, which runs a block body or passes over it up to its
// own <@end>; the per-level buffer pool; the nesting guard.
//
// Nesting is not counted by the runner: a block command that meets a line while ignoring
// consumes its own body, so the first <@end> at this level ends the block. <@continue> and
// <@break> are carried out here by setting the flags that travel outwards; V_notfound never
// clears a flag.
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"

// ---------------------------------------------------------------------------------------------
// The buffer pool

V_pool_state V_pool;

namespace {

[[noreturn]] void no_memory() {
  ERRMSG("### No memory for a block of level %d \n", V_pool.top);
  V_exit(-2);
}

}  // namespace

char *V_pool_grow() {
  if (V_pool.top == V_pool.size) {
    int grown = V_pool.size ? 2 * V_pool.size : 16;
    char **p = static_cast<char **>(realloc(V_pool.buf, sizeof(char *) * (size_t)grown));
    if (!p) no_memory();
    for (int k = V_pool.size; k < grown; k++) p[k] = nullptr;
    V_pool.buf = p;
    V_pool.size = grown;
  }
  char *&line = V_pool.buf[V_pool.top];
  if (!line) {
    line = static_cast<char *>(malloc(V_LINE));
    if (!line) no_memory();
  }
  ++V_pool.top;
  return line;
}

// ---------------------------------------------------------------------------------------------
// The nesting guard

namespace {

int depth_limit = V_DEPTH_MAX;

// The stack check: how far below the first level's frame the levels may reach. The reserve
// left under the budget is for the innermost handler's own work and for an error page that a
// depth error runs from the deepest point.
uintptr_t stack_base;
uintptr_t stack_budget;
constexpr uintptr_t kStackReserve = 1u << 20;
// What lies above the first level (main, the page loop, includes) is well under this.
constexpr uintptr_t kStackAbove = 256u << 10;
// The levels and the stack an error page may use after a depth error.
constexpr int kErrorPageLevels = 200;
constexpr uintptr_t kErrorPageStack = kStackReserve - (128u << 10);

__attribute__((noinline)) void stack_init(uintptr_t here) {
  uintptr_t limit = 8u << 20;
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0) {
    if (rl.rlim_cur == RLIM_INFINITY) limit = 64u << 20;
    else limit = (uintptr_t)rl.rlim_cur;
  }
  stack_base = here;
  stack_budget = limit > kStackAbove + 2 * kStackReserve ? limit - kStackAbove - kStackReserve : limit / 4;
}

}  // namespace

namespace {

// Too deep. The message may run the error page from right here: give it room of its own (more
// levels, and the stack reserve), then report. ERRMSG returns only when a message is already
// being shown, and then nothing ran. The room is taken back on every way out, the end of the
// request included, so that it never outlasts the message.
__attribute__((noinline, cold)) int too_deep() {
  struct restore {
    int limit;
    uintptr_t budget;
    ~restore() {
      depth_limit = limit;
      stack_budget = budget;
    }
  } saved{depth_limit, stack_budget};
  if (depth_limit == V_DEPTH_MAX) {
    depth_limit = V_depth + kErrorPageLevels;
    if (depth_limit > V_DEPTH_MAX + kErrorPageLevels) depth_limit = V_DEPTH_MAX + kErrorPageLevels;
    stack_budget += kErrorPageStack;
  }
  ERRMSG("### Nesting too deep: blocks and function calls beyond level %d \n", V_depth);
  return -1;
}

}  // namespace

int V_depth_enter() {
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  if (__builtin_expect(!stack_base, 0)) stack_init(here);
  uintptr_t used = stack_base > here ? stack_base - here : 0;
  if (__builtin_expect(V_depth < depth_limit && used < stack_budget, 1)) {
    ++V_depth;
    return 0;
  }
  return too_deep();
}

// ---------------------------------------------------------------------------------------------
// The block runner

namespace {

// Whether line begins with the n characters of tag (compared inline: most lines are text and
// differ in their first byte).
inline bool starts(const char *line, const char *tag, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (line[i] != tag[i]) return false;
  return true;
}

// Runs (ignore clear) or passes over (ignore set) the body; 1 at its <@end>, 0 at the end of
// the text.
int run_body(V_FILE *r, int compile, int ignore) {
  if (Trace)
    V_trace("V_notfound: compile: %d ignore: %d ## Continue: %d  Break: %d \n", compile, ignore,
            Continue, Break);
  V_PoolLine buf;
  char *line = buf.line;
  for (;;) {
    V_run_pending_signals();
    int kind = V_read_prepared(r, line);
    if (kind == V_KIND_EOF) return 0;
    if (ContinueBreak || Continue) ignore = 1;
    if (V_dispatch(kind, r, line, &compile, ignore) == 0) continue;
    if (starts(line, "<@end>", 6)) return 1;
    if (starts(line, "<@continue>", 11)) {
      if (!ignore) Continue = 1;
      if (Trace) V_trace("V_notfound: [continue] ==> %d \n", Continue);
      continue;
    }
    if (starts(line, "<@break>", 8)) {
      if (!ignore) Continue = Break = 1;
      if (Trace) V_trace("V_notfound: [break] ==> Continue= %d \n", Continue);
      continue;
    }
    if (!ignore) V_transline(line, nullptr, compile);
  }
}

}  // namespace

int V_notfound(V_FILE *r, int compile, int ignore) {
  run_body(r, compile, ignore);
  return 0;
}

int V_skip_block(V_FILE *r, int compile) { return run_body(r, compile, 1); }
