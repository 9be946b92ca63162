// Assignment commands: <@set>, <@add>, <@replace>, <@clear> and the assignment fallback V_let,
// which takes every tag line of the form <@name>op argument that no other command took.
//
// Each handler follows the dispatcher's contract: -1 when the line is not its own, 0 (or the
// store's result) when it took it. A put the store refuses (a fixed variable) returns -1 from
// set, add and the fallback, so the dispatcher writes the tag line as text.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/number.h"
#include "velbrin/runtime.h"
#include "velbrin/values.h"

namespace {

// Counters read their numbers as atoi does, held at the int limits past them.
int to_int(const char *s) { return V_int_clamped(s); }

// 32-bit arithmetic that wraps around instead of overflowing.
int wrap_add(int a, int b) { return (int)((unsigned)a + (unsigned)b); }
int wrap_sub(int a, int b) { return (int)((unsigned)a - (unsigned)b); }
int wrap_mul(int a, int b) { return (int)((unsigned)a * (unsigned)b); }

// The debug line of an assignment. It is written before the value is stored, while the log
// cannot yet know a new password, so an assignment to V_PASSWD masks its value itself: both the
// tag line and its expansion are shown up to the end of the name (line_end, buf_end bytes).
void debug_assign(const char *line, size_t line_end, const char *buf, size_t buf_end, bool secret) {
  if (secret) V_debug("%.*s ******** // %.*s ******** \n", (int)line_end, line, (int)buf_end, buf);
  else V_debug("%s // %s \n", line, buf);
}

// Whether the first argument of text names V_PASSWD; *end gets the bytes that argument takes.
bool names_password(const char *text, size_t *end) {
  char name[V_LINE];
  *end = (size_t)V_arg_string(text, name);
  return strcmp(name, "V_PASSWD") == 0;
}

// The debug line of set, add and replace: a V_PASSWD value is hidden, in the line as in its
// expansion.
void debug_value(const V_cmd &cmd) {
  if (!Debug) return;
  size_t raw_end = 0, end = 0;
  bool secret = names_password(cmd.text, &end);
  if (secret) names_password(cmd.args, &raw_end);
  debug_assign(cmd.line, secret ? (size_t)(cmd.args - cmd.line) + raw_end : 0, cmd.text, end, secret);
}

// How much of its text each assignment keeps: <@set> and <@add> the name and the value
// together (the value is cut first), <@replace> each of its three fields.
constexpr size_t kSetText = 997;
constexpr size_t kAddText = V_LINE - 3;
constexpr size_t kReplaceField = 100;  // with its terminator

// The next argument of the text at *pos into val (a buffer as large as the text); advances
// *pos and returns what V_arg_string returned (0: no further argument).
int next_arg(const char *text, size_t *pos, char *val) {
  int used = V_arg_string(text + *pos, val);
  *pos += (size_t)used;
  return used;
}

// Parses name and value; the two together are cut to limit characters (the value first).
void name_value(const char *buf, char *name, char *value, size_t limit) {
  size_t pos = 0;
  next_arg(buf, &pos, name);
  next_arg(buf, &pos, value);
  size_t nl = strlen(name);
  if (nl > limit) name[nl = limit] = 0;
  if (nl + strlen(value) > limit) value[limit - nl] = 0;
}

}  // namespace

int V_set(V_cmd &cmd) {
  debug_value(cmd);
  char name[V_LINE], value[V_LINE];
  name_value(cmd.text, name, value, kSetText);
  return V_put_value(name, value, 0, 0);
}

int V_add(V_cmd &cmd) {
  debug_value(cmd);
  char name[V_LINE], value[V_LINE];
  name_value(cmd.text, name, value, kAddText);
  return V_add_value(name, value);
}

int V_replace(V_cmd &cmd) {
  debug_value(cmd);
  const char *buf = cmd.text;
  char name[V_LINE], search[V_LINE], repl[V_LINE];
  size_t pos = 0;
  next_arg(buf, &pos, name);
  next_arg(buf, &pos, search);
  int third = next_arg(buf, &pos, repl);
  name[kReplaceField - 1] = search[kReplaceField - 1] = repl[kReplaceField - 1] = 0;
  if (third == 0 || search[0] == 0) {
    // When the report returns (an error page is running), the command is skipped.
    ERRMSG("Bad syntax in REPLACE: %s ...", buf);
    return 0;
  }
  char tmp[V_LINE];
  const char *val = V_value_of(name, tmp, sizeof tmp);
  if (!val) {
    if (Trace) V_trace("V_replace: NAME: [%s] not exist or NULL value", name);
    return 0;
  }
  if (Trace) V_trace("V_replace: NAME: [%s] VAL: [%s] replace: [%s] by: [%s]", name, val, search, repl);
  char res[V_LINE];
  size_t slen = strlen(search), rlen = strlen(repl), i = 0;
  const char *p = val;
  while (*p && i + rlen <= V_LINE - 1) {
    if (strncmp(p, search, slen) == 0) {
      memcpy(res + i, repl, rlen);
      i += rlen;
      p += slen;
    } else {
      res[i++] = *p++;
    }
  }
  res[i] = 0;
  V_put_value(name, res, 0, 0);
  if (Trace) V_trace("V_replace: NAME: [%s] NEWVAL: [%s]", name, res);
  return 0;
}

int V_clear(V_cmd &cmd) {
  // <@clear> names a pattern, and has no value to hide.
  if (Debug) debug_assign(cmd.line, 0, cmd.text, 0, false);
  char patt[V_LINE];
  size_t pos = 0;
  next_arg(cmd.text, &pos, patt);
  V_clear_value(patt);
  return 0;
}

namespace {

// The operators of the fallback in the order in which the translated line is searched.
constexpr const char *v_LETOP[] = {">=", ">+=", ">*=", ">/=", ">%=", ">-=", ">$=", ">;=", ">++", ">--"};

// Length of operator k: 2 or 3 characters.
constexpr int op_len(int k) { return v_LETOP[k][2] ? 3 : 2; }

// The operator (an index into v_LETOP) that starts at s, which points at a '>'; -1 for none.
int op_at(const char *s) {
  switch (s[1]) {
    case '=': return 0;
    case '+': return s[2] == '=' ? 1 : s[2] == '+' ? 8 : -1;
    case '*': return s[2] == '=' ? 2 : -1;
    case '/': return s[2] == '=' ? 3 : -1;
    case '%': return s[2] == '=' ? 4 : -1;
    case '-': return s[2] == '=' ? 5 : s[2] == '-' ? 9 : -1;
    case '$': return s[2] == '=' ? 6 : -1;
    case ';': return s[2] == '=' ? 7 : -1;
    default: return -1;
  }
}

// Finds, in one pass, the operator that searching for each operator of v_LETOP in turn over
// the whole text would find first, and its first occurrence; null when the text holds none.
char *find_op(char *text, int *op) {
  // An operator that ranks before every one met so far is met here for the first time.
  int best = 10;
  char *at = nullptr;
  for (char *p = strchr(text, '>'); p; p = strchr(p + 1, '>')) {
    int k = op_at(p);
    if (k >= 0 && k < best) {
      best = k;
      at = p;
      if (best == 0) break;
    }
  }
  if (!at) return nullptr;
  *op = best;
  return at;
}

}  // namespace

int V_let_op(const char *text, int *op) {
  char *at = find_op(const_cast<char *>(text), op);
  return at ? (int)(at - text) : -1;
}

namespace {

// "%d" without the formatting machinery: the hot path of counters.
// The digits are counted first and then written from the end, two at a time.
void int_text(int v, char *out) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
  if (v < 0) *out++ = '-';
  int n = 1;
  for (unsigned t = u; t >= 10; t /= 10) n++;
  out[n] = 0;
  char *e = out + n;
  while (u >= 100) {
    unsigned q = u / 100, r = u - q * 100;
    *--e = pairs[2 * r + 1];
    *--e = pairs[2 * r];
    u = q;
  }
  if (u >= 10) {
    *--e = pairs[2 * u + 1];
    *--e = pairs[2 * u];
  } else {
    *--e = (char)('0' + u);
  }
}

}  // namespace

int V_let(char *line, int compile, int ignore) {
  if (strncmp(line, "<@", 2) != 0) return -1;
  int op = -1;
  char *raw;
  bool dollar;
  V_ref_node *kept = nullptr;
  // A line from the cache: the operator and the '$' were looked for when it was stored.
  if (long rat; V_prepared_let(line, &op, &rat, &dollar, &kept)) {
    raw = rat < 0 ? nullptr : line + rat;
  } else {
    raw = find_op(line, &op);
    dollar = raw && strchr(line, '$');
  }
  if (!raw) return -1;
  if (Trace) V_trace("V_let: {%s} compile: %d  ignore: %d \n", line, compile, ignore);
  if (ignore) return 0;
  char buf[V_LINE];
  char *at;
  if (compile && line[2] != '\n' && !dollar) {
    // Nothing to expand: the translation is the text itself, and the operator the one just
    // found ("<@" holds no '>').
    size_t n = strlen(line + 2);
    memcpy(buf, line + 2, n + 1);
    at = buf + (raw - line - 2);
  } else {
    kept = nullptr;  // the name comes from the expansion
    V_transline(line + 2, buf, compile, V_LINE);
    at = find_op(buf, &op);
  }
  if (Debug) {
    // The tag line names the variable up to its first '>', the expansion up to the operator's.
    bool secret = at && at - buf == 8 && memcmp(buf, "V_PASSWD", 8) == 0;
    size_t ops = secret ? (size_t)op_len(op) : 0;
    debug_assign(line, secret ? (size_t)(raw - line) + ops : 0, buf, secret ? 8 + ops : 0, secret);
  }
  if (!at) {
    if (Trace) V_trace("V_let: ### ERROR : did not find a command!!!");
    return -1;
  }
  const char *rest = at + op_len(op);
  *at = 0;  // buf now holds the variable name
  const char *name = buf;
  char arg[V_LINE], tmp[V_LINE], res[V_LINE];
  V_arg_string(rest, arg);
  // One lookup serves the read of the old value and the put: nothing in between changes the
  // store.
  V_USER *u = kept && !Trace ? V_USER_kept(name, &kept->u, &kept->gen) : V_USER_get(name);
  const char *old = V_value_at(u, name, tmp, sizeof tmp);
  int n = to_int(arg);
  int num = 0;
  switch (op) {
    case 0:  // >=
      return V_put_value_at(u, name, arg, 0, 0);
    case 1: num = wrap_add(old ? to_int(old) : 0, n); break;
    case 2: num = wrap_mul(old ? to_int(old) : 1, n); break;
    case 3: {
      int a = old ? to_int(old) : 1;
      if (n == 0) n = 1;
      num = (n == -1) ? wrap_sub(0, a) : a / n;
      break;
    }
    case 4: {
      int a = old ? to_int(old) : 0;
      if (n == 0) n = 1;
      num = (n == -1) ? 0 : a % n;
      break;
    }
    case 5: num = wrap_sub(old ? to_int(old) : 0, n); break;
    case 6:    // >$= appends the first value of the variable the argument names
    case 7: {  // >;= appends the argument text
      vb_copy(res, old ? old : "");
      const char *more = arg;
      char tmp2[V_LINE];
      if (op == 6) more = V_value_of(arg, tmp2, sizeof tmp2);
      if (more) vb_append(res, more);
      return V_put_value_at(u, name, res, 0, 0);
    }
    case 8:
      if (u && old == u->var.value && V_count_up_in_place(u)) return 0;
      num = wrap_add(old ? to_int(old) : 0, 1);
      break;
    case 9: num = wrap_sub(old ? to_int(old) : 0, 1); break;
  }
  int_text(num, res);
  return V_put_value_at(u, name, res, 0, 0);
}
