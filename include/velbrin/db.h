// Database access: session ids, cursors, the SQL commands, and the layer interface that the
// MySQL layer (src/db/mysql) and the database-less layer (src/db/nosql) both provide.
#pragma once
#include "velbrin/command.h"
#include "velbrin/velbrin.h"

// Switches and status values (db/common/session.cc)
extern int V_sqlTRAP;      // 1: a database error ends the request
extern int V_sqlFUNC;      // 1: call TRAPfunc on a database error
extern char TRAPfunc[64];
extern int V_sqlTRANS;     // 1: transaction statements are sent to the server
extern int V_sqlcase;      // 0: column variables in lower case, 1: upper case
extern int V_sqlcode;      // 0 after a successful statement, -1 after a failed one
extern int V_rowcount;     // rows handled by the last row-returning statement
extern long V_INSERT_ID;   // low 32 bits of the last insert id
extern int V_eof;          // > 0 while a row loop runs

// One column of a fetched row; callers provide room for V_MAXCOLS records.
struct V_val {
  char *name;   // column name, owned by the result set
  char *value;  // zero-terminated copy in the caller's work heap (unchanged for an SQL NULL)
  int len;      // length of the value, or -1 for an SQL NULL
};
constexpr int V_MAXCOLS = 500;

// The layer (one of db/mysql, db/nosql)
int V_database(const char *spec, const char *user, const char *passwd);
// stmt is cut in place at its last ';'. cols has room for V_MAXCOLS records; a row with more
// columns delivers the first V_MAXCOLS.
int V_select_sql(int cmd, const char *cursor, char *stmt, V_heap *hp, int *ncols, V_val *cols);
int V_noselect_sql(char *stmt);
void sql_error(char *buf, size_t cap);
void V_finish();
// Escapes from for a single-quoted SQL string literal with the client library's rules for the
// connection that the next statement takes (those rules know the server's mode: without
// backslash escapes, quotes are doubled). to gets at most cap - 1 bytes and a terminator: the
// escape of the longest prefix of from that fits, so that no escape is cut in half: 0 when the
// whole value fitted, 1 when it was cut. -1, with to untouched, while no session is open (always
// in velbrin-nosql): the caller escapes itself.
int V_sql_escape(const char *from, char *to, size_t cap);

// Shared SQL code (db/common)
const char *V_get_cid();
void V_free_cid(const char *cid);
void V_free_all();
const char *V_error_cid();
int V_sqlline(char *stmt);
int V_sql(V_cmd &cmd);
int V_sqlexec(V_cmd &cmd);
int V_sqltrap(V_cmd &cmd);
int V_sqlnames(V_cmd &cmd);
