// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/values.h"
#include "velbrin/velbrin.h"

int EXPR_parser(const char *, int *, float *) { return -1; }
