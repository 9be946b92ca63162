// The SQL commands of the page language: <@sql> with its row loop, <@sqlexec>, <@sqltrap> and
// <@sqlnames>. Everything that reaches the server goes through the session layer.
#include <cstring>

#include "velbrin/db.h"
#include "velbrin/db_internal.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"

// A statement cut to fit its buffer is never sent: what is left of it may mean something else
// (an update that lost its where clause). It fails as a statement the server refused: the
// request ends while the trap is on; otherwise V_ERRMSG holds the message, V_SQLCODE is -1 and
// the trap function runs. The reason comes first, so that a cut message still shows it.
static void statement_too_long(const char *stmt) {
  static constexpr char TOO_LONG[] =
      "### DATABASE QUERY ERROR: statement too long (over %d characters): QUERY: %.200s ";
  if (V_sqlTRAP && ERRMSG(TOO_LONG, V_LINE - 1, stmt) != -1) return;
  vb_format(V_ERRMSG, sizeof V_ERRMSG, TOO_LONG, V_LINE - 1, stmt);
  V_sqlcode = -1;
  sql_call_trap();
}

// The row loop of <@sql>: the body runs once per fetched row with the columns as variables.
static void V_found(const char *id, V_heap *hp, V_FILE *r, int compile) {
  if (Trace) V_trace("V_found: cid: %s compile: %d \n", id, compile);
  V_val cols[V_MAXCOLS];
  char names[V_LINE];
  names[0] = '\0';
  long start = r->offset;
  V_eof = 1;
  Continue = Break = 0;
  int rows = 0, ncols = 0, rc;
  char colname[V_LINE];
  while ((rc = V_select_sql(1, id, nullptr, hp, &ncols, cols)) == 0) {
    rows++;
    if (Trace) V_trace("Fetch: %d values", ncols);
    if (Debug) V_debug("  ** SQL fetch row: %d columns\n", ncols);
    r->offset = start;
    for (int k = 0; k < ncols; k++) {
      vb_copy(colname, cols[k].name ? cols[k].name : "");
      if (V_sqlcase == 1) uppercase(colname); else lowercase(colname);
      const char *value = cols[k].len > 0 ? cols[k].value : "";
      if (Trace) V_trace("Name: %s Value: %s", colname, value);
      V_put_value(colname, value, 0, 0);
      if (rows == 1) {
        if (k > 0) vb_append(names, ";");
        vb_append(names, colname);
      }
    }
    if (rows == 1) V_put_value("V_sqlnames", names, 0, 0);
    V_db.lines = rows;
    V_notfound(r, compile, 0);
    V_heap_reduce(hp);
    if (Break) {
      V_eof = 0;
      break;
    }
    Continue = 0;
  }
  // A return under way keeps its flags, so that it travels on past enclosing loops to the
  // function call; a break or continue ends here.
  if (!ContinueBreak) Break = Continue = 0;
  V_db.lines = rows;
  if (rc == -1) {
    // The rows did not all arrive: the EOF condition must not say they did.
    V_eof = 0;
    char err[512];
    sql_error(err, sizeof err);
    if (!V_sqlTRAP || ERRMSG("### DATABASE QUERY ERROR: %s ", err) == -1) {
      vb_format(V_ERRMSG, sizeof V_ERRMSG, "### DATABASE QUERY ERROR: %.200s ", err);
      V_sqlcode = -1;
      if (V_sqlFUNC && Debug) V_debug("==> SQLTRAP call: CALL: [%s] ", TRAPfunc);
      sql_call_trap();
    }
  }
  if (rows == 0) V_skip_block(r, compile);
}

int V_sql(V_cmd &cmd) {
  V_FILE *r = cmd.r;
  int compile = *cmd.compile;
  char *stmt = cmd.text;
  if (cmd.cut) {
    V_rowcount = 0;
    statement_too_long(stmt);
    V_skip_block(r, compile);
    return 0;
  }
  V_out_sync();  // the statement may wait for the server: the response so far goes first
  const char *id = V_get_cid();
  if (Trace) V_trace("V_sql: query: %s \n", stmt);
  char word[32];
  sql_first_word(stmt, word, sizeof word);
  V_rowcount = 0;
  V_sqlcode = 0;
  if (strcmp(word, "select") == 0 || strcmp(word, "show") == 0 || strcmp(word, "execute") == 0) {
    V_heap *hp = V_heap_new();
    int ncols = 0;
    if (V_select_sql(0, id, stmt, hp, &ncols, nullptr) != 0) {
      char err[512];
      sql_error(err, sizeof err);
      sql_query_error(stmt, err);
      V_skip_block(r, compile);
      V_select_sql(2, id, nullptr, hp, &ncols, nullptr);
    } else {
      V_db.lines = 0;
      V_found(id, hp, r, compile);
      V_select_sql(2, id, nullptr, hp, &ncols, nullptr);
      if (V_rowcount == 0) V_rowcount = V_db.lines;
    }
    V_heap_free(hp);
  } else if (V_sqlline(stmt) == 0) {
    V_notfound(r, compile, 0);
  } else {
    V_skip_block(r, compile);
  }
  V_free_cid(id);
  return 0;
}

int V_sqlexec(V_cmd &cmd) {
  char *stmt = cmd.text;
  if (cmd.cut) {
    statement_too_long(stmt);
    return 0;
  }
  V_out_sync();  // the statement may wait for the server: the response so far goes first
  const char *id = V_get_cid();
  if (Trace) V_trace("V_sqlexec: query: %s \n", stmt);
  V_sqlline(stmt);
  V_free_cid(id);
  return 0;
}

int V_sqltrap(V_cmd &cmd) {
  const char *text = cmd.text;
  if (strstr(text, "OFF_TRANSACTIONS")) V_sqlTRANS = 0;
  else if (strstr(text, "ON_TRANSACTIONS")) V_sqlTRANS = 1;
  else if (strstr(text, "OFF")) V_sqlTRAP = 0;
  else if (strstr(text, "ON")) V_sqlTRAP = 1;
  else return -1;
  return 0;
}

int V_sqlnames(V_cmd &cmd) {
  const char *text = cmd.text;
  if (strstr(text, "lowercase")) V_sqlcase = 0;
  if (strstr(text, "uppercase")) V_sqlcase = 1;
  return 0;
}
