// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/commands.h"
#include "velbrin/values.h"

int V_set(char *, int, int) { return -1; }
int V_add(char *, int, int) { return -1; }
int V_replace(char *, int, int) { return -1; }
int V_clear(char *, int, int) { return -1; }
int V_let(char *, int, int) { return -1; }
