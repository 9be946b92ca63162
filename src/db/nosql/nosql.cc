// The database-less layer of velbrin-nosql (placeholder until the layer lands).
#include "velbrin/db.h"

int V_database(const char *, const char *, const char *) { return -1; }
int V_select_sql(int, const char *, const char *, V_heap *, int *, V_val **) { return -1; }
int V_noselect_sql(const char *) { return -1; }
void sql_error(char *buf, size_t cap) { if (cap) buf[0] = 0; }
void V_finish() {}
