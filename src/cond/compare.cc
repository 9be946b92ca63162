// Value checks and comparisons: the format checks behind "fmt", today's date, the operators of
// "cmp", "icmp" and "fcmp", and the pattern test V_CMPpatt with its cache of compiled patterns.
//
// Every result is 0 for yes (valid, true, matched) and -1 for no.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "velbrin/cond.h"
#include "velbrin/number.h"
#include "velbrin/pattern.h"
#include "velbrin/runtime.h"

namespace {

// Largest day of each month; February always allows 29, whatever the year.
constexpr int daylong[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A date field: digits, the first of which may be "-"; copied into out when valid.
int V_get_int(const char *field, int len, char *out) {
  for (int k = 0; k < len; k++) {
    if (!is_digit(field[k]) && !(k == 0 && field[k] == '-')) return -1;
    out[k] = field[k];
  }
  out[len] = 0;
  return 0;
}

// One row of the compiled-pattern cache. The text's length and hash let a lookup pass over
// rows without touching their texts.
struct pattCACHE {
  char *patt;         // private copy of the pattern text; null while the row is empty
  kel_PATT *kelPATT;  // the compiled pattern (null for the empty pattern)
  size_t len;
  uint32_t hash;
};

constexpr int CACHE_ROWS = 128;
pattCACHE cache[CACHE_ROWS];
int curr;  // the row filled last

uint32_t patt_hash(const char *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t k = 0; k < n; k++) h = (h ^ static_cast<unsigned char>(p[k])) * 16777619u;
  return h;
}

// The cache lookup and fill for the pattern text p[0..n) (not necessarily terminated there).
int cmp_exec(const char *p, size_t n, const char *text) {
  uint32_t h = patt_hash(p, n);
  int i = 0;
  for (; i < CACHE_ROWS && cache[i].patt; i++) {
    const pattCACHE &row = cache[i];
    if (row.hash == h && row.len == n && memcmp(row.patt, p, n) == 0) return kel_EXEpatt(row.kelPATT, text);
  }
  if (i < CACHE_ROWS) {
    curr = i;
  } else {
    curr = (curr + 1) % CACHE_ROWS;  // full: rows are replaced in turn
    pattCACHE &old = cache[curr];
    kel_FREEpatt(old.kelPATT);
    free(old.patt);
    old = pattCACHE{};
  }
  pattCACHE &row = cache[curr];
  char *copy = static_cast<char *>(malloc(n + 1));
  if (!copy) V_nomem("### No memory...");
  memcpy(copy, p, n);
  copy[n] = 0;
  kel_PATT *compiled = kel_LOADpatt(copy);
  // A pattern that compiles to no nodes (the empty text) is reported with the message of a
  // failed compilation, which ends the request. While messages are suppressed (the error page
  // runs) the row is kept, and its null pattern matches every text.
  if (!compiled) ERRMSG("### No memory...");
  row.patt = copy;
  row.kelPATT = compiled;
  row.len = n;
  row.hash = h;
  return kel_EXEpatt(compiled, text);
}

}  // namespace

int V_check_int(const char *text) {
  for (int k = 0; text[k]; k++)
    if (!is_digit(text[k]) && !(k == 0 && text[k] == '-')) return -1;
  return 0;
}

int V_check_float(const char *text) {
  bool dot = false;
  for (int k = 0; text[k]; k++) {
    char c = text[k];
    if (c == '.') {
      if (dot) return -1;
      dot = true;
    } else if (!is_digit(c) && !(k == 0 && c == '-')) {
      return -1;
    }
  }
  return 0;
}

int V_check_date(const char *text) {
  if (strlen(text) != 10 || text[4] != '-' || text[7] != '-') return -1;
  char year[5], month[3], day[3];
  if (V_get_int(text, 4, year) || V_get_int(text + 5, 2, month) || V_get_int(text + 8, 2, day)) return -1;
  int m = V_int_wrapping(month);
  if (m < 1 || m > 12) return -1;
  int d = V_int_wrapping(day);
  if (d < 1 || d > daylong[m - 1]) return -1;
  return 0;
}

char *V_today(V_heap *hp) {
  time_t now = time(nullptr);
  const struct tm *tm = localtime(&now);
  if (!tm) return nullptr;
  char buf[32];
  int len = vb_format(buf, sizeof buf, "%04d-%02d-%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
  char *out = static_cast<char *>(V_heap_alloc(hp, len + 2));
  if (out) vb_copy(out, len + 2, buf);
  return out;
}

int V_user_cmp(const char *a, const char *op, const char *b) {
  if (Trace) V_trace("V_user_cmp( %s, %s, %s )", a, op, b);
  if (!strcmp(op, "like")) return V_CMPpatt(b, a) != -1 ? 0 : -1;
  if (!strcmp(op, "vlike")) {
    const char *v = V_get_value(a);
    return v && V_CMPpatt(b, v) != -1 ? 0 : -1;
  }
  if (!strcmp(op, "!like")) return V_CMPpatt(b, a) == -1 ? 0 : -1;
  if (!strcmp(op, "!vlike")) {
    const char *v = V_get_value(a);
    return !v || V_CMPpatt(b, v) == -1 ? 0 : -1;
  }
  if (!strcmp(op, ">=") || !strcmp(op, "&ge;") || !strcmp(op, "&gt;=")) return strcmp(a, b) >= 0 ? 0 : -1;
  if (!strcmp(op, "<=") || !strcmp(op, "&le;") || !strcmp(op, "&lt;=")) return strcmp(a, b) <= 0 ? 0 : -1;
  if (!strcmp(op, "!=")) return strcmp(a, b) != 0 ? 0 : -1;
  if (!strcmp(op, "==")) return strcmp(a, b) == 0 ? 0 : -1;
  if (!strcmp(op, ">") || !strcmp(op, "&gt;")) return strcmp(a, b) > 0 ? 0 : -1;
  if (!strcmp(op, "<") || !strcmp(op, "&lt;")) return strcmp(a, b) < 0 ? 0 : -1;
  if (!strcmp(op, "=")) return strcmp(a, b) == 0 ? 0 : -1;
  ERRMSG("Unknown CMP operator: %s \n", op);
  return -1;
}

namespace {

// The relation operators shared by icmp and fcmp. 0 when op is one of them and the relation
// holds, -1 when it does not hold, 1 for an unknown operator.
template <typename T>
int relation(T a, const char *op, T b) {
  // Every operator text is distinct, so the row that matches is found by its first character.
  switch (op[0]) {
    case '>':
      if (op[1] == '=' && op[2] == 0) return a >= b ? 0 : -1;
      if (op[1] == 0) return a > b ? 0 : -1;
      break;
    case '<':
      if (op[1] == '=' && op[2] == 0) return a <= b ? 0 : -1;
      if (op[1] == 0) return a < b ? 0 : -1;
      break;
    case '!':
      if (op[1] == '=' && op[2] == 0) return a != b ? 0 : -1;
      break;
    case '=':
      if (op[1] == '=' && op[2] == 0) return a == b ? 0 : -1;
      if (op[1] == 0) return a == b ? 0 : -1;
      break;
    case '&':
      if (!strcmp(op, "&ge;") || !strcmp(op, "&gt;=")) return a >= b ? 0 : -1;
      if (!strcmp(op, "&le;") || !strcmp(op, "&lt;=")) return a <= b ? 0 : -1;
      if (!strcmp(op, "&gt;")) return a > b ? 0 : -1;
      if (!strcmp(op, "&lt;")) return a < b ? 0 : -1;
      break;
  }
  return 1;
}

}  // namespace

int V_user_icmp(int a, const char *op, int b) {
  if (Trace) V_trace("V_user_icmp( %d, %s, %d )", a, op, b);
  int r = relation(a, op, b);
  if (r != 1) return r;
  ERRMSG("Unknown ICMP operator: %s \n", op);
  return -1;
}

int V_user_fcmp(double a, const char *op, double b) {
  if (Trace) V_trace("V_user_fcmp( %f, %s, %f )", a, op, b);
  int r = relation(a, op, b);
  if (r != 1) return r;
  ERRMSG("Unknown FCMP operator: %s \n", op);
  return -1;
}

int V_CMPpatt(const char *patt, const char *text) {
  const char *e = patt;
  for (;;) {
    // One pass finds the first "||", the first "&&" and the end of the text.
    const char *o = nullptr, *a = nullptr, *end = e;
    for (; *end; end++) {
      if (end[0] == '|' && end[1] == '|') {
        o = end;
        break;
      }
      if (!a && end[0] == '&' && end[1] == '&') a = end;
    }
    if (o) {
      if (cmp_exec(e, o - e, text) == 0) return 0;
      e = o + 2;
    } else if (a) {
      if (cmp_exec(e, a - e, text) != 0) return -1;
      e = a + 2;
    } else {
      return cmp_exec(e, end - e, text);
    }
  }
}

int V_CMPexec(const char *patt, const char *text) { return cmp_exec(patt, strlen(patt), text); }

int V_CMProw(const char *patt) {
  size_t n = strlen(patt);
  for (int i = 0; i < CACHE_ROWS && cache[i].patt; i++)
    if (cache[i].len == n && memcmp(cache[i].patt, patt, n) == 0) return i;
  return -1;
}
