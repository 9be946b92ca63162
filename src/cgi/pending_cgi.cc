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
char x2c(const char *) { return 0; }
void unescape_url(char *) {}
void plustospace(char *) {}
void escape_url(const char *, char *dst, size_t cap) { if (cap) dst[0] = 0; }
void escape_shell_cmd(char *, size_t) {}
const char *GETenv(const char *) { return ""; }
int ind(const char *, char) { return -1; }
void V_set_cookies() {}
int V_cookie(char *, int, int) { return -1; }
