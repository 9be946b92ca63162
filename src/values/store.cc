// Variable store: the page's named variables, each a list of text values.
//
// Variables are V_USER records in v_BUFFERS.vtree, keyed by their (case-sensitive) name. A
// record and its name are one system allocation; each record owns a work heap that holds its
// value texts and the extra V_var links, so a replacement is one heap reset plus one copy and a
// removal frees everything in two calls. Fixed variables (mode 1) refuse every change; a
// shared-memory variable (mode 2) takes a put as a bounded copy into its attached area.
//
// The value of V_PASSWD never reaches the trace or debug log: it is written as "********".
//
// An add appends without walking the list: once a list has grown long, the record's avl.data
// (a shared-memory variable's snapshot slot, free in every other variable) points at a small
// note of where the list ends, valid while the list still starts with the second entry it saw.
// A loop that lends a variable a list of its own notes that list's end itself, and forgets the
// note before the list goes away.
//
// A user-function call binds an argument that names an existing variable in place: the
// variable's values, heap and modes move to a holder record for the length of the call and
// come back afterwards. Holders are kept for reuse on v_BUFFERS.freelist.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "velbrin/cond.h"
#include "velbrin/runtime.h"
#include "velbrin/store.h"
#include "velbrin/velbrin.h"

uint64_t V_store_gen = 1;

namespace {

avl_tree_t *vtree() {
  avl_tree_t *t = &v_BUFFERS.vtree;
  if (!t->cmp) t->cmp = V_avlcmp;
  return t;
}

// Where a long value list ends: tail is the last entry of the list whose second entry is second.
struct list_end {
  V_var *second;
  V_var *tail;
};

// A list is noted once an add has walked this many entries.
constexpr size_t kNoteAfter = 8;

// Forget the list's end (the slot of a shared-memory variable holds its snapshot instead).
void forget_end(V_USER *u) {
  if (!u->avl.data || u->fixed == 2) return;
  free(u->avl.data);
  u->avl.data = nullptr;
}

// Unlink a record found in the tree and release it with its heap.
void drop(V_USER *u) {
  avl_remove(vtree(), &u->avl);
  forget_end(u);
  V_store_gen++;
  V_heap_free(u->hp);
  free(u);
}

// The last entry of u's list, and the note to keep up to date after appending (null: none).
// A list is noted only when its second entry lies in the variable's own heap: a loop's list
// of its own is walked, as it must be, and never noted.
V_var *list_tail(V_USER *u, list_end **note) {
  auto *le = static_cast<list_end *>(u->avl.data);
  if (le && u->var.next == le->second && !le->tail->next) {
    *note = le;
    return le->tail;
  }
  *note = nullptr;
  V_var *last = &u->var;
  size_t passed = 0;
  for (; last->next; last = last->next) ++passed;
  // Not under the trace: the note's memory would move the heap blocks whose addresses it shows.
  if (passed < kNoteAfter || Trace || !V_heap_owns(u->hp, u->var.next)) return last;
  if (!le) {
    le = static_cast<list_end *>(malloc(sizeof(list_end)));
    if (!le) V_nomem("### No memory...");
    u->avl.data = le;
  }
  le->second = u->var.next;
  *note = le;
  return last;
}

// Exchange the values, heap, modes and list note of two records.
void swap_values(V_USER *a, V_USER *b) {
  std::swap(a->var, b->var);
  std::swap(a->fixed, b->fixed);
  std::swap(a->cookie, b->cookie);
  std::swap(a->clean, b->clean);
  std::swap(a->hp, b->hp);
  std::swap(a->avl.data, b->avl.data);
}

// A post-order collection: candidates of the left subtree, of the right subtree, then the node.
// Only names that begin with the pattern's literal prefix can match, and in the tree's order
// they are one range: a subtree wholly below or above it is passed over, which leaves the
// order of the rest as the walk of the whole tree has it.
struct collection {
  const char *patt;
  size_t n;  // the length of its literal prefix; 0 walks the whole tree
  V_USER **tail;
};

void collect(avl_t *a, collection &c) {
  if (!a) return;
  int side = c.n ? strncmp(static_cast<const char *>(a->key), c.patt, c.n) : 0;
  if (side >= 0) collect(a->left, c);
  if (side <= 0) collect(a->right, c);
  if (side != 0) return;
  auto *u = reinterpret_cast<V_USER *>(a);
  if (u->fixed != 0) return;
  if (V_CMPpatt(c.patt, u->name) != -1) {
    *c.tail = u;
    c.tail = &u->next;
  }
}

// How many leading characters of the pattern every name it matches begins with: its text up
// to the first wildcard, class or escape; none when "||" or "&&" combine several patterns.
size_t literal_prefix(const char *patt) {
  if (strstr(patt, "||") || strstr(patt, "&&")) return 0;
  return strcspn(patt, "*?[!\\");
}

V_USER *collect_from(avl_t *a, const char *patt, size_t n) {
  collection c{patt, n, nullptr};
  V_USER *head = nullptr;
  c.tail = &head;
  collect(a, c);
  *c.tail = nullptr;
  return head;
}

// A pattern made only of ordinary characters matches exactly one name: clearing it needs a
// lookup, not a scan of the whole store.
bool literal_pattern(const char *patt) {
  return *patt && !strpbrk(patt, "*?[]!\\^-|&");
}

}  // namespace

void V_USER_lend_end(V_USER *u, V_var *tail) {
  // Not under the trace, as in list_tail; the slot of a fixed variable is left alone.
  if (Trace || u->fixed) return;
  auto *le = static_cast<list_end *>(u->avl.data);
  if (!le) {
    le = static_cast<list_end *>(malloc(sizeof(list_end)));
    if (!le) V_nomem("### No memory...");
    u->avl.data = le;
  }
  le->second = u->var.next;
  le->tail = tail;
}

void V_USER_forget_end(V_USER *u) { forget_end(u); }

V_USER *V_USER_new(V_heap *, const char *name, const char *value) {
  size_t len = strlen(name);
  auto *u = static_cast<V_USER *>(malloc(sizeof(V_USER) + len + 1));
  V_heap *hp = u ? V_heap_new() : nullptr;
  if (!hp) {
    free(u);
    if (Trace) V_trace("\n==> MALLOC ERROR! no more memory?? ==> EXIT; \n");
    V_nomem("### No memory...");
  }
  memset(u, 0, sizeof(V_USER));
  u->name = reinterpret_cast<char *>(u + 1);
  memcpy(u->name, name, len + 1);
  u->hp = hp;
  u->var.value = V_heap_strdup(hp, value);
  return u;
}

V_USER *V_USER_get(const char *name) {
  // Every page line looks names up, often several: the walk with the comparison inline finds
  // what AVL_search finds; with the trace on, AVL_search is taken for its trace line.
  if (Trace) return reinterpret_cast<V_USER *>(AVL_search(vtree(), const_cast<char *>(name)));
  return reinterpret_cast<V_USER *>(V_name_search(v_BUFFERS.vtree.root, name));
}

V_USER *V_USER_extract(const char *name) {
  V_USER *u = V_USER_get(name);
  if (u) {
    avl_remove(vtree(), &u->avl);
    V_store_gen++;
  }
  return u;
}

int V_USER_del(const char *name) {
  V_USER *u = V_USER_get(name);
  if (!u) return -1;
  drop(u);
  return 0;
}

namespace {

// The put itself, once the record of name (null when there is none) has been looked up.
int put_found(V_USER *u, const char *name, const char *value, int fixed, int cookie) {
  if (u) {
    if (u->fixed == 2) {
      // The area is exactly cookie bytes: pad a short text with zeros, cut a long one with no
      // terminator.
      if (u->var.value && u->cookie > 0) {
        size_t cap = static_cast<size_t>(u->cookie);
        size_t n = strnlen(value, cap);
        memcpy(u->var.value, value, n);
        memset(u->var.value + n, 0, cap - n);
      }
      return 0;
    }
    if (u->fixed) {
      vb_format(V_ERRMSG, sizeof V_ERRMSG, "## Fixed Value: %s", name);
      return -1;
    }
    // An ordinary variable here: its slot holds nothing but a list note.
    if (u->avl.data) {
      free(u->avl.data);
      u->avl.data = nullptr;
    }
    if (cookie) u->cookie = static_cast<int16_t>(cookie);
    if (fixed) u->fixed = static_cast<int16_t>(fixed);
    u->var.value = V_heap_reset_strdup(u->hp, value);
    u->var.next = nullptr;
    u->clean = 0;
  } else {
    u = V_USER_new(v_BUFFERS.hp, name, value);
    if (cookie) u->cookie = static_cast<int16_t>(cookie);
    if (fixed) u->fixed = static_cast<int16_t>(fixed);
    u->avl.key = u->name;
    AVL_insert(vtree(), &u->avl);
  }
  if (Debug) V_debug("  ** %s := %s \n", name, V_logvalue(name, value));
  return 0;
}

}  // namespace

int V_put_value(const char *name, const char *value, int fixed, int cookie) {
  if (!value) value = "";
  if (Trace)
    V_trace("V_put_value: name: [%s] value: [%s] fixed: %d cookie: %d", name, V_logvalue(name, value), fixed,
            cookie);
  return put_found(V_USER_get(name), name, value, fixed, cookie);
}

bool V_count_up_in_place(V_USER *u) {
  // What a put of the sum would leave: an ordinary variable of one value that is the only text
  // of its heap's one small block (V_heap_reset_strdup empties that block and copies the new
  // text to its start, the block then in use up to the next 32-byte address after the text).
  // The text must be what the sum formats to: digits without a leading zero, short enough not
  // to reach INT_MAX, and not all nines, so that the sum has as many digits.
  if (Trace || Debug || !u || u->fixed || u->avl.data || u->var.next) return false;
  const V_heap *hp = u->hp;
  const heapblock_t *mb = hp ? hp->smallreq : nullptr;
  if (!mb || hp->bigreq || mb->m_next) return false;
  char *v = u->var.value;
  const char *data = reinterpret_cast<const char *>(mb) + sizeof(heapblock_t);
  if (v != data || v[0] < '0' || v[0] > '9' || (v[0] == '0' && v[1])) return false;
  size_t n = 1;
  while (n < 10 && v[n] >= '0' && v[n] <= '9') n++;
  if (v[n] || n > 9) return false;
  uintptr_t next = reinterpret_cast<uintptr_t>(data) + n + 1, up = (next + 31) & ~static_cast<uintptr_t>(31);
  if (mb->m_used != static_cast<int16_t>(up - reinterpret_cast<uintptr_t>(data))) return false;
  size_t k = n;
  while (k && v[k - 1] == '9') k--;
  if (k == 0) return false;
  v[k - 1]++;
  for (; k < n; k++) v[k] = '0';
  u->clean = 0;
  return true;
}

int V_put_value_at(V_USER *u, const char *name, const char *value, int fixed, int cookie) {
  // With the trace on, the lookup is made again for its trace line.
  if (Trace) return V_put_value(name, value, fixed, cookie);
  return put_found(u, name, value ? value : "", fixed, cookie);
}

int V_add_value(const char *name, const char *value) {
  if (!value) value = "";
  V_USER *u = V_USER_get(name);
  if (!u) return V_put_value(name, value, 0, 0);
  if (u->fixed) return -1;
  if (u->clean) return V_put_value(name, value, 0, 0);
  list_end *note;
  V_var *last = list_tail(u, &note);
  if (last->value) {
    auto *v = static_cast<V_var *>(V_heap_alloc(u->hp, sizeof(V_var)));
    if (!v) return -1;
    last->next = v;
    last = v;
  }
  last->value = V_heap_strdup(u->hp, value);
  if (note) note->tail = last;
  if (Debug) V_debug("  ** %s add:= %s \n", name, V_logvalue(name, value));
  return 0;
}

char *V_get_value(const char *name) {
  V_USER *u = V_USER_get(name);
  if (!u) {
    if (Trace) V_trace("V_get_value: not found {%s} \n", name);
    return nullptr;
  }
  if (u->fixed == 2 && u->var.value && u->cookie > 0) {
    // A shared-memory area need not hold a zero byte, and another process may change it at
    // any time: callers get a terminated snapshot of at most cookie bytes, kept in the
    // variable's own heap (the tree node's payload slot holds it) and refreshed on every read.
    char *snap = static_cast<char *>(u->avl.data);
    if (!snap) {
      snap = static_cast<char *>(V_heap_alloc(u->hp, u->cookie + 1));
      if (!snap) return nullptr;
      u->avl.data = snap;
    }
    size_t n = strnlen(u->var.value, (size_t)u->cookie);
    memcpy(snap, u->var.value, n);
    snap[n] = '\0';
    return snap;
  }
  return u->var.value;
}

V_USER *scan_tree(avl_t *a, const char *patt) { return collect_from(a, patt, 0); }

int V_clear_value(const char *name_patt) {
  if (Trace) V_trace("V_clear_value: name_patt: [%s] ", name_patt);
  if (literal_pattern(name_patt)) {
    V_USER *u = V_USER_get(name_patt);
    if (!u || u->fixed) return -1;
    drop(u);
    return 0;
  }
  V_USER *list = collect_from(vtree()->root, name_patt, literal_prefix(name_patt));
  if (!list) return -1;
  while (list) {
    V_USER *next = list->next;
    drop(list);
    list = next;
  }
  return 0;
}

int count_tree(avl_t *a, int *len) {
  if (!a) return 0;
  int l = static_cast<int>(strlen(static_cast<const char *>(a->key)));
  if (l > *len) *len = l;
  return 1 + count_tree(a->right, len) + count_tree(a->left, len);
}

V_USER *V_USER_shadow(V_USER *u, const char *name, const char *value) {
  V_USER *h = v_BUFFERS.freelist;
  if (h) {
    v_BUFFERS.freelist = h->next;
  } else {
    h = static_cast<V_USER *>(calloc(1, sizeof(V_USER)));
    if (!h) V_nomem("### No memory...");
    h->hp = V_heap_new();
  }
  swap_values(u, h);
  u->var.value = V_heap_reset_strdup(u->hp, value);
  h->name = const_cast<char *>(name);
  h->next = nullptr;
  return h;
}

void V_USER_unshadow(V_USER *h, V_USER *known) {
  V_USER *r = known ? known : V_USER_get(h->name);
  if (!r) {
    // The body removed the variable: a record is made again for the values kept.
    size_t len = strlen(h->name);
    r = static_cast<V_USER *>(calloc(1, sizeof(V_USER) + len + 1));
    if (!r) V_nomem("### No memory...");
    r->name = reinterpret_cast<char *>(r + 1);
    memcpy(r->name, h->name, len + 1);
    r->avl.key = r->name;
    swap_values(r, h);
    AVL_insert(vtree(), &r->avl);
    free(h);
    return;
  }
  swap_values(r, h);
  // What the name held during the call is released; the holder keeps one empty block.
  forget_end(h);
  h->avl.data = nullptr;  // a shared variable's snapshot: it lives in the heap given back here
  h->var = V_var{};
  h->fixed = h->cookie = h->clean = 0;
  if (h->hp->smallreq->m_next || h->hp->bigreq) {
    V_heap_free(h->hp);
    h->hp = V_heap_new();
  }
  h->name = nullptr;
  h->next = v_BUFFERS.freelist;
  v_BUFFERS.freelist = h;
}

void V_USER_free_spares() {
  while (V_USER *h = v_BUFFERS.freelist) {
    v_BUFFERS.freelist = h->next;
    V_heap_free(h->hp);
    free(h);
  }
}
