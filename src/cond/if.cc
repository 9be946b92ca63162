// Conditional blocks: <@if> and <@elif>, in the one-line form (a condition followed by one tag
// on the same line) and the block form with <@elif> and <@else> parts closed by <@end>.
//
// V_if reads the block's lines itself from the page record, dispatches their tags with the
// ignore flag set for the parts that do not run, and writes the text lines of the part that
// runs. It hands the rest of a block to the block runner, to run it (an <@else> part) or to
// pass over it. <@continue> and <@break> travel outwards through Continue and Break.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velbrin/cgi.h"
#include "velbrin/commands.h"
#include "velbrin/cond.h"
#include "velbrin/db.h"
#include "velbrin/functions.h"
#include "velbrin/interp.h"
#include "velbrin/number.h"
#include "velbrin/runtime.h"
#include "velbrin/values.h"

namespace {

// Tokens of one condition. They are filled and used before anything can re-enter the
// interpreter (the comparisons and checks do not), so one set serves every level.
char kw[V_LINE], arg1[V_LINE], arg2[V_LINE], arg3[V_LINE];

// Takes the next argument of the text at *p into out (empty when there is none).
void next_arg(const char *&p, char *out) { p += V_arg_string(p, out); }

// Whether line begins with the n characters of tag (a mismatch or the terminator stops it).
inline bool starts(const char *line, const char *tag, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (line[i] != tag[i]) return false;
  return true;
}

// What the inline tag holds anywhere: a <@continue> (which decides first), else a <@break>,
// else neither.
enum class flow { none = 0, cont = 1, brk = 2 };  // as V_if_inline_flow tells them
flow inline_flow(const char *text) {
  bool brk = false;
  for (const char *p = strchr(text, '<'); p; p = strchr(p + 1, '<')) {
    if (p[1] != '@') continue;
    if (starts(p + 2, "continue>", 9)) return flow::cont;
    if (!brk && starts(p + 2, "break>", 6)) brk = true;
  }
  return brk ? flow::brk : flow::none;
}

double read_double(const char *s) {
  double d = 0;
  if (sscanf(s, "%lf", &d) != 1) d = 0;
  return d;
}

// Evaluates the translated condition text; 1 true, 0 false.
int evaluate(const char *cond) {
  const char *p = cond;
  next_arg(p, kw);
  if (Trace) V_trace("V_if: {%s} \n", kw);
  const char *k = kw;
  bool neg = k[0] == '!';
  if (neg) ++k;
  int r;
  if (!strcmp(k, "cmp") || !strcmp(k, "icmp") || !strcmp(k, "fcmp")) {
    next_arg(p, arg1);
    next_arg(p, arg2);
    next_arg(p, arg3);
    if (k[0] == 'c') r = V_user_cmp(arg1, arg2, arg3) == 0;
    else if (k[0] == 'i') r = V_user_icmp(V_int_wrapping(arg1), arg2, V_int_wrapping(arg3)) == 0;
    else r = V_user_fcmp(read_double(arg1), arg2, read_double(arg3)) == 0;
  } else if (!strcmp(k, "fmt")) {
    next_arg(p, arg1);
    next_arg(p, arg2);
    const char *v = V_get_value(arg1);
    if (!v) v = arg1;
    if (!strcmp(arg2, "int")) r = V_check_int(v) == 0;
    else if (!strcmp(arg2, "float")) r = V_check_float(v) == 0;
    else if (!strcmp(arg2, "date")) r = V_check_date(v) == 0;
    else {
      // When the report returns (the error page runs), the check counts as false; a negated
      // keyword inverts that, as it does for an unknown comparison operator.
      ERRMSG("Unknown option in FMT: %s \n", arg2);
      r = 0;
    }
  } else if (!strcmp(k, "filled")) {
    next_arg(p, arg1);
    if (Trace) {
      V_trace("Filled...\n");
      V_trace("Filled? {%s}  \n", arg1);
    }
    const char *v = V_get_value(arg1);
    if (Trace) V_trace("after VAL{%s} = %s \n", arg1, v ? v : "NULL");
    r = v && v[0];
  } else if (!strcmp(k, "upload")) {
    next_arg(p, arg1);
    r = V_is_upload(arg1, V_get_value(arg1));
  } else if (!strcmp(k, "EOF")) {
    r = V_eof > 0;
  } else if (!strcmp(k, "exist")) {
    next_arg(p, arg1);
    r = access(arg1, F_OK) == 0;
  } else if (!strcmp(k, "isDir") || !strcmp(k, "isFile")) {
    next_arg(p, arg1);
    struct stat st;
    r = stat(arg1, &st) == 0 && (k[2] == 'D' ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  } else {
    // No keyword: the first word is the left operand itself.
    next_arg(p, arg2);
    next_arg(p, arg3);
    return V_user_cmp(kw, arg2, arg3) == 0;
  }
  return neg ? !r : r;
}

// The rest of a block after its running part: pass over it up to its <@end>.
int skip_rest(V_FILE *r, int c) {
  V_skip_block(r, c);
  return 0;
}

int elif_line(V_FILE *r, char *line, int compile);

// The block loop; line is this level's line buffer.
int block(V_FILE *r, char *line, int c, int active) {
  for (;;) {
    V_run_pending_signals();
    // Each line is prepared once, tested for <@elif>, and dispatched as prepared. (Preparing
    // it a second time, as handing it to V_command would, could join a line that still ends in
    // a backslash with the next page line, or take a comment start that the first preparation
    // put together: a line would then mean something else inside an if body than outside it.)
    int kind = V_read_prepared(r, line);
    if (kind == V_KIND_EOF) break;
    if (Continue) active = 0;
    if (starts(line, "<@elif>", 7)) {
      if (Continue || active) return skip_rest(r, c);
      return elif_line(r, line, c);
    }
    if (V_dispatch(kind, r, line, &c, 1 - active) == 0) continue;
    if (starts(line, "<@end>", 6)) return 0;
    if (starts(line, "<@continue>", 11)) {
      if (active) Continue = 1;
      if (Trace) V_trace("V_if: [continue] ==> %d \n", Continue);
      continue;
    }
    if (starts(line, "<@break>", 8)) {
      if (active) {
        Break = Continue = 1;
        active = 0;
      }
      if (Trace) V_trace("V_if: [break] ==> Continue= %d \n", Continue);
      continue;
    }
    if (starts(line, "<@else>", 7)) break;
    if (active) V_transline(line, nullptr, c);
  }
  // At <@else> or at the end of the page text.
  if (Continue || active) return skip_rest(r, c);
  if (Debug) V_debug("<@else> \n");
  V_notfound(r, c, 0);
  return 0;
}

// The conditional once its trace line is written; tag is the length of its tag.
int run_if(V_FILE *r, char *line, int compile, int ignore, size_t tag) {
  V_Level level;
  if (!level.open()) return 0;
  // The inline tag of the one-line form: from the first "<@" after the tag's next character.
  // For a line from the cache it was found, and what it holds read, when the line was stored.
  char *inl;
  size_t at;
  int known = -1;
  if (V_prepared_if(line, &at, &known)) {
    inl = at ? line + at : nullptr;
  } else {
    inl = line[tag] ? strstr(line + tag + 1, "<@") : nullptr;
  }

  if (ignore) {
    if (!inl) return skip_rest(r, compile);
    // An ignored one-line form consumes what its inline tag would consume when it runs: nothing
    // for a command, its own body for an inline block command, and the following block when no
    // command takes the tag. So nesting is read alike in parts that run and parts that do not.
    if ((known >= 0 ? (flow)known : inline_flow(inl)) != flow::none) return 0;
    V_PoolLine buf;
    vb_copy(buf.line, V_LINE, inl);
    int c = compile;
    if (V_command(r, buf.line, &c, 1) == 0) return 0;
    return skip_rest(r, compile);
  }

  V_PoolLine cond_line;
  char *cond = cond_line.line;  // the translated condition
  if (inl) {
    // The condition is the text up to the inline tag: the line ends there while it is expanded.
    char at = *inl;
    *inl = '\0';
    V_transline(line + tag, cond, compile);
    *inl = at;
  } else {
    V_transline(line + tag, cond, compile);
  }
  if (Debug) V_debug("%s // %s \n", line, cond);
  int res = evaluate(cond);

  if (inl) {
    if (Trace) V_trace("V_if: try as line command: {%s} \n", inl);
    flow f = known >= 0 ? (flow)known : inline_flow(inl);
    if (f == flow::cont) {
      if (res) Continue = 1;
      return 0;
    }
    if (f == flow::brk) {
      if (res) Break = Continue = 1;
      return 0;
    }
  }
  V_PoolLine buf_line;
  char *buf = buf_line.line;  // this level's line buffer
  if (inl) {
    vb_copy(buf, V_LINE, inl);
    int c = compile;
    if (V_command(r, buf, &c, !res) == 0) return 0;
    // No command took the inline tag: the if is a block whose body starts on the next line.
  }
  return block(r, buf, compile, res);
}

// An <@elif> that is not part of a running block runs as an <@if>.
int elif_line(V_FILE *r, char *line, int compile) {
  if (Trace) V_trace("V_if: {%s} compile: %d ignore: %d \n", line, compile, 0);
  return run_if(r, line, compile, 0, 7);
}

}  // namespace

int V_if_inline_flow(const char *text) { return (int)inline_flow(text); }

int V_if(V_cmd &cmd) { return run_if(cmd.r, cmd.line, *cmd.compile, cmd.ignore, 5); }

int V_elif(V_cmd &cmd) { return elif_line(cmd.r, cmd.line, *cmd.compile); }
