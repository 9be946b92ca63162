// Loops: <@while> in its three forms, the plain loop, the loop over a variable's values and the
// loop over the words of its first value.
//
// A body is not stored: each pass sets the page record's read position back to the line after
// the <@while> and lets the block runner run the lines up to the matching <@end>.
//
// The data loops iterate over a private copy of the variable's values, so an assignment to the
// loop variable or its removal inside the body cannot pull the iteration out from under the
// loop; afterwards the variable holds exactly the values it held before the loop.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "velbrin/commands.h"
#include "velbrin/functions.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/values.h"

namespace {

// The start shared by the values and words loops: the loop flags cleared, and the variable
// the loop walks; null (with the body passed over) when it has no value.
V_USER *loop_variable(V_FILE *f, const char *name, int c) {
  Continue = Break = 0;
  V_USER *u = V_USER_get(name);
  if (!u || !u->var.value) {
    V_skip_block(f, c);
    return nullptr;
  }
  return u;
}

void end_loop() {
  if (!ContinueBreak) Continue = Break = 0;
}

// Whether the body that starts at position p is closed by an <@end> of its own.
bool body_closed(V_FILE *f, int c, long p) {
  long saved = f->offset;
  f->offset = p;
  bool closed = V_skip_block(f, c) == 1;
  f->offset = saved;
  return closed;
}

// The plain loop. A body that has its <@end> repeats until a break or a return; a body that
// runs into the end of the page instead runs once.
int V_while_loop(V_FILE *f, int c) {
  if (Trace) V_trace("V_while_loop: compile: %d \n", c);
  Continue = Break = 0;
  long p = f->offset;
  int closed = -1;  // not known yet: only a pass that reaches the end of the text asks
  for (;;) {
    f->offset = p;
    V_notfound(f, c, 0);
    if (Break) break;
    if (closed < 0 && f->offset >= f->size) closed = body_closed(f, c, p);
    if (closed == 0) break;
    Continue = 0;
  }
  end_loop();
  return 0;
}

// A private snapshot of a variable's value list.
struct Snapshot {
  std::vector<std::unique_ptr<char[]>> texts;

  explicit Snapshot(const V_USER *u) {
    for (const V_var *e = &u->var; e; e = e->next) {
      const char *v = e->value ? e->value : "";
      size_t n = strlen(v) + 1;
      texts.emplace_back(new char[n]);
      memcpy(texts.back().get(), v, n);
    }
  }
};

// Puts the variable back as it was before the loop. When the body left the record alone, the
// first entry saved at the start still describes its own values; otherwise the variable is
// built again from the snapshot.
void restore(const char *name, V_USER *orig, const V_var &first, bool untouched, const Snapshot &snap,
             int16_t fixed) {
  V_USER *u = V_USER_get(name);
  if (u && u == orig && untouched) {
    u->var = first;
    return;
  }
  if (u) V_USER_del(name);
  V_put_value(name, snap.texts[0].get(), 0, 0);
  for (size_t i = 1; i < snap.texts.size(); ++i) V_add_value(name, snap.texts[i].get());
  if (fixed == 1) {
    if (V_USER *n = V_USER_get(name)) n->fixed = fixed;
  }
}

size_t count(const V_USER *u) {
  size_t n = 0;
  for (const V_var *e = &u->var; e; e = e->next) ++n;
  return n;
}

// The record a pass shows its element in: the variable itself, or a new one when the body
// removed it.
V_USER *pass_record(const char *name) {
  V_USER *u = V_USER_get(name);
  if (!u) {
    V_put_value(name, "", 0, 0);
    u = V_USER_get(name);
  }
  return u;
}

int V_while_values(V_FILE *f, const char *name, int c) {
  if (Trace) V_trace("V_while_values: name: %s compile: %d \n", name, c);
  long p = f->offset;
  V_USER *u = loop_variable(f, name, c);
  if (!u) return 0;
  if (u->fixed == 2) {
    // A shared-memory variable has its one value in the shared area: one pass, as it is.
    V_notfound(f, c, 0);
    end_loop();
    return 0;
  }
  Snapshot snap(u), iter(u);
  size_t n = iter.texts.size();
  // The private chain that the passes show; only its last entry's link can be changed by the
  // body (an add to the variable), and that is undone before every pass.
  std::vector<V_var> chain(n);
  for (size_t i = 0; i < n; ++i) {
    chain[i].value = iter.texts[i].get();
    chain[i].next = i + 1 < n ? &chain[i + 1] : nullptr;
  }
  V_USER *orig = u;
  V_var first = u->var;
  int16_t fixed = u->fixed;
  V_var shown{};
  for (size_t i = 0; i < n; ++i) {
    chain[n - 1].next = nullptr;
    u = pass_record(name);
    if (!u || u->fixed == 2) break;
    u->var.value = chain[i].value;
    u->var.next = chain[i].next;
    shown = u->var;
    if (i + 1 < n) V_USER_lend_end(u, &chain[n - 1]);
    f->offset = p;
    V_notfound(f, c, 0);
    if (Break) break;
    Continue = 0;
  }
  u = V_USER_get(name);
  if (u) V_USER_forget_end(u);
  bool untouched = u && u->var.value == shown.value && u->var.next == shown.next && !chain[n - 1].next;
  restore(name, orig, first, untouched, snap, fixed);
  end_loop();
  return 0;
}

int V_while_words(V_FILE *f, const char *name, const char *sep, int c) {
  if (Trace) V_trace("V_while_words: name: %s sep: {%s} compile: %d \n", name, sep, c);
  long p = f->offset;
  V_USER *u = loop_variable(f, name, c);
  if (!u) return 0;
  Snapshot snap(u);
  const char *text = snap.texts[0].get();
  size_t len = strlen(text);
  // The tokenizer copies a whole word: the word buffer is as large as the text (and as the
  // shared area, whose writes go to the first value), a word is cut to V_LINE - 1 characters.
  size_t cap = len + 1;
  if (cap < (size_t)V_LINE) cap = V_LINE;
  if (u->fixed == 2 && (size_t)u->cookie + 1 > cap) cap = (size_t)u->cookie + 1;
  std::unique_ptr<char[]> word(new char[cap]());
  V_USER *orig = u;
  V_var first = u->var;
  int16_t fixed = u->fixed;
  const char *s = sep[0] ? sep : nullptr;
  size_t pos = 0;
  bool any = false;
  for (;;) {
    int k = V_arg_string_sep(text + pos, word.get(), s);
    if (k == 0) break;
    pos += k;
    word[V_LINE - 1] = 0;
    any = true;
    u = pass_record(name);
    if (!u) break;
    u->var.value = word.get();
    f->offset = p;
    V_notfound(f, c, 0);
    if (Break) break;
    Continue = 0;
  }
  if (!any) V_skip_block(f, c);
  u = V_USER_get(name);
  const char *shown = any ? word.get() : first.value;
  bool untouched = u && u->var.value == shown && u->var.next == first.next && count(u) == snap.texts.size();
  if (fixed == 2) {
    if (u && u == orig) u->var.value = first.value;
  } else {
    restore(name, orig, first, untouched, snap, fixed);
  }
  end_loop();
  return 0;
}

}  // namespace

int V_while(V_cmd &cmd) {
  V_FILE *f = cmd.r;
  int compile = *cmd.compile;
  V_PoolLine tok_buf;
  char *tok = tok_buf.line;
  const char *p = cmd.text;
  int n = V_arg_string(p, tok);
  if (n == 0) return V_while_loop(f, compile);
  p += n;
  char form[20], name[100], sep[100];
  vb_copy(form, tok);
  n = V_arg_string(p, tok);
  p += n;
  vb_copy(name, tok);
  V_arg_string(p, tok);
  vb_copy(sep, tok);
  if (!strcmp(form, "words")) return V_while_words(f, name, sep, compile);
  if (!strcmp(form, "values")) return V_while_values(f, name, compile);
  return ERRMSG("Unknown option: %s in WHILE...", form);
}
