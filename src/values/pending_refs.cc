// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/commands.h"
#include "velbrin/values.h"

int V_transvalue(const char *, char *out, size_t cap) { if (out && cap) out[0] = 0; return 0; }
long GetDDT() { return 0; }
int date_YEAR(char *) { return 0; }
int date_MONTH(char *) { return 0; }
int date_DAY(char *) { return 0; }
int V_crypt(const char *, char *out) { out[0] = 0; return -1; }
int trim_buff(char *) { return 0; }
int getword(const char *, int, char *word) { word[0] = 0; return -1; }
int V_set(char *, int, int) { return -1; }
int V_add(char *, int, int) { return -1; }
int V_replace(char *, int, int) { return -1; }
int V_clear(char *, int, int) { return -1; }
int V_let(char *, int, int) { return -1; }
