// Value references: what the text inside "$(" ... ")" may be and what it yields.
//
// V_transvalue evaluates one reference text: an escape (\t \n \r), a built-in function written
// as a lower-case prefix with a colon ("upper:name", "str:2:5:name", "expr:1+2"), a built-in
// name ("today", "V_DT", "V_ERRMSG", "DIR", ...), or else the name of a variable. Functions take
// their operand as another reference text, so they nest without further "$(" ... ")".
//
// Every finished text goes through the value writer transvalue (interp/output.cc), which applies
// the "cut:" limit V_len; intermediate results are delivered through it too, which is what makes
// "cut:2:len:name" measure a cut value. Intermediate texts live in 8192-byte buffers, so a
// function result holds at most 8191 characters; a result is never written past the caller's
// buffer. Each function row keeps its buffers in a function of its own, so a nested reference
// costs only the buffers of the rows it passes through.
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "velbrin/cgi.h"
#include "velbrin/commands.h"
#include "velbrin/cond.h"
#include "velbrin/db.h"
#include "velbrin/interp.h"
#include "velbrin/number.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"
#include "velbrin/values.h"

namespace {


// A reference nests one function per level; past this many levels the reference is refused.
constexpr int V_REF_DEPTH = 64;
// Widths and precisions of a page-given format: anything wider cannot be delivered anyway.
constexpr long V_FMT_WIDTH = V_LINE - 1;

#define NOINLINE __attribute__((noinline))

// atoi rules, with out-of-range numbers held at the int limits instead of undefined behaviour.
int to_int(const char *s) { return V_int_clamped(s); }

// Whether name begins with the n characters of pre. Compared inline: a mismatch, or name's
// terminator, stops at the first differing character, which is all a reference text needs.
inline bool prefix(const char *name, const char *pre, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (name[i] != pre[i]) return false;
  return true;
}

inline int put(const char *v, char *out, size_t cap) { return transvalue(v, out, cap); }

// The value of the reference text r, evaluated into buf.
inline void value_of(const char *r, char *buf, size_t cap) {
  buf[0] = 0;
  V_transvalue(r, buf, cap);
}

// The bytes an escaping function may fill (terminator included) so that neither the caller's
// buffer nor the "cut:" limit splits an escape: a cut escape would change what follows it.
size_t escape_room(size_t own, char *out, size_t cap) {
  if (out && cap < own) own = cap;
  if (V_len > 0 && (size_t)V_len + 1 < own) own = (size_t)V_len + 1;
  return own;
}

// Whether room, as escape_room gave it, is the caller's buffer and not the "cut:" limit: then an
// escape that stops short of its value cuts that buffer's text, and the expansion must know.
bool room_is_cap(const char *out, size_t cap, size_t room) {
  return out && room == cap && !(V_len > 0 && (size_t)V_len + 1 <= cap);
}

NOINLINE int row_sh(const char *r, char *out, size_t cap) {
  char v[V_LINE];
  value_of(r, v, sizeof v);
  size_t room = escape_room(sizeof v, out, cap);
  if (!escape_shell_cmd(v, room) && room_is_cap(out, cap, room)) V_cut_note(out, cap);
  return put(v, out, cap);
}

// Copies v into e, which has room for that many characters and a terminator, with each byte
// replaced by what esc writes for it into rep (its length; 0 keeps the byte). A replacement is
// never split: false when the text had to end before one that did not fit whole.
bool escape_bytes(const char *v, char *e, size_t room, size_t (*esc)(unsigned char c, char *rep)) {
  size_t n = 0;
  char rep[8];
  for (const char *p = v; *p; p++) {
    size_t k = esc((unsigned char)*p, rep);
    const char *from = k ? rep : p;
    if (!k) k = 1;
    if (n + k > room) {
      e[n] = 0;
      return false;
    }
    memcpy(e + n, from, k);
    n += k;
  }
  e[n] = 0;
  return true;
}

size_t backslash(char c, char *rep) {
  rep[0] = '\\';
  rep[1] = c;
  return 2;
}

size_t sql_byte(unsigned char c, char *rep) {
  switch (c) {
    case '\n': return backslash('n', rep);
    case '\r': return backslash('r', rep);
    case '\\': return backslash('\\', rep);
    case '\'': return backslash('\'', rep);
    case '"': return backslash('"', rep);
    case '\032': return backslash('Z', rep);
  }
  return 0;
}

// Escapes for a quoted SQL string literal: the rules of the open database connection, else
// backslash escapes. A pair is never split by a cut: a lone backslash at the end would escape
// the literal's closing quote. NUL cannot occur in a value.
NOINLINE int row_sql(const char *r, char *out, size_t cap) {
  char v[V_LINE], e[V_LINE];
  value_of(r, v, sizeof v);
  size_t room = escape_room(sizeof e, out, cap) - 1;
  const bool by_cap = room_is_cap(out, cap, room + 1);
  int by_session = V_sql_escape(v, e, room + 1);
  if (by_session >= 0) {
    if (by_session == 1 && by_cap) V_cut_note(out, cap);
    return put(e, out, cap);
  }
  if (!escape_bytes(v, e, room, sql_byte) && by_cap) V_cut_note(out, cap);
  return put(e, out, cap);
}

size_t put_text(const char *t, size_t n, char *rep) {
  memcpy(rep, t, n);
  return n;
}

// Text and attribute values of HTML: the five characters that markup gives a meaning.
size_t html_byte(unsigned char c, char *rep) {
  switch (c) {
    case '&': return put_text("&amp;", 5, rep);
    case '<': return put_text("&lt;", 4, rep);
    case '>': return put_text("&gt;", 4, rep);
    case '"': return put_text("&quot;", 6, rep);
    case '\'': return put_text("&#39;", 5, rep);
  }
  return 0;
}

// The body of a JSON string. Control characters without a short form, and '<', '>' and '&',
// are written as \u00XX: the result may stand inside a <script> element, where "</script>" or
// "<!--" in a value would end or change the element. Bytes from 0x80 up stay as they are.
size_t json_byte(unsigned char c, char *rep) {
  switch (c) {
    case '"': return backslash('"', rep);
    case '\\': return backslash('\\', rep);
    case '\b': return backslash('b', rep);
    case '\f': return backslash('f', rep);
    case '\n': return backslash('n', rep);
    case '\r': return backslash('r', rep);
    case '\t': return backslash('t', rep);
  }
  if (c >= 0x20 && c != '<' && c != '>' && c != '&') return 0;
  static const char hex[] = "0123456789abcdef";
  put_text("\\u00", 4, rep);
  rep[4] = hex[c >> 4];
  rep[5] = hex[c & 15];
  return 6;
}

// Inside a single-quoted shell word only the quote itself needs care: it closes the word, an
// escaped quote stands outside it, and a new quote opens the rest.
size_t shq_byte(unsigned char c, char *rep) { return c == '\'' ? put_text("'\\''", 4, rep) : 0; }

// "html:", "json:" and "shq:": the value of R escaped byte by byte, cut as "sql:" is. quote, when
// not 0, encloses the result, and a cut result is closed all the same (an unclosed quote would
// take in the rest of a shell command line).
NOINLINE int row_escape(const char *r, char *out, size_t cap, size_t (*esc)(unsigned char, char *), char quote) {
  char v[V_LINE], e[V_LINE];
  value_of(r, v, sizeof v);
  size_t room = escape_room(sizeof e, out, cap) - 1;
  const bool by_cap = room_is_cap(out, cap, room + 1);
  bool whole;
  if (!quote) {
    whole = escape_bytes(v, e, room, esc);
  } else if (room < 2) {
    e[0] = 0;
    whole = false;
  } else {
    e[0] = quote;
    whole = escape_bytes(v, e + 1, room - 2, esc);
    size_t n = strlen(e);
    e[n] = quote;
    e[n + 1] = 0;
  }
  if (!whole && by_cap) V_cut_note(out, cap);
  return put(e, out, cap);
}

// "call:" T runs "<@call> T" and delivers the first argument of what the function returned. A
// function that ends without <@return> leaves the return buffer empty, so the reference yields
// the empty text.
NOINLINE int row_call(const char *t, char *out, size_t cap) {
  constexpr size_t kTag = 8;  // "<@call> "
  char ret[V_LINE], arg[V_LINE];
  ret[0] = 0;
  // The line is made only where it shows, or where it would cut the text.
  if (Trace || Debug || strnlen(t, V_LINE - kTag) == V_LINE - kTag) {
    char cmd[V_LINE];
    vb_copy(cmd, "<@call> ");
    vb_append(cmd, t);
    if (Trace) V_trace("==> call: CALL: [%s] ", cmd);
    V_call(cmd, 1, 0, ret);
  } else {
    V_call_text(t, ret);
  }
  ret[sizeof ret - 1] = 0;
  V_arg_string(ret, arg);
  if (Trace) V_trace("==> call: OUTPUT: [%s] ", arg);
  return put(arg, out, cap);
}

NOINLINE int row_txt2url(const char *r, char *out, size_t cap) {
  char v[V_LINE], e[V_LINE];
  value_of(r, v, sizeof v);
  escape_url(v, e, escape_room(sizeof e, out, cap));
  return put(e, out, cap);
}

NOINLINE int row_url2txt(const char *r, char *out, size_t cap) {
  char v[V_LINE];
  value_of(r, v, sizeof v);
  unescape_url(v);
  return put(v, out, cap);
}

NOINLINE int row_trim(const char *r, char *out, size_t cap) {
  char v[V_LINE];
  value_of(r, v, sizeof v);
  trim_buff(v);
  return put(v, out, cap);
}

NOINLINE int row_case(const char *r, char *out, size_t cap, bool upper) {
  char v[V_LINE];
  value_of(r, v, sizeof v);
  for (unsigned char *p = (unsigned char *)v; *p; p++) *p = (unsigned char)(upper ? toupper(*p) : tolower(*p));
  return put(v, out, cap);
}

NOINLINE int row_crypt(const char *r, char *out, size_t cap) {
  char v[V_LINE], h[2 * V_LINE];
  value_of(r, v, sizeof v);
  V_crypt(v, h);
  h[V_LINE - 1] = 0;  // a function result holds at most 8191 characters
  return put(h, out, cap);
}

// "dt2str:" R ":" F and "str2dt:" R ":" F; name is the whole reference text.
NOINLINE int row_date_conv(const char *name, char *out, size_t cap, bool to_str) {
  const char *arg = name + 7;
  if (to_str && Trace) V_trace("### dt2str ==> %s \n", name);
  const char *colon = strchr(arg, ':');
  if (!colon) {
    if (to_str) ERRMSG("Bad format for dt2str: %s \n", name);
    else ERRMSG("Bad format for str2dt: %s \n", name);
    return 0;
  }
  size_t rlen = (size_t)(colon - arg);
  if (rlen > 99 || strlen(colon + 1) > 99) {
    if (to_str) ERRMSG("Too long name(s) for dt2str: %s \n", name);
    else ERRMSG("Too long name(s) for str2dt: %s \n", name);
    return 0;
  }
  char r[100], f[100], v[V_LINE];
  vb_copyn(r, arg, rlen);
  vb_copy(f, colon + 1);
  value_of(r, v, sizeof v);
  if (to_str) {
    char d[V_LINE];
    d[0] = 0;
    V_dt2str((time_t)V_long_saturating(v), f, d, sizeof d);
    return put(d, out, cap);
  }
  time_t secs = 0;
  V_str2dt(v, f, &secs);
  char d[32];
  vb_format(d, sizeof d, "%ld", (long)secs);
  return put(d, out, cap);
}

NOINLINE int row_date_part(const char *r, char *out, size_t cap, int (*part)(char *)) {
  char v[V_LINE];
  value_of(r, v, sizeof v);
  part(v);
  return put(v, out, cap);
}

NOINLINE int row_len(const char *r, char *out, size_t cap) {
  char v[V_LINE], d[16];
  value_of(r, v, sizeof v);
  vb_format(d, sizeof d, "%d", (int)strlen(v));
  return put(d, out, cap);
}

// "cut:" N ":" R: R is evaluated with this reference's own destination while V_len holds N, so
// every text delivered on the way is cut.
NOINLINE int row_cut(const char *arg, char *out, size_t cap) {
  int n = to_int(arg);
  const char *colon = strchr(arg, ':');
  if (!colon) return 0;
  V_len = n;
  V_transvalue(colon + 1, out, cap);
  V_len = -1;
  return 0;
}

// "str:" S ":" E ":" R: characters S to E (1-based, inclusive) of the value of R.
NOINLINE int row_str(const char *arg, char *out, size_t cap) {
  int s = to_int(arg);
  const char *c1 = strchr(arg, ':');
  if (!c1) return 0;
  int e = to_int(c1 + 1);
  const char *c2 = strchr(c1 + 1, ':');
  if (!c2 || s < 1 || s > e) return 0;
  char v[V_LINE];
  value_of(c2 + 1, v, sizeof v);
  size_t len = strlen(v);
  if (len < (size_t)s - 1) return 0;
  if ((size_t)e < len) v[e] = 0;
  return put(v + s - 1, out, cap);
}

// "word:" R ":" N: word N of the trimmed value of R.
NOINLINE int row_word(const char *arg, char *out, size_t cap) {
  const char *colon = strchr(arg, ':');
  if (!colon) return 0;
  int n = to_int(colon + 1);
  if (n == -1) return 0;
  char r[V_LINE], v[V_LINE];
  vb_copyn(r, arg, (size_t)(colon - arg));
  v[0] = 0;
  if (r[0]) value_of(r, v, sizeof v);
  trim_buff(v);
  getword(v, n, r);
  return put(r, out, cap);
}

// Formats taken from a page are applied only after check_format accepted them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// "int:" F ":" N: the literal integer N through the integer format F.
NOINLINE int row_int(const char *arg, char *out, size_t cap) {
  const char *colon = strchr(arg, ':');
  size_t flen = colon ? (size_t)(colon - arg) : strlen(arg);
  if (flen > 39) return 0;
  char f[40], d[V_LINE];
  vb_copyn(f, arg, flen);
  int n = colon ? to_int(colon + 1) : 0;
  if (check_format(f, 'd') != 0) return 0;
  snprintf(d, sizeof d, f, n);
  return put(d, out, cap);
}

// "printf:" F ":" V: the first value of the variable V (not evaluated) through the format F.
NOINLINE int row_printf(const char *arg, char *out, size_t cap) {
  size_t flen = 0;
  while (flen < 79 && arg[flen] && arg[flen] != ':') flen++;
  if (arg[flen] != ':') return 0;
  char f[80], tmp[V_LINE], d[V_LINE];
  vb_copyn(f, arg, flen);
  const char *v = V_value_of(arg + flen + 1, tmp, sizeof tmp);
  if (!v) return 0;
  int cls = printf_class(f);
  if (check_format(f, cls) != 0) return 0;
  if (cls == 's') snprintf(d, sizeof d, f, v);
  else if (cls == 'f') snprintf(d, sizeof d, f, (double)strtof(v, nullptr));
  else snprintf(d, sizeof d, f, to_int(v));
  return put(d, out, cap);
}

#pragma GCC diagnostic pop

NOINLINE int row_expr(const char *name, char *out, size_t cap) {
  int vi = 0;
  float vf = 0;
  char d[64];
  switch (EXPR_parser(name + 5, &vi, &vf)) {
    case 1: {
      // The digits of "%d", made here: a counting loop's expression costs no formatter call.
      unsigned v = vi < 0 ? 0u - (unsigned)vi : (unsigned)vi;
      char *e = d + sizeof d;
      *--e = '\0';
      do *--e = (char)('0' + v % 10); while ((v /= 10) != 0);
      if (vi < 0) *--e = '-';
      return put(e, out, cap);
    }
    case 2: vb_format(d, sizeof d, "%f", (double)vf); break;
    default: ERRMSG("EXPR error: %s \n", name); return 0;  // when the report returns: nothing
  }
  return put(d, out, cap);
}

// The built-in names whose value is a short number or date made on the spot ("today", V_ROWS,
// V_DT, V_RANDOM, V_VERSION and the rest); true when name was one of them.
NOINLINE bool row_builtin(const char *name, char *out, size_t cap) {
  char d[64];
  if (name[0] == 't') {
    if (strcmp(name, "today") != 0) return false;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    vb_format(d, sizeof d, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  } else if (prefix(name, "V_ROWS", 6)) {
    vb_format(d, sizeof d, "%d", V_rowcount);
  } else if (prefix(name, "V_DT", 4)) {
    vb_format(d, sizeof d, "%ld", (long)time(nullptr));
  } else if (prefix(name, "V_UDT", 5)) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    vb_format(d, sizeof d, "%ld.%06d", (long)tv.tv_sec, (int)tv.tv_usec);
  } else if (prefix(name, "V_DDT", 5)) {
    vb_format(d, sizeof d, "%d", (int)GetDDT());
  } else if (prefix(name, "V_RANDOM", 8)) {
    if (!V_rq.random_seeded) {
      srandom((unsigned)V_name_pid());
      V_rq.random_seeded = true;
    }
    vb_format(d, sizeof d, "%ld", random());
  } else if (prefix(name, "V_SQLCODE", 9)) {
    vb_format(d, sizeof d, "%d", V_sqlcode);
  } else if (prefix(name, "V_VERSION", 9)) {
    vb_format(d, sizeof d, "%d", VELBRIN_VERSION_NUMBER);
  } else if (prefix(name, "V_INSERT_ID", 11)) {
    vb_format(d, sizeof d, "%d", (int)V_INSERT_ID);
  } else if (prefix(name, "V_NVAL", 6) || prefix(name, "V_NFUN", 6)) {
    int len = 0;
    avl_tree_t &t = name[3] == 'V' ? v_BUFFERS.vtree : v_BUFFERS.ftree;
    int n = t.root ? count_tree(t.root, &len) : 0;
    vb_format(d, sizeof d, "%d [%d]", n, len);
  } else {
    return false;
  }
  put(d, out, cap);
  return true;
}

// A shared-memory value that fills its whole area, delivered through a terminated copy.
NOINLINE int row_shared(const char *name, char *out, size_t cap) {
  char tmp[V_LINE];
  return put(V_value_of(name, tmp, sizeof tmp), out, cap);
}

// The first value of the variable u that name found, delivered straight from the store.
inline __attribute__((always_inline)) int row_variable_at(V_USER *u, const char *name, char *out, size_t cap) {
  const char *v = nullptr;
  if (!u) {
    if (Trace) V_trace("V_get_value: not found {%s} \n", name);
  } else {
    v = u->var.value;
    if (v && u->fixed == 2 && u->cookie > 0) return row_shared(name, out, cap);
  }
  if (!v) {
    if (Trace) V_trace("V_transvalue: no value for: [%s]", name);
    return put("", out, cap);
  }
  return put(v, out, cap);
}

// A name that is no built-in: the first value of that variable.
inline __attribute__((always_inline)) int row_variable(const char *name, char *out, size_t cap) {
  return row_variable_at(V_USER_get(name), name, out, cap);
}

// Runs on every return of V_transvalue.
struct DepthGuard {
  DepthGuard() { V_rq.ref_depth++; }
  ~DepthGuard() { V_rq.ref_depth--; }
};

}  // namespace

const char *V_value_of(const char *name, char *tmp, size_t cap) { return V_value_at(V_USER_get(name), name, tmp, cap); }

const char *V_value_at(V_USER *u, const char *name, char *tmp, size_t cap) {
  if (!u) {
    if (Trace) V_trace("V_get_value: not found {%s} \n", name);
    return nullptr;
  }
  const char *v = u->var.value;
  if (!v) return nullptr;
  if (u->fixed == 2 && u->cookie > 0 && strnlen(v, (size_t)u->cookie) == (size_t)u->cookie) {
    vb_copyn(tmp, cap, v, (size_t)u->cookie);
    return tmp;
  }
  return v;
}

int printf_class(const char *fmt) {
  if (strpbrk(fmt, "sc")) return 's';
  if (strpbrk(fmt, "feg")) return 'f';
  return 'd';
}

int check_format(const char *fmt, int cls) {
  const char *convs = cls == 's' ? "s" : cls == 'f' ? "fFeEgGaA" : cls == 'd' ? "diouxXc" : nullptr;
  if (!convs) return -1;
  int count = 0;
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == '%') continue;
    while (*p && strchr("-+ #0", *p)) p++;
    V_number width = V_read_digits(p);
    if (width.value > V_FMT_WIDTH) return -1;
    p = width.end;
    if (*p == '.') {
      V_number prec = V_read_digits(p + 1);
      if (prec.value > V_FMT_WIDTH) return -1;
      p = prec.end;
    }
    if (!*p || !strchr(convs, *p)) return -1;  // also *, $, length modifiers, %n, a lone %
    if (++count > 1) return -1;
  }
  return count == 1 ? 0 : -1;
}

constexpr char V_REF_FUNCTIONS[] =
    "sh: sql: shq: html: json: str2dt: str: call: crypt: cut: txt2url: trim: url2txt: upper: lower: len: dt2str: day: year: "
    "month: word: int: printf: ftell: expr: env:";
constexpr char V_REF_NAMES[] = "today DIR V_ERRMSG V_ROWS V_DT V_UDT V_DDT V_RANDOM V_SQLCODE V_VERSION V_INSERT_ID V_NVAL V_NFUN";

namespace {

// plain_name passes a text to the rows only when it may be one of them: a function's colon within
// its first eight characters, a built-in name beginning with one of the letters it tests.
constexpr bool rows_reachable() {
  for (const char *f = V_REF_FUNCTIONS; *f;) {
    int i = 0;
    while (f[i] != ':') i++;
    if (i >= 8) return false;
    f += i + 1;
    while (*f == ' ') f++;
  }
  for (const char *n = V_REF_NAMES; *n;) {
    if (*n != 't' && *n != 'V' && *n != 'D') return false;
    while (*n && *n != ' ') n++;
    while (*n == ' ') n++;
  }
  return true;
}
static_assert(rows_reachable());

// Whether the reference text can only name a variable: every function row is a prefix whose
// colon stands within the first eight characters, and the other rows (escapes, "today", the
// V_ names, "DIR") begin with a backslash, 't', 'V' or 'D'.
inline bool plain_name(const char *name) {
  switch (name[0]) {
    case '\\':
    case 't':
    case 'V':
    case 'D':
      return false;
  }
  for (int i = 0; i < 8 && name[i]; i++)
    if (name[i] == ':') return false;
  return true;
}

// The rows, tried after the checks of V_transvalue.
NOINLINE int transvalue_rows(const char *name, char *out, size_t cap) {
  DepthGuard guard;
  // The first character picks the few rows that can match; within a character the rows are
  // tested in the table's order of recognition.
  switch (name[0]) {
    case '\\':
      if (name[1] && name[2] == 0) {  // a lone backslash ends at name[1]
        if (name[1] == 't') return put("\t", out, cap);
        if (name[1] == 'n') return put("\n", out, cap);
        if (name[1] == 'r') return put("\r", out, cap);
      }
      break;
    case 's':
      if (prefix(name, "sh:", 3)) return row_sh(name + 3, out, cap);
      if (prefix(name, "sql:", 4)) return row_sql(name + 4, out, cap);
      if (prefix(name, "shq:", 4)) return row_escape(name + 4, out, cap, shq_byte, '\'');
      if (prefix(name, "str2dt:", 7)) return row_date_conv(name, out, cap, false);
      if (prefix(name, "str:", 4)) return row_str(name + 4, out, cap);
      break;
    case 'h':
      if (prefix(name, "html:", 5)) return row_escape(name + 5, out, cap, html_byte, 0);
      break;
    case 'j':
      if (prefix(name, "json:", 5)) return row_escape(name + 5, out, cap, json_byte, 0);
      break;
    case 'c':
      if (prefix(name, "call:", 5)) return row_call(name + 5, out, cap);
      if (prefix(name, "crypt:", 6)) return row_crypt(name + 6, out, cap);
      if (prefix(name, "cut:", 4)) return row_cut(name + 4, out, cap);
      break;
    case 't':
      if (prefix(name, "txt2url:", 8)) return row_txt2url(name + 8, out, cap);
      if (prefix(name, "trim:", 5)) return row_trim(name + 5, out, cap);
      if (row_builtin(name, out, cap)) return 0;  // "today"
      break;
    case 'u':
      if (prefix(name, "url2txt:", 8)) return row_url2txt(name + 8, out, cap);
      if (prefix(name, "upper:", 6)) return row_case(name + 6, out, cap, true);
      break;
    case 'l':
      if (prefix(name, "lower:", 6)) return row_case(name + 6, out, cap, false);
      if (prefix(name, "len:", 4)) return row_len(name + 4, out, cap);
      break;
    case 'd':
      if (prefix(name, "dt2str:", 7)) return row_date_conv(name, out, cap, true);
      if (prefix(name, "day:", 4)) return row_date_part(name + 4, out, cap, date_DAY);
      break;
    case 'y':
      if (prefix(name, "year:", 5)) return row_date_part(name + 5, out, cap, date_YEAR);
      break;
    case 'm':
      if (prefix(name, "month:", 6)) return row_date_part(name + 6, out, cap, date_MONTH);
      break;
    case 'w':
      if (prefix(name, "word:", 5)) return row_word(name + 5, out, cap);
      break;
    case 'i':
      if (prefix(name, "int:", 4)) return row_int(name + 4, out, cap);
      break;
    case 'p':
      if (prefix(name, "printf:", 7)) return row_printf(name + 7, out, cap);
      break;
    case 'f':
      if (prefix(name, "ftell:", 6)) {
        char d[32];
        vb_format(d, sizeof d, "%ld", V_io_ftell(name + 6));
        return put(d, out, cap);
      }
      break;
    case 'e':
      if (prefix(name, "expr:", 5)) return row_expr(name, out, cap);
      if (prefix(name, "env:", 4)) {
        const char *v = getenv(name + 4);
        return put(v ? v : "", out, cap);
      }
      break;
    case 'V':
      if (name[1] == '_') {
        if (row_builtin(name, out, cap)) return 0;
        if (strcmp(name, "V_ERRMSG") == 0) return put(V_ERRMSG, out, cap);
      }
      break;
    case 'D':
      if (strcmp(name, "DIR") == 0) return put(DIR ? DIR : "", out, cap);
      break;
  }
  return row_variable(name, out, cap);
}

}  // namespace

int V_transvalue(const char *name, char *out, size_t cap) {
  if (out) {
    if (cap == 0) return 0;
    out[0] = 0;
  }
  if (Trace) V_trace("V_transvalue: [%s]", name);
  if (V_rq.ref_depth >= V_REF_DEPTH) {
    ERRMSG("Too deeply nested reference: %s \n", name);
    return 0;
  }
  // Most references name a variable: that row is taken at once. It evaluates no further
  // reference, so the nesting depth need not be counted for it.
  if (plain_name(name)) return row_variable(name, out, cap);
  return transvalue_rows(name, out, cap);
}

bool V_plain_name(const char *name) { return plain_name(name); }

int V_transvalue_kept(const char *name, V_USER **u, uint64_t *gen, char *out, size_t cap) {
  // With the trace on, the lookup's own lines are written: the whole evaluation is made.
  if (Trace) return V_transvalue(name, out, cap);
  if (out) {
    if (cap == 0) return 0;
    out[0] = 0;
  }
  if (V_rq.ref_depth >= V_REF_DEPTH) {
    ERRMSG("Too deeply nested reference: %s \n", name);
    return 0;
  }
  return row_variable_at(V_USER_kept(name, u, gen), name, out, cap);
}

const char *V_value_kept(const char *name, V_USER **u, uint64_t *gen) {
  if (Trace || V_len > 0 || V_rq.ref_depth >= V_REF_DEPTH) return nullptr;
  const V_USER *x = V_USER_kept(name, u, gen);
  if (!x || !x->var.value) return "";
  if (x->fixed == 2 && x->cookie > 0) return nullptr;
  return x->var.value;
}

long GetDDT() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  long d = 0;
  if (V_rq.ddt_set) d = (long)(now.tv_sec - V_rq.ddt_prev.tv_sec) * 1000000L + (long)(now.tv_usec - V_rq.ddt_prev.tv_usec);
  V_rq.ddt_prev = now;
  V_rq.ddt_set = true;
  return d;
}

// Date parts of a "YYYY-MM-DD..." text, cut in place; texts of 9 characters or fewer stay.
static int date_part(char *date, size_t from, size_t len, const char *what) {
  if (strlen(date) <= 9) return -1;
  memmove(date, date + from, len);
  date[len] = 0;
  if (Trace) V_trace("%s: %s", what, date);
  return 0;
}

int date_YEAR(char *date) { return date_part(date, 0, 4, "date_YEAR"); }
int date_MONTH(char *date) { return date_part(date, 5, 2, "date_MONTH"); }
int date_DAY(char *date) { return date_part(date, 8, 2, "date_DAY"); }

// One step of the scramble at key position key_p; advances key_p.
static unsigned char crypt_char(unsigned char key[32], unsigned char ch) {
  int p = key_p;
  unsigned char o = (unsigned char)(((unsigned)key[0] * (unsigned)p) ^ key[p] ^ ch);
  key[p] = (unsigned char)(p < 31 ? key[p] + key[p + 1] : key[31] + key[0]);
  if (key[p] == 0) key[p] = 1;
  key_p = (p + 1) & 31;
  return o;
}

int V_crypt(const char *in, char *out) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char *s = (const unsigned char *)in;
  size_t n = strlen(in);
  out[0] = 0;
  if (n == 0) return -1;
  unsigned char key[32];
  for (size_t i = 0; i < 32; i++) key[i] = s[i % n];
  char *o = out;
  for (size_t i = n; i-- > 0;) {
    unsigned char c = crypt_char(key, s[i]);
    *o++ = hex[c >> 4];
    *o++ = hex[c & 15];
  }
  *o = 0;
  return 0;
}

int trim_buff(char *buff) {
  if (Trace) V_trace("trim_buff: IN= {%s}", buff);
  const char *r = buff;
  char *w = buff;
  while (*r == ' ') r++;
  while (*r) {
    if (*r == ' ') {
      while (r[1] == ' ') r++;
    }
    *w++ = *r++;
  }
  if (w > buff && w[-1] == ' ') w--;
  *w = 0;
  if (Trace) V_trace("trim_buff: OUT= {%s}", buff);
  return 0;
}

int getword(const char *buff, int no, char *word) {
  word[0] = 0;
  if (no < 1) return -1;
  const char *p = buff;
  for (int i = 1; i < no; i++) {
    p += strcspn(p, " \t");
    if (!*p) return -1;
    p++;
  }
  size_t n = strcspn(p, " \t");
  memcpy(word, p, n);
  word[n] = 0;
  return 0;
}
