// Database access: session ids, cursors, the SQL commands, and the layer interface that the
// MySQL layer (src/db/mysql) and the database-less layer (src/db/nosql) both provide.
#pragma once
#include "velbrin/command.h"
#include "velbrin/velbrin.h"

struct st_mysql;
struct st_mysql_res;

// The database layer's state: one record, so that one reset (V_db_reset) gives a fresh
// process's. Its parts belong to db/common (options, results, session ids) and to the layer
// (connection parameters and cursors; velbrin-nosql keeps them unused). The client library,
// once loaded, is process state and stays outside (db/mysql).
constexpr int V_DB_SLOTS = 10;  // session ids "c0".."c9", and as many cursors

// One of the V_DB_SLOTS slots. A slot's session id and its cursor are independent: a session
// takes the first cursor that is free, by name.
struct V_db_slot {
  // the session id "c<i>" (db/common): c_free -1 never used, 0 in use, 1 named and free
  char cid[10] = {};
  int c_free = -1;
  // the cursor (db/mysql): state 0 empty, 1 busy, 2 connected and idle
  int state = 0;
  char name[10] = {};              // the session id, or the layer's own name, that holds it
  st_mysql *conn = nullptr;        // the cursor's own connection, while its handle is set up
  st_mysql_res *res = nullptr;     // its open result set
};

struct V_DB_STATE {
  // switches (db/common, interp/options.cc)
  int sqlTRAP = 1;      // 1: a database error ends the request
  int sqlFUNC = 0;      // 1: call TRAPfunc on a database error
  char TRAPfunc[64] = {};
  int sqlTRANS = 1;     // 1: transaction statements are sent to the server
  int sqlcase = 0;      // 0: column variables in lower case, 1: upper case
  // status values
  int sqlcode = 0;      // 0 after a successful statement, -1 after a failed one
  int rowcount = 0;     // rows handled by the last row-returning statement
  long INSERT_ID = 0;   // low 32 bits of the last insert id
  int eof = 0;          // > 0 while a row loop runs
  int lines = 0;        // rows fetched so far by the running row loop (db/common/sql.cc)
  // sessions (db/common/session.cc)
  V_db_slot slot[V_DB_SLOTS];
  const char *base = nullptr;  // database in use; null while the session is not opened
  char base_buf[V_LINE] = {};
  // connection parameters (db/mysql): set by V_database, forgotten by V_finish
  bool have_params = false;
  char *name = nullptr, *host = nullptr, *user = nullptr, *passwd = nullptr, *socket = nullptr;
  unsigned int port = 0;
  char spec_copy[V_LINE] = {};  // name points into it; host too after the '@'
  char user_copy[V_LINE] = {}, pass_copy[V_LINE] = {};
  int cursor = -1;              // the cursor of the last statement, or its failure code
};

extern V_DB_STATE V_db;

// Puts V_db back to a fresh process's. Sessions still open (V_finish normally closed them when
// the request ended) are closed as the end of the process would close them: each connection
// is closed without a statement first, so the server rolls back what was not committed and
// nothing is committed or changed on the page's behalf. No trace line is written.
void V_db_reset();

// The names the callers use.
inline int &V_sqlTRAP = V_db.sqlTRAP;
inline int &V_sqlFUNC = V_db.sqlFUNC;
inline char (&TRAPfunc)[64] = V_db.TRAPfunc;
inline int &V_sqlTRANS = V_db.sqlTRANS;
inline int &V_sqlcase = V_db.sqlcase;
inline int &V_sqlcode = V_db.sqlcode;
inline int &V_rowcount = V_db.rowcount;
inline long &V_INSERT_ID = V_db.INSERT_ID;
inline int &V_eof = V_db.eof;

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
// Closes every connection of the layer without a trace line and forgets its result sets (the
// layer's part of V_db_reset).
void V_close_all();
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
