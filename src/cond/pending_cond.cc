// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/cond.h"
#include "velbrin/pattern.h"

int V_dt2str(time_t, const char *, char *out, size_t cap) { if (cap) out[0] = 0; return -1; }
int V_str2dt(const char *, const char *, time_t *secs) { *secs = 0; return -1; }
void V_date_info(short *, short *, short *, short *, short *, short *) {}
int V_exec_call(const char *, char *) { return 0; }
int strcut(const char *, char *) { return -1; }
int chchar(const char *, char *) { return -1; }
int StrLen(const char *, char *) { return -1; }
