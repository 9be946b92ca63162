// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/cgi.h"
#include "velbrin/runtime.h"

entry ent[V_MAXENT];
const char *POST_errmsg = "";
int GetMethod() { return -1; }
int CheckEnctypeMethod() { return 1; }
int GET_parser(entry *, const char *) { return 0; }
int GET_path(entry *, const char *) { return 0; }
int POST_parser(entry *) { return 0; }
int E_POST_parser(entry *) { return 0; }
char *makeword(const char *, char) { return nullptr; }
char *fmakeword(FILE *, char, long *) { return nullptr; }
const char *GETenv(const char *) { return ""; }
void V_set_cookies() {}
int V_cookie(char *, int, int) { return -1; }
