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
#include <initializer_list>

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

// The condition keywords, and the no-keyword form whose first word is the left operand.
enum class key : unsigned char { cmp, icmp, fcmp, fmt, filled, upload, eof, exist, isdir, isfile, none };
constexpr int kNeg = 16;  // added to a keyword's code when "!" negates it

// The code of the first word w of a condition.
int key_of(const char *w) {
  const char *k = w[0] == '!' ? w + 1 : w;
  key c = key::none;
  if (!strcmp(k, "cmp")) c = key::cmp;
  else if (!strcmp(k, "icmp")) c = key::icmp;
  else if (!strcmp(k, "fcmp")) c = key::fcmp;
  else if (!strcmp(k, "fmt")) c = key::fmt;
  else if (!strcmp(k, "filled")) c = key::filled;
  else if (!strcmp(k, "upload")) c = key::upload;
  else if (!strcmp(k, "EOF")) c = key::eof;
  else if (!strcmp(k, "exist")) c = key::exist;
  else if (!strcmp(k, "isDir")) c = key::isdir;
  else if (!strcmp(k, "isFile")) c = key::isfile;
  if (c == key::none) return (int)c;
  return (int)c + (k != w ? kNeg : 0);
}

// Decides the condition whose first four words are w (missing words empty) and whose first word
// has the code code; 1 true, 0 false.
int decide(int code, const char *const w[V_COND_WORDS]) {
  if (Trace) V_trace("V_if: {%s} \n", w[0]);
  int r;
  switch ((key)(code & ~kNeg)) {
    case key::cmp: r = V_user_cmp(w[1], w[2], w[3]) == 0; break;
    case key::icmp: r = V_user_icmp(V_int_wrapping(w[1]), w[2], V_int_wrapping(w[3])) == 0; break;
    case key::fcmp: r = V_user_fcmp(read_double(w[1]), w[2], read_double(w[3])) == 0; break;
    case key::fmt: {
      const char *v = V_get_value(w[1]);
      if (!v) v = w[1];
      if (!strcmp(w[2], "int")) r = V_check_int(v) == 0;
      else if (!strcmp(w[2], "float")) r = V_check_float(v) == 0;
      else if (!strcmp(w[2], "date")) r = V_check_date(v) == 0;
      else {
        // When the report returns (the error page runs), the check counts as false; a negated
        // keyword inverts that, as it does for an unknown comparison operator.
        ERRMSG("Unknown option in FMT: %s \n", w[2]);
        r = 0;
      }
      break;
    }
    case key::filled: {
      if (Trace) {
        V_trace("Filled...\n");
        V_trace("Filled? {%s}  \n", w[1]);
      }
      const char *v = V_get_value(w[1]);
      if (Trace) V_trace("after VAL{%s} = %s \n", w[1], v ? v : "NULL");
      r = v && v[0];
      break;
    }
    case key::upload: r = V_is_upload(w[1], V_get_value(w[1])); break;
    case key::eof: r = V_eof > 0; break;
    case key::exist: r = access(w[1], F_OK) == 0; break;
    case key::isdir:
    case key::isfile: {
      struct stat st;
      bool dir = (code & ~kNeg) == (int)key::isdir;
      r = stat(w[1], &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
      break;
    }
    default:
      // No keyword: the first word is the left operand itself.
      return V_user_cmp(w[0], w[1], w[2]) == 0;
  }
  return code & kNeg ? !r : r;
}

// Evaluates the translated condition text; 1 true, 0 false.
int evaluate(const char *cond) {
  const char *p = cond;
  next_arg(p, kw);
  next_arg(p, arg1);
  next_arg(p, arg2);
  next_arg(p, arg3);
  const char *const w[V_COND_WORDS] = {kw, arg1, arg2, arg3};
  return decide(key_of(kw), w);
}

// Expands the cut condition text (the line from tag up to the inline tag inl, or to its end)
// into cond and evaluates it. The words are those of the plan, with each reference's value in
// its place where that value is a word of its own; otherwise the expanded text is tokenized.
int evaluate_planned(char *line, size_t tag, char *inl, V_parse *cut, const V_cond_plan &plan, char *cond) {
  V_span at[V_PARSE_REFS];
  bool was_cut;
  if (inl) {
    char c = *inl;
    *inl = '\0';
    was_cut = V_transline_spans(line + tag, cut, cond, V_LINE, at);
    *inl = c;
  } else {
    was_cut = V_transline_spans(line + tag, cut, cond, V_LINE, at);
  }
  if (Debug) V_debug("%s // %s \n", line, cond);
  if (was_cut) return evaluate(cond);
  const char *w[V_COND_WORDS] = {"", "", "", ""};
  for (int i = 0; i < plan.nwords; i++) {
    int k = plan.ref[i];
    if (k < 0) {
      w[i] = plan.words + plan.lit[i];
    } else {
      if (!V_arg_is_word(cond + at[k].at, at[k].len)) return evaluate(cond);
      w[i] = cond + at[k].at;
    }
  }
  // Each value is followed by a space of the text or by its end: it ends there as a word.
  for (int i = 0; i < plan.nwords; i++)
    if (int k = plan.ref[i]; k >= 0) cond[at[k].at + at[k].len] = '\0';
  return decide(plan.key >= 0 ? plan.key : key_of(w[0]), w);
}

// The longest value a condition planned as direct takes straight from the store: four of them
// and the literal text fit the condition buffer, so the expansion would not have cut them.
constexpr size_t kDirectMax = 1024;

// Whether the value v of a planned word is that word, as V_arg_string takes it from the text.
bool whole_word(const char *v) {
  size_t n = strnlen(v, kDirectMax + 1);
  return n <= kDirectMax && V_arg_is_word(v, n);
}

// The value of the variable of word i of a direct plan, or null (see V_value_kept).
inline const char *word_value(V_parse *P, const V_cond_plan &plan, int i) {
  V_ref_node &r = P->ref[plan.ref[i]];
  return V_value_kept(P->names + r.name, &r.u, &r.gen);
}

// evaluate_direct for a condition other than a literal icmp.
__attribute__((noinline)) int direct_words(V_parse *P, const V_cond_plan &plan) {
  const char *w[V_COND_WORDS];
  for (int i = 0; i < V_COND_WORDS; i++) {
    if (plan.ref[i] < 0) {
      w[i] = plan.words + plan.lit[i];
    } else if (!(w[i] = word_value(P, plan, i)) || !whole_word(w[i])) {
      return -1;
    }
  }
  return decide(plan.key >= 0 ? plan.key : key_of(w[0]), w);
}

// A condition planned as direct, its words taken straight from the store; -1 when that cannot
// tell what the expanded text tells (the trace or the debug line is on, a value is no word of
// its own), and nothing has been done then. The operands of a literal icmp are read as numbers:
// blanks, a sign and digits up to the value's end, which is what V_int_wrapping reads of the
// word they make.
int evaluate_direct(V_parse *P, const V_cond_plan &plan) {
  if (Trace || Debug) return -1;
  if (plan.key >= 0 && (plan.key & ~kNeg) == (int)key::icmp) {
    int n[2];
    for (int j = 0; j < 2; j++) {
      const int i = j ? 3 : 1;
      if (plan.ref[i] < 0) {
        n[j] = plan.num[i];
        continue;
      }
      const char *v = word_value(P, plan, i);
      if (!v) return -1;
      V_number x = V_read_long(v);
      if (x.end == v || *x.end || x.end - v > 32) return -1;
      n[j] = (int)x.value;
    }
    const char *op = plan.words + plan.lit[2];
    if (plan.ref[2] >= 0 && (!(op = word_value(P, plan, 2)) || !whole_word(op))) return -1;
    int r = V_user_icmp(n[0], op, n[1]) == 0;
    return plan.key & kNeg ? !r : r;
  }
  return direct_words(P, plan);
}

}  // namespace

bool V_if_plan(const char *t, const V_parse *P, V_cond_plan *plan) {
  V_cond_plan x{};
  x.key = -1;
  size_t used = 0;  // in x.words
  int w = 0;        // words begun
  enum { between, in_literal, in_value } at = between;
  // Takes the literal run of n characters at from: 1 when a fifth word begins, -1 when the run
  // joins a value, else 0.
  auto literal = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; i++) {
      char c = t[i];
      if (c == ' ') {
        if (at == in_literal) x.words[used++] = '\0';
        at = between;
        continue;
      }
      if (at == in_value) return -1;
      if (at == between) {
        if (w == V_COND_WORDS) return 1;
        x.ref[w] = -1;
        x.lit[w++] = (unsigned char)used;
        at = in_literal;
      }
      if (used + 3 > sizeof x.words) return -1;  // room for its terminator and an empty word
      x.words[used++] = c;
    }
    return 0;
  };
  int done = 0;
  for (int k = 0; k < P->nrefs && !done; k++) {
    done = literal(P->ref[k].lit, P->ref[k].lit_len);
    if (done < 0 || (!done && at != between)) return false;
    if (done) break;
    if (w == V_COND_WORDS) {  // the reference begins a fifth word
      done = 1;
      break;
    }
    x.ref[w++] = (signed char)k;
    at = in_value;
  }
  if (!done) done = literal(P->tail, P->tail_len);
  if (done < 0) return false;
  if (at == in_literal) x.words[used++] = '\0';
  x.nwords = (unsigned char)w;
  for (int i = 0; i < w; i++)
    if (x.ref[i] < 0 && !V_arg_is_word(x.words + x.lit[i], strlen(x.words + x.lit[i]))) return false;
  if (w == 0 || x.ref[0] < 0) x.key = (signed char)key_of(w ? x.words + x.lit[0] : "");
  int values = 0;
  for (int i = 0; i < w; i++) {
    if (x.ref[i] < 0) x.num[i] = V_int_wrapping(x.words + x.lit[i]);
    else if (P->ref[x.ref[i]].plain) values++;
  }
  for (int i = w; i < V_COND_WORDS; i++) {  // a missing word is an empty literal
    x.ref[i] = -1;
    x.lit[i] = (unsigned char)used;
  }
  x.direct = values == P->nrefs;
  *plan = x;
  return true;
}

namespace {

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
  V_parse *cut = nullptr;
  const V_cond_plan *plan = nullptr;
  if (V_prepared_if(line, &at, &known, &cut, &plan)) {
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
  int res;
  if (plan && compile && !(IgnoreEmpty && line[tag] == '\n')) {
    res = plan->direct ? evaluate_direct(cut, *plan) : -1;
    if (res < 0) res = evaluate_planned(line, tag, inl, cut, *plan, cond);
  } else {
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
    res = evaluate(cond);
  }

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
