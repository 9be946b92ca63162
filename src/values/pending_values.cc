// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/values.h"
#include "velbrin/velbrin.h"

int EXPR_parser(const char *, int *, float *) { return -1; }
int V_arg_string(const char *, char *val) { val[0] = 0; return 0; }
int V_arg_string_sep(const char *, char *val, const char *) { val[0] = 0; return 0; }
char stop_char(char) { return ' '; }
int stop_sep(char, const char *) { return 0; }
