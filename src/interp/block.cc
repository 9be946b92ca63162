// The block runner: runs a block body, or passes over it, up to its own <@end>.
//
// Nesting is not counted here: a block command that meets a line while ignoring consumes its
// own body, so the first <@end> at this level ends the block. <@continue> and <@break> are
// carried out here by setting the flags that travel outwards; V_notfound never clears a flag.
//
// Each active run reads into a line buffer of its own, taken from a pool in heap memory: block
// runs nest as deep as blocks and function calls do, and a V_LINE-byte buffer per level on the
// stack would decide how deep that may be. Buffers are allocated when a level is first reached
// and reused by every later run at that level.
#include <cstdlib>
#include <cstring>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"

int Continue;
int Break;
int ContinueBreak;

namespace {

char **pool;        // pool[k]: the line buffer of the k-th nested run
int pool_size;      // buffers allocated so far
int pool_level;     // runs now active

char *take_line() {
  if (pool_level == pool_size) {
    int grown = pool_size ? 2 * pool_size : 16;
    char **p = static_cast<char **>(realloc(pool, sizeof(char *) * (size_t)grown));
    if (!p) {
      ERRMSG("### No memory for a block of level %d \n", pool_level);
      V_exit(-2);
    }
    for (int k = pool_size; k < grown; k++) p[k] = nullptr;
    pool = p;
    pool_size = grown;
  }
  char *&line = pool[pool_level];
  if (!line) {
    line = static_cast<char *>(malloc(V_LINE));
    if (!line) {
      ERRMSG("### No memory for a block of level %d \n", pool_level);
      V_exit(-2);
    }
  }
  ++pool_level;
  return line;
}

// Whether line begins with the n characters of tag (compared inline: most lines are text and
// differ in their first byte).
inline bool starts(const char *line, const char *tag, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (line[i] != tag[i]) return false;
  return true;
}

// Gives the run's buffer back on every return.
struct LineGuard {
  char *line = take_line();
  ~LineGuard() { --pool_level; }
};

}  // namespace

int V_notfound(V_FILE *r, int compile, int ignore) {
  if (Trace)
    V_trace("V_notfound: compile: %d ignore: %d ## Continue: %d  Break: %d \n", compile, ignore,
            Continue, Break);
  LineGuard guard;
  char *line = guard.line;
  for (;;) {
    V_run_pending_signals();
    int kind = V_read_prepared(r, line);
    if (kind == V_KIND_EOF) return 0;
    if (ContinueBreak || Continue) ignore = 1;
    if (V_dispatch(kind, r, line, &compile, ignore) == 0) continue;
    if (starts(line, "<@end>", 6)) return 0;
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
