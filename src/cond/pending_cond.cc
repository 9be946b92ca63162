// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/cond.h"
#include "velbrin/pattern.h"

int V_exec_call(const char *, char *) { return 0; }
int strcut(const char *, char *) { return -1; }
int chchar(const char *, char *) { return -1; }
int StrLen(const char *, char *) { return -1; }
