// The block runner: runs a block body, or passes over it, up to its own <@end>.
//
// Nesting is not counted here: a block command that meets a line while ignoring consumes its
// own body, so the first <@end> at this level ends the block. <@continue> and <@break> are
// carried out here by setting the flags that travel outwards; V_notfound never clears a flag.
#include <cstring>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"

int Continue;
int Break;
int ContinueBreak;

int V_notfound(V_FILE *r, int compile, int ignore) {
  if (Trace)
    V_trace("V_notfound: compile: %d ignore: %d ## Continue: %d  Break: %d \n", compile, ignore,
            Continue, Break);
  char line[V_LINE];
  for (;;) {
    V_run_pending_signals();
    if (V_fgets(line, sizeof line, r) == 0) return 0;
    if (ContinueBreak || Continue) ignore = 1;
    if (V_command(r, line, &compile, ignore) == 0) continue;
    if (strncmp(line, "<@end>", 6) == 0) return 0;
    if (strncmp(line, "<@continue>", 11) == 0) {
      if (!ignore) Continue = 1;
      if (Trace) V_trace("V_notfound: [continue] ==> %d \n", Continue);
      continue;
    }
    if (strncmp(line, "<@break>", 8) == 0) {
      if (!ignore) Continue = Break = 1;
      if (Trace) V_trace("V_notfound: [break] ==> Continue= %d \n", Continue);
      continue;
    }
    if (!ignore) V_transline(line, nullptr, compile);
  }
}
