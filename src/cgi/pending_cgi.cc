// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/cgi.h"
#include "velbrin/runtime.h"

void V_set_cookies() {}
int V_cookie(char *, int, int) { return -1; }
