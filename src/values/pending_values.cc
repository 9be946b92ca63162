// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/values.h"
#include "velbrin/velbrin.h"

V_USER *V_USER_new(V_heap *, const char *, const char *) { return nullptr; }
V_USER *V_USER_get(const char *) { return nullptr; }
V_USER *V_USER_extract(const char *) { return nullptr; }
int V_USER_del(const char *) { return 0; }
int V_put_value(const char *, const char *, int, int) { return -1; }
int V_add_value(const char *, const char *) { return -1; }
char *V_get_value(const char *) { return nullptr; }
int V_clear_value(const char *) { return -1; }
V_USER *scan_tree(avl_t *, const char *) { return nullptr; }
int count_tree(avl_t *, int *) { return 0; }
int EXPR_parser(const char *, int *, float *) { return -1; }
int V_arg_string(const char *, char *val) { val[0] = 0; return 0; }
int V_arg_string_sep(const char *, char *val, const char *) { val[0] = 0; return 0; }
char stop_char(char) { return ' '; }
int stop_sep(char, const char *) { return 0; }
