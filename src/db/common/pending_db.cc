// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/db.h"

int V_sqlTRAP = 1, V_sqlFUNC = 0, V_sqlTRANS = 1, V_sqlcase = 0, V_sqlcode = 0, V_rowcount = 0, V_eof = 0;
char TRAPfunc[64];
long V_INSERT_ID = 0;
const char *V_get_cid() { return "none"; }
void V_free_cid(const char *) {}
void V_free_all() {}
const char *V_error_cid() { return "none"; }
int V_sqlline(const char *) { return -1; }
int V_sql(V_FILE *, char *, int, int) { return -1; }
int V_sqlexec(char *, int, int) { return -1; }
int V_sqltrap(char *, int, int) { return -1; }
int V_sqlnames(char *, int, int) { return -1; }
