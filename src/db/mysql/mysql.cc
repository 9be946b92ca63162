// The MySQL/MariaDB layer of velbrin: connection parameters, the ten cursors (each with its own
// server connection and at most one open result set), statements with and without rows, and
// the error texts.
//
// The client library is loaded with dlopen when a page first needs a connection, so a page
// without SQL pays nothing for it at start-up. Connections are opened with LOCAL INFILE
// disabled: neither a page statement nor a server can make the interpreter send local files.
#include <dlfcn.h>
#include <fcntl.h>
#include <mysql.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "velbrin/db.h"
#include "velbrin/runtime.h"

static void forget_parent_connections();

namespace {

// The client library calls this layer uses, resolved on first use.
struct client_api {
  bool tried, ok;
  char error[256];
  MYSQL *(*init)(MYSQL *);
  int (*options)(MYSQL *, enum mysql_option, const void *);
  MYSQL *(*real_connect)(MYSQL *, const char *, const char *, const char *, const char *, unsigned int,
                         const char *, unsigned long);
  int (*query)(MYSQL *, const char *);
  MYSQL_RES *(*use_result)(MYSQL *);
  MYSQL_ROW (*fetch_row)(MYSQL_RES *);
  unsigned long *(*fetch_lengths)(MYSQL_RES *);
  unsigned int (*num_fields)(MYSQL_RES *);
  MYSQL_FIELD *(*fetch_fields)(MYSQL_RES *);
  my_ulonglong (*insert_id)(MYSQL *);
  void (*free_result)(MYSQL_RES *);
  void (*close)(MYSQL *);
  const char *(*error_text)(MYSQL *);
  unsigned int (*err_no)(MYSQL *);
  unsigned int (*field_count)(MYSQL *);
  my_socket (*get_socket)(MYSQL *);
  unsigned long (*escape)(MYSQL *, char *, const char *, unsigned long);
};
client_api api;

template <typename F> bool resolve(void *lib, const char *name, F &fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

bool load_client() {
  if (api.tried) return api.ok;
  api.tried = true;
  const char *env = getenv("VELBRIN_MYSQL_LIBRARY");
  const char *names[] = {env, "libmariadb.so.3", "libmariadb.so", "libmysqlclient.so.21", "libmysqlclient.so"};
  void *lib = nullptr;
  for (const char *n : names)
    if (n && *n && (lib = dlopen(n, RTLD_NOW | RTLD_LOCAL))) break;
  if (!lib) {
    const char *e = dlerror();
    vb_format(api.error, sizeof api.error, "cannot load the MySQL client library: %s", e ? e : "not found");
    return false;
  }
  api.ok = resolve(lib, "mysql_init", api.init) && resolve(lib, "mysql_options", api.options) &&
           resolve(lib, "mysql_real_connect", api.real_connect) && resolve(lib, "mysql_query", api.query) &&
           resolve(lib, "mysql_use_result", api.use_result) && resolve(lib, "mysql_fetch_row", api.fetch_row) &&
           resolve(lib, "mysql_fetch_lengths", api.fetch_lengths) &&
           resolve(lib, "mysql_num_fields", api.num_fields) && resolve(lib, "mysql_fetch_fields", api.fetch_fields) &&
           resolve(lib, "mysql_insert_id", api.insert_id) && resolve(lib, "mysql_free_result", api.free_result) &&
           resolve(lib, "mysql_close", api.close) && resolve(lib, "mysql_error", api.error_text) &&
           resolve(lib, "mysql_errno", api.err_no) && resolve(lib, "mysql_field_count", api.field_count) &&
           resolve(lib, "mysql_get_socket", api.get_socket) &&
           resolve(lib, "mysql_real_escape_string", api.escape);
  if (!api.ok) vb_copy(api.error, "the MySQL client library lacks a needed function");
  else pthread_atfork(nullptr, nullptr, forget_parent_connections);
  return api.ok;
}

}  // namespace

// The cursors are the layer's part of the session slots (V_db.slot); the connection parameters
// and the last cursor are in V_db too.
using V_CURSOR = V_db_slot;
static auto &v_CUR = V_db.slot;

// A forked child (<@fork>) must not use the connections of its parent: whatever it sent down them,
// a statement or the quit at its exit, would go down the parent's sockets. The child points its
// copies of the sockets at /dev/null before it releases its handles and result sets, so that
// nothing reaches the server, and starts with empty cursors: it connects anew when it needs to.
static void forget_parent_connections() {
  int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (V_CURSOR &c : v_CUR) {
    if (c.state != 0) {
      my_socket fd = api.get_socket(c.conn);
      if (nul >= 0 && fd >= 0 && dup2(nul, fd) == fd) {
        if (c.res) api.free_result(c.res);
        api.close(c.conn);
      } else if (fd >= 0) {
        close(fd);  // the handle is left behind rather than risk a write to the parent's socket
      }
      c.conn = nullptr;
    }
    c.state = 0;
    c.res = nullptr;
  }
  if (nul >= 0) close(nul);
}

static const char *cursor_error(int i) {
  if (!api.ok) return api.error;
  if (!v_CUR[i].conn) return "";
  return api.error_text(v_CUR[i].conn);
}

// Connects the empty cursor c with the current parameters; false when that fails (it stays empty).
static bool connect_cursor(V_CURSOR &c) {
  if (!load_client()) {
    if (Trace) V_trace("### Cannot connect to DB Server: ");
    return false;
  }
  if (c.conn) api.close(c.conn);
  c.conn = api.init(nullptr);
  if (!c.conn) {
    if (Trace) V_trace("### Cannot connect to DB Server: ");
    return false;
  }
  unsigned int no_local = 0;
  api.options(c.conn, MYSQL_OPT_LOCAL_INFILE, &no_local);
  if (!api.real_connect(c.conn, V_db.host, V_db.user, V_db.passwd, V_db.name, V_db.port, V_db.socket, 0)) {
    if (Trace) V_trace("### Cannot connect to DB Server: ");
    return false;
  }
  c.res = nullptr;
  return true;
}

int NEW_cursor(const char *name) {
  for (int i = 0; i < V_DB_SLOTS; i++) {
    V_CURSOR &c = v_CUR[i];
    if (c.state == 0) {
      if (!connect_cursor(c)) return -1;
      vb_copy(c.name, name);
      c.state = 1;
      return i;
    }
    if (strcmp(c.name, name) == 0) {
      if (c.state == 1) return -100;
      c.state = 1;
      return i;
    }
    if (c.state == 2) {
      vb_copy(c.name, name);
      c.state = 1;
      return i;
    }
  }
  if (Trace) V_trace("### No more empty cursors!!! ");
  return -1;
}

int FIND_cursor(const char *name) {
  for (int i = 0; i < V_DB_SLOTS; i++)
    if (strcmp(v_CUR[i].name, name) == 0) return i;
  return -1;
}

// An empty cursor stays empty: after a disconnect inside a row loop, the loop's close must not
// make a closed connection look idle and usable.
void FREE_cursor(int i) {
  if (i < 0 || i >= V_DB_SLOTS) return;
  if (v_CUR[i].res) api.free_result(v_CUR[i].res);
  v_CUR[i].res = nullptr;
  if (v_CUR[i].state != 0) v_CUR[i].state = 2;
}

int V_database(const char *spec, const char *user, const char *passwd) {
  if (spec && strcmp(spec, "-") == 0) {
    V_db.name = nullptr;
  } else {
    vb_copy(V_db.spec_copy, spec ? spec : "");
    V_db.name = V_db.spec_copy;
  }
  if (Trace) V_trace("V_database: \"%s\"", V_db.name ? V_db.name : "NULL");
  V_db.have_params = true;
  V_db.user = user ? (vb_copy(V_db.user_copy, user), V_db.user_copy) : nullptr;
  V_db.passwd = passwd ? (vb_copy(V_db.pass_copy, passwd), V_db.pass_copy) : nullptr;
  V_db.host = nullptr;
  V_db.port = 0;
  V_db.socket = getenv("MYSQL_SOCKET");
  if (V_db.name) {
    if (char *at = strchr(V_db.name, '@')) {
      *at = '\0';
      V_db.host = at + 1;
      if (char *colon = strchr(V_db.host, ':')) {
        *colon = '\0';
        V_db.port = (unsigned int)strtoul(colon + 1, nullptr, 10);
      }
    }
  }
  int i = NEW_cursor("mysql");
  V_db.cursor = i;
  if (i < 0) return -1;
  FREE_cursor(i);
  return 0;
}

static void cut_last_semicolon(char *stmt) {
  if (char *semi = strrchr(stmt, ';')) *semi = '\0';
}

int V_select_sql(int cmd, const char *name, char *stmt, V_heap *hp, int *ncols, V_val *cols) {
  if (Trace) V_trace("V_select_sql: cursor: %s cmd: %d ", name, cmd);
  switch (cmd) {
    case 0: {
      if (Trace) V_trace("PREPARE QUERY: %s", stmt);
      V_db.cursor = NEW_cursor(name);
      if (V_db.cursor == -100) {
        if (Trace) V_trace("### CURSOR: %s is already in use...", name);
        return -1;
      }
      if (V_db.cursor < 0) return -1;
      V_CURSOR &c = v_CUR[V_db.cursor];
      cut_last_semicolon(stmt);
      if (api.query(c.conn, stmt) != 0) {
        if (Trace) V_trace("### QUERY ERROR: %s\n", api.error_text(c.conn));
        return -1;
      }
      c.res = api.use_result(c.conn);
      if (!c.res) {
        if (Trace) V_trace("### QUERY RESULT ERROR: %s\n", api.error_text(c.conn));
        return -1;
      }
      return 0;
    }
    case 1: {
      V_db.cursor = FIND_cursor(name);
      if (V_db.cursor < 0) {
        if (Trace) V_trace("### CURSOR NAME ERROR...");
        return -1;
      }
      V_CURSOR &c = v_CUR[V_db.cursor];
      if (!c.res) return 1;  // released under the loop (a disconnect in its body): no more rows
      MYSQL_ROW row = api.fetch_row(c.res);
      if (!row) {
        // A broken connection is an error, not the end of the rows.
        return api.err_no(c.conn) ? -1 : 1;
      }
      unsigned int n = api.num_fields(c.res);
      MYSQL_FIELD *fields = api.fetch_fields(c.res);
      unsigned long *lens = api.fetch_lengths(c.res);
      if (n > (unsigned)V_MAXCOLS) n = V_MAXCOLS;
      *ncols = (int)n;
      for (unsigned int k = 0; k < n; k++) {
        cols[k].name = fields[k].name;
        if (!row[k]) {
          cols[k].len = -1;
          continue;
        }
        // A value ends at its first zero byte.
        size_t len = strnlen(row[k], lens ? lens[k] : strlen(row[k]));
        char *copy = static_cast<char *>(V_heap_alloc(hp, (int)len + 1));
        if (!copy) {
          if (Trace) V_trace("### No memory for VVAL: %s\n", fields[k].name);
          return -1;
        }
        memcpy(copy, row[k], len);
        cols[k].value = copy;
        cols[k].len = (int)len;
      }
      return 0;
    }
    case 2:
      V_db.cursor = FIND_cursor(name);
      if (V_db.cursor < 0) {
        if (Trace) V_trace("### CURSOR NAME ERROR...");
        return -1;
      }
      FREE_cursor(V_db.cursor);
      return 0;
    default:
      return -1;
  }
}

int V_noselect_sql(char *stmt) {
  if (Trace) V_trace("V_noselect_sql: QUERY: %s", stmt);
  V_db.cursor = NEW_cursor("_mysql_");
  if (V_db.cursor < 0) {
    if (Trace) V_trace("### ERROR: cannot get a new cursor _mysql_; code: %d\n", V_db.cursor);
    return -1;
  }
  V_CURSOR &c = v_CUR[V_db.cursor];
  cut_last_semicolon(stmt);
  if (api.query(c.conn, stmt) != 0) {
    if (Trace) V_trace("### QUERY ERROR: %s", api.error_text(c.conn));
    FREE_cursor(V_db.cursor);
    return -1;
  }
  V_INSERT_ID = (long)(int32_t)(uint32_t)api.insert_id(c.conn);
  // The rows of a row-returning statement are not read, but they are dropped: left pending they
  // would make every later statement on this connection fail as out of sync.
  if (api.field_count(c.conn) != 0) {
    if (MYSQL_RES *rows = api.use_result(c.conn)) api.free_result(rows);
  }
  FREE_cursor(V_db.cursor);
  return 0;
}

// Frees the cursor's result set and closes its connection: it is empty again.
static void close_cursor(V_CURSOR &c) {
  if (c.res) api.free_result(c.res);
  c.res = nullptr;
  c.state = 0;
  api.close(c.conn);
  c.conn = nullptr;
}

void V_finish() {
  if (Trace) V_trace("V_finish() -- Begin");
  for (int i = 0; i < V_DB_SLOTS; i++) {
    V_CURSOR &c = v_CUR[i];
    if (c.state != 0) {
      if (Trace) V_trace("### FREE CURSOR: %d\n", i);
      close_cursor(c);
    }
  }
  V_db.port = 0;
  V_db.host = nullptr;
  V_db.have_params = false;
  if (Trace) V_trace("V_finish() -- End");
}

void V_close_all() {
  for (V_CURSOR &c : v_CUR)
    if (c.conn) close_cursor(c);
}

void sql_error(char *buf, size_t cap) {
  if (V_db.cursor >= 0)
    vb_format(buf, cap, "%.70s\n", cursor_error(V_db.cursor));
  else if (V_db.cursor == -100)
    vb_copy(buf, cap, "### CURSOR Duplication.");
  else
    vb_format(buf, cap, "### No more cursors OR %.70s\n", cursor_error(0));
}

// The connection whose rules "sql:" follows: the one the next statement takes, which is the first
// cursor that is not busy (the walk of NEW_cursor). When that cursor has no connection yet, it is
// connected now and left idle, so that the statement then takes the very connection whose rules
// were used (a new connection starts in the server's mode, not in the mode a page set on another
// one). Null while no session is open, or when the connection fails.
static MYSQL *escape_connection() {
  if (!V_db.have_params) return nullptr;
  for (V_CURSOR &c : v_CUR) {
    if (c.state == 1) continue;
    if (c.state == 0) {
      if (!connect_cursor(c)) return nullptr;
      c.state = 2;
    }
    return c.conn;
  }
  return nullptr;
}

// The library's escape of the first n bytes of from into to (room for 2n+1 bytes); its length.
// A library that refuses to escape while backslashes are not escapes gets the quotes doubled,
// the one escape that mode has.
static size_t escape_prefix(MYSQL *m, char *to, const char *from, size_t n) {
  unsigned long k = api.escape(m, to, from, (unsigned long)n);
  if (k != (unsigned long)-1) return k;
  k = 0;
  for (size_t i = 0; i < n; i++) {
    if (from[i] == '\'') to[k++] = '\'';
    to[k++] = from[i];
  }
  to[k] = 0;
  return k;
}

int V_sql_escape(const char *from, char *to, size_t cap) {
  MYSQL *m = cap ? escape_connection() : nullptr;
  if (!m) return -1;
  char e[2 * V_LINE];
  size_t n = strnlen(from, V_LINE - 1);
  size_t k = escape_prefix(m, e, from, n);
  int cut = k >= cap;
  if (cut) {
    // The longest prefix of the value whose escape fits: a cut escape would change what
    // follows it. Every byte escapes to at most two, so half the room always fits.
    size_t lo = (cap - 1) / 2, hi = n;
    while (hi - lo > 1) {
      size_t mid = lo + (hi - lo) / 2;
      if (escape_prefix(m, e, from, mid) < cap) lo = mid;
      else hi = mid;
    }
    k = escape_prefix(m, e, from, lo);
  }
  memcpy(to, e, k + 1);
  return cut;
}
