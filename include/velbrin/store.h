// Variable store: named variables with lists of text values (src/values/store.cc).
#pragma once
#include <cstdint>

#include "velbrin/heap.h"
#include "velbrin/tree.h"

struct V_var {
  V_var *next;  // next value, or null
  char *value;  // value text, or null when the entry holds no text yet
};

struct V_USER {
  avl_t avl;       // tree node; key points at name
  char *name;      // stored in the same allocation, after the record
  V_var var;       // first value
  int16_t fixed;   // 0 ordinary, 1 fixed, 2 shared-memory variable
  int16_t cookie;  // shared-memory variables: length of the area in bytes
  int16_t clean;
  V_heap *hp;      // the variable's own heap: its value texts and extra V_var entries
  V_USER *next;    // list link for the pattern scan and for user-function calls
  // avl.data: a shared-memory variable's snapshot of its area; in any other variable, where
  // its value list ends once the list is long (store.cc), or null.
};

// Changes each time a variable record enters or leaves the store, and at no other time: a
// record found by name stays the record of that name (or the name stays unbound) for as long
// as the generation is the one seen at the lookup. Every path that inserts into or removes from
// v_BUFFERS.vtree moves it on: AVL_insert and AVL_remove on that tree, and the store's own
// removals. It starts at 1, so that 0 can stand for "never looked up"; it is never reset.
extern uint64_t V_store_gen;

V_USER *V_USER_new(V_heap *hpX, const char *name, const char *value);
// The node of a tree ordered by strcmp of its keys (the variable and function trees) whose key
// is name, or null: the walk AVL_search makes, with the byte-wise comparison inline and without
// its trace line.
inline avl_t *V_name_search(avl_t *n, const char *name) {
  const auto *key = reinterpret_cast<const unsigned char *>(name);
  const unsigned char k0 = key[0];
  while (n) {
    const auto *k = static_cast<const unsigned char *>(n->key);
    if (k[0] != k0) {  // most nodes differ in the first byte
      n = k[0] > k0 ? n->left : n->right;
      continue;
    }
    const unsigned char *p = key;
    while (*k == *p && *k) {
      ++k;
      ++p;
    }
    if (*k == *p) return n;
    n = *k > *p ? n->left : n->right;
  }
  return nullptr;
}
V_USER *V_USER_get(const char *name);
// V_USER_get of name for a caller that keeps the record found by its last lookup of the same
// name in *u, made at generation *gen (0 for none): looked up again only when the store has
// gained or lost a variable since. Not for the trace, whose lookups write lines.
inline V_USER *V_USER_kept(const char *name, V_USER **u, uint64_t *gen) {
  if (*gen != V_store_gen) {
    *u = V_USER_get(name);
    *gen = V_store_gen;
  }
  return *u;
}
V_USER *V_USER_extract(const char *name);
int V_USER_del(const char *name);
int V_put_value(const char *name, const char *value, int fixed, int cookie);
// V_put_value for a caller that has just looked name up: u is what V_USER_get(name) returned
// (null for none), and nothing has changed the store since.
int V_put_value_at(V_USER *u, const char *name, const char *value, int fixed, int cookie);
// For "++" on the record u (found by V_USER_get): when its value is a decimal number that the
// sum can replace in place with exactly the bytes and heap state V_put_value_at of the sum would
// leave, does that and returns true; else changes nothing and returns false.
bool V_count_up_in_place(V_USER *u);
int V_add_value(const char *name, const char *value);
// A loop that lends the variable u a value list of its own (u->var, then the loop's entries up
// to tail) tells the store where it ends, so that an add to it does not walk it; the loop calls
// V_USER_forget_end before its entries go away. Neither does anything under the trace.
void V_USER_lend_end(V_USER *u, V_var *tail);
void V_USER_forget_end(V_USER *u);
char *V_get_value(const char *name);
int V_clear_value(const char *name_patt);
V_USER *scan_tree(avl_t *a, const char *patt);
// Argument binding in place. V_USER_shadow gives the variable u the one value value, in a heap
// of its own and with mode 0, and returns a holder record (outside the store) that keeps what u
// held, for the variable name (a text that outlives the holder). V_USER_unshadow gives the kept
// values back to the variable of that name, made again when it was removed meanwhile, and
// releases what it held instead; a caller that knows the variable's record (u, with no
// variable added or removed since the shadow: V_store_gen unchanged) passes it, else null.
// V_USER_free_spares frees the holders kept for reuse.
V_USER *V_USER_shadow(V_USER *u, const char *name, const char *value);
void V_USER_unshadow(V_USER *h, V_USER *known = nullptr);
void V_USER_free_spares();
int count_tree(avl_t *a, int *len);
