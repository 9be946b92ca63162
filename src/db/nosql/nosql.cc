// The database-less layer of velbrin-nosql: every operation fails at once and keeps nothing,
// so the shared SQL commands always meet a failure from below.
#include "velbrin/db.h"
#include "velbrin/runtime.h"

int V_database(const char *, const char *, const char *) { return -1; }

int V_select_sql(int, const char *, char *, V_heap *, int *, V_val *) {
  if (Trace) V_trace("V_select_sql: ");
  return -1;
}

int V_noselect_sql(char *) { return -1; }

void sql_error(char *buf, size_t cap) {
  if (cap) buf[0] = '\0';
}

void V_finish() {}

void V_close_all() {}

int V_sql_escape(const char *, char *, size_t) { return -1; }
