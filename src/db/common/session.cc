// Database session ids, the statement executor for statements without rows, and the SQL error
// report. The same code runs in velbrin and velbrin-nosql: only the layer below differs.
#include <cctype>
#include <cstring>

#include "velbrin/commands.h"
#include "velbrin/db.h"
#include "velbrin/db_internal.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"

V_DB_STATE V_db;

void V_db_reset() {
  V_close_all();
  V_db = V_DB_STATE{};
}

void sql_first_word(const char *stmt, char *word, size_t cap) {
  while (*stmt && isspace((unsigned char)*stmt)) stmt++;
  size_t n = 0;
  while (stmt[n] && !isspace((unsigned char)stmt[n]) && n < 24) n++;
  vb_copyn(word, cap, stmt, n);
  lowercase(word);
}

void sql_call_trap() {
  if (!V_sqlFUNC) return;
  char line[V_LINE];
  vb_format(line, sizeof line, "<@call> %s ", TRAPfunc);
  if (Trace) V_trace("==> SQLTRAP call: CALL: [%s] ", TRAPfunc);
  V_call(line, 1, 0, nullptr);
}

const char *V_error_cid() {
  if (V_sqlTRAP) {
    char msg[V_LINE];
    vb_copy(msg, V_ERRMSG);
    ERRMSG("%s", msg);  // returns only while a message is already being shown
  }
  V_sqlcode = -1;
  sql_call_trap();
  return "none";
}

static const char *nonempty(const char *v) { return v && *v ? v : nullptr; }

const char *V_get_cid() {
  if (!V_db.base) {
    const char *b = V_get_value("V_BASE");
    if (!b) {
      vb_copy(V_ERRMSG, "### Database name was not specified...");
      return V_error_cid();
    }
    vb_copy(V_db.base_buf, b);
    V_db.base = V_db.base_buf;
    const char *user = nonempty(V_get_value("V_USER"));
    const char *pass = nonempty(V_get_value("V_PASSWD"));
    int r = V_database(V_db.base, user, pass);
    if (r != 0) {
      char err[512];
      sql_error(err, sizeof err);
      vb_format(V_ERRMSG, sizeof V_ERRMSG, "### Cannot open database: %s ERR: %d  SQLERR: %s", V_db.base, -1, err);
      return V_error_cid();
    }
  }
  for (V_db_slot &s : V_db.slot)
    if (s.c_free == 1) {
      s.c_free = 0;
      return s.cid;
    }
  for (int i = 0; i < V_DB_SLOTS; i++)
    if (V_db_slot &s = V_db.slot[i]; s.c_free == -1) {
      vb_format(s.cid, sizeof s.cid, "c%d", i);
      s.c_free = 0;
      return s.cid;
    }
  vb_copy(V_ERRMSG, "### SYSTEM ERROR: more than 10 DB Session in proccess!");
  return V_error_cid();
}

void V_free_cid(const char *id) {
  for (V_db_slot &s : V_db.slot)
    if (s.c_free != -1 && strcmp(s.cid, id) == 0) {
      s.c_free = 1;
      return;
    }
}

void V_free_all() {
  for (V_db_slot &s : V_db.slot) s.c_free = -1;
  V_db.base = nullptr;
}

// Reports a failed statement: ends the request with the trap on, else (or while a message is
// already being shown) leaves the message in V_ERRMSG, sets V_sqlcode and calls the trap
// function.
void sql_query_error(const char *stmt, const char *err) {
  if (V_sqlTRAP) ERRMSG("### DATABASE Query ERROR: QUERY: %s ; ### ERRMSG: %s ", stmt, err);
  vb_format(V_ERRMSG, sizeof V_ERRMSG, "### DATABASE Query ERROR: QUERY: %.200s ; ### ERRMSG: %.200s ", stmt, err);
  V_sqlcode = -1;
  sql_call_trap();
}

int V_sqlline(char *stmt) {
  V_sqlcode = 0;
  char word[32];
  sql_first_word(stmt, word, sizeof word);
  if (strncmp(word, "disconnect", 10) == 0) {
    V_finish();
    V_free_all();
    return 0;
  }
  if (V_sqlTRANS == 0 &&
      (strncmp(word, "begin", 5) == 0 || strncmp(word, "commit", 6) == 0 || strncmp(word, "rollback", 8) == 0))
    return -1;
  if (V_noselect_sql(stmt) == 0) return 0;
  char err[512];
  sql_error(err, sizeof err);
  sql_query_error(stmt, err);
  return -1;
}
