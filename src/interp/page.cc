// Page cache and line loop: loading a page once per file version, reading its lines, running it.
//
// V_printfile runs one page (the main page, every include, the error page). Page records are
// kept newest first and are never freed one by one: user functions and the prepared-line cache
// keep pointers into them. A long store is searched through an index by path. Every reader of
// page lines goes through V_fgets and moves the record's read position; a run that reuses a
// record puts the caller's position back when it ends, so a page may include itself, and a run
// always starts its record at the first line.
//
// A record lives in one of two stores. The request's store is the work heap: the reset frees
// it with the records, which is all a one-request process needs. A resident process switches
// on the warm store (V_pages_keep), a heap of the process part that the reset leaves alone, so
// that a page read and prepared once is not read again while its file stays as it was. A stat
// of the file comes first at every run; at the first run of a request a kept record answers
// only the same identity, size, and modification and change times to the nanosecond, so a
// page edited, replaced or deleted since is seen. A record holds nothing of a request: its
// text and file status, and the request that last checked it (the read position is set by
// every run and every function call, and user functions are defined in the request's store as
// the page runs). Over its bound the warm store takes no new record: the request's store holds
// them instead, and the reset drops the warm store whole, with the prepared lines that point
// into it (unless the page alone is larger than the bound). Under the trace the request's store is used, so that a traced request shows the
// loads and heap lines a fresh process shows.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"
#include "velbrin/values.h"

// Pages include pages at most this deep below the first one.
constexpr int kIncludeDepth = 10;

int V_fgets(char *buf, int n, V_FILE *f) {
  if (!Trace) return V_fgets_untraced(buf, n, f);
  V_trace("V_fgets:IN fp->size= %d fp->offset= %d\n", (int)f->size, (int)f->offset);
  int len = V_fgets_untraced(buf, n, f);
  if (len) {
    V_trace("V_fgets:OUT fp->size= %d fp->offset= %d\n", (int)f->size, (int)f->offset);
    V_trace("V_fgets: return( %d )  buff={%s}\n", len, buf);
  }
  return len;
}

static bool same_file(const V_FILE *f, const char *path, const struct stat &st) {
  return strncmp(f->path, path, sizeof f->path) == 0 && f->stat.st_dev == st.st_dev &&
         f->stat.st_ino == st.st_ino && f->stat.st_size == st.st_size &&
         f->stat.st_mtime == st.st_mtime;
}

// A store's index, made once a lookup has walked past kIndexAfter records: a hash table by
// path, in the store's heap, so that whatever empties the store drops it too. The cache
// never holds two records of the same path and file status (a page is loaded only when no
// record matches), so the index finds the very record that the walk of the list finds. It is
// not made under the trace: its memory would move the heap blocks whose addresses the trace
// shows.
struct V_PAGE_INDEX {
  V_FILE *newest;  // the newest record held; records loaded since are added at the next lookup
  size_t held;
  size_t mask;     // the number of slots less one, a power of two less one
  V_FILE **slot;
};

namespace {

constexpr size_t kIndexAfter = 16;

// A store of page records: its list, its index and the heap both live in; used counts the
// bytes its records and index take (null for the request's store, which has no bound).
struct page_store {
  V_FILE **files;
  V_PAGE_INDEX **index;
  V_heap *hp;
  size_t *used;
};

// A record of the warm store, with the request that last found it current. Within that request
// it is compared with the file as a record of the request's store is, so that a page behaves
// as in a fresh process (a file rewritten within the second at its old size is not seen);
// at its first use in a later request, by the whole version (V_same_version).
struct warm_record {
  V_FILE f;
  uint64_t seen;
};

// The warm store of a resident process (the process part).
struct {
  bool on;
  uint64_t now;   // the running request, counted by the reset
  bool full;      // a load found no room: the reset drops the store
  size_t limit;   // bytes
  size_t used;
  V_FILE *files;
  V_PAGE_INDEX *index;
  V_heap *hp;
} warm;

page_store request_store() { return {&v_BUFFERS.files, &v_BUFFERS.file_index, v_BUFFERS.hp, nullptr}; }
page_store warm_store() { return {&warm.files, &warm.index, warm.hp, &warm.used}; }

size_t path_hash(const char *path) {
  size_t n = strnlen(path, sizeof V_FILE::path);
  uint32_t h = 2166136261u;
  for (size_t k = 0; k < n; k++) h = (h ^ static_cast<unsigned char>(path[k])) * 16777619u;
  return h;
}

void index_put(V_PAGE_INDEX *x, V_FILE *f) {
  size_t k = path_hash(f->path) & x->mask;
  while (x->slot[k]) k = (k + 1) & x->mask;
  x->slot[k] = f;
  x->held++;
}

// An index of every record in the cache, with room for as many again; null when the heap has
// no room (the list is walked then).
V_PAGE_INDEX *index_build(const page_store &s, size_t records) {
  size_t slots = 64;
  while (slots < 4 * records) slots *= 2;
  auto *x = static_cast<V_PAGE_INDEX *>(V_heap_alloc(s.hp, (int)sizeof(V_PAGE_INDEX)));
  auto *slot = x ? static_cast<V_FILE **>(V_heap_alloc(s.hp, (int)(slots * sizeof(V_FILE *)))) : nullptr;
  if (!slot) return nullptr;
  if (s.used) *s.used += sizeof(V_PAGE_INDEX) + slots * sizeof(V_FILE *);
  memset(slot, 0, slots * sizeof(V_FILE *));
  *x = V_PAGE_INDEX{*s.files, 0, slots - 1, slot};
  for (V_FILE *c = *s.files; c; c = c->next) index_put(x, c);
  return x;
}

// The index with the records loaded since its last lookup; it is made again, larger, once it
// is half full.
V_PAGE_INDEX *index_current(const page_store &s) {
  V_PAGE_INDEX *x = *s.index;
  size_t newer = 0;
  for (V_FILE *c = *s.files; c != x->newest; c = c->next) ++newer;
  if (2 * (x->held + newer) > x->mask) {
    V_PAGE_INDEX *bigger = index_build(s, x->held + newer);
    if (bigger) *s.index = bigger;
    return bigger;
  }
  for (V_FILE *c = *s.files; c != x->newest; c = c->next) index_put(x, c);
  x->newest = *s.files;
  return x;
}

}  // namespace

// Whether the record f of the store s answers path with status st.
static bool answers(const page_store &s, V_FILE *f, const char *path, const struct stat &st) {
  if (!same_file(f, path, st)) return false;
  if (!s.used) return true;
  auto *w = reinterpret_cast<warm_record *>(f);
  if (w->seen == warm.now) return true;
  if (!V_same_version(f->stat, st)) return false;
  w->seen = warm.now;
  return true;
}

// The record of the store for the file version at path with status st, or null.
static V_FILE *cached_page(const page_store &s, const char *path, const struct stat &st) {
  if (!Trace && *s.index) {
    if (V_PAGE_INDEX *x = index_current(s)) {
      for (size_t k = path_hash(path) & x->mask; x->slot[k]; k = (k + 1) & x->mask)
        if (answers(s, x->slot[k], path, st)) return x->slot[k];
      return nullptr;
    }
  }
  size_t passed = 0;
  for (V_FILE *c = *s.files; c; c = c->next, ++passed)
    if (answers(s, c, path, st)) return c;
  if (!Trace && passed >= kIndexAfter && !*s.index) *s.index = index_build(s, passed);
  return nullptr;
}

// Reports a page that cannot be reached; when a message is already being shown, writes the
// plain line instead. Never returns.
[[noreturn]] static void page_failure(const char *what, const char *path) {
  if (strcmp(what, "access") == 0)
    ERRMSG("Cannot access file: %s \n", path);
  else
    ERRMSG("Cannot open file: %s \n", path);
  FILE *out = V_fp ? V_fp : V_response();
  fprintf(out, "<hr><h1> Cannot %s file: %s </h1><hr>\n", what, path);
  V_fflush(out);
  V_exit(-2);
}

static V_FILE *load_page(const page_store &s, const char *path, const struct stat &st) {
  FILE *fp = fopen(path, "r");
  if (!fp) page_failure("open", path);
  V_FILE *f = (V_FILE *)V_heap_alloc(s.hp, (int)(s.used ? sizeof(warm_record) : sizeof(V_FILE)));
  long size = (long)st.st_size;
  char *text = f && size >= 0 && size < 0x7fffffe0L ? (char *)V_heap_alloc(s.hp, (int)(size + 16)) : nullptr;
  if (!text) {
    fclose(fp);
    page_failure("open", path);
  }
  size_t got = fread(text, 1, (size_t)size, fp);
  bool failed = ferror(fp) != 0;
  fclose(fp);
  if (failed) page_failure("open", path);  // a directory, or a read error
  text[got] = '\0';
  f->text = text;
  f->offset = 0;
  f->size = (long)got;  // what was read: a file that shrank meanwhile is never read past
  f->stat = st;
  size_t pl = strnlen(path, sizeof f->path);  // unterminated when the path fills all 256 bytes
  memcpy(f->path, path, pl);
  if (pl < sizeof f->path) f->path[pl] = '\0';
  f->next = *s.files;
  *s.files = f;
  if (s.used) {
    reinterpret_cast<warm_record *>(f)->seen = warm.now;
    *s.used += sizeof(warm_record) + (size_t)size + 16;
  }
  if (Trace) {
    V_trace("File SIZE: %d\n", (int)f->size);
    if (f->size > 100) V_trace("LAST 100 CHARS ===>\n%s\n===>\n", text + f->size - 100);
  }
  return f;
}

// The directory of the page at path, relative to the site root when it lies below it.
static void new_dir(const char *path, char *dir, size_t cap) {
  if (Trace) V_trace("V_printfile: DIR-curr= %s\n", DIR);
  const char *root = V_get_value("V_ROOT");
  if (!root && Trace) V_trace("V_get_value: not found {%s} \n", "V_ROOT");
  size_t rl = root ? strlen(root) : 0;
  if (root && strcmp(root, "/") != 0 && strncmp(path, root, rl) == 0) {
    const char *tail = path[rl] ? path + rl + 1 : path + rl;
    vb_copy(dir, cap, "./");
    vb_append(dir, cap, tail);
  } else {
    vb_copy(dir, cap, path);
  }
  if (char *slash = strrchr(dir, '/')) *slash = '\0';
  if (!dir[0]) vb_copy(dir, cap, "/");
}

int V_printfile(const char *path, int compile) {
  if (Trace) V_trace("V_printfile: %s compile: %d level: %d\n", path, compile, V_rq.page_level);
  if (V_rq.page_level > kIncludeDepth) return -1;
  struct stat st;
  // A dot name is answered like a missing file, never shown (includes named from request
  // values included); the page and error page were checked the same way in V_check_name.
  if (V_hidden_name(path) || stat(path, &st) != 0) page_failure("access", path);

  long saved = -1;
  page_store s = warm.on && !Trace ? warm_store() : request_store();
  V_FILE *f = cached_page(s, path, st);
  if (!f && s.used) {
    // A page larger than the whole bound is never kept, and drops none of what is.
    size_t need = sizeof(warm_record) + (size_t)st.st_size + 16;
    if (warm.used + need > warm.limit) {
      warm.full |= need <= warm.limit;
      s = request_store();
      f = cached_page(s, path, st);
    }
  }
  if (f) {
    saved = f->offset;
    f->offset = 0;
    if (Trace) V_trace("Reused, File SIZE: %d\n", (int)f->size);
  } else {
    f = load_page(s, path, st);
  }

  V_rq.page_level++;
  V_FILE *outer = V_rq.page_now;
  V_rq.page_now = f;
  char dir[200];
  new_dir(path, dir, sizeof dir);
  const char *old_dir = DIR;
  DIR = dir;
  if (Trace) V_trace("V_printfile: DIR-new= %s\n", DIR);

  char line[V_LINE];
  for (;;) {
    V_run_pending_signals();
    int kind = V_read_prepared(f, line);
    if (kind == V_KIND_EOF) break;
    if (V_dispatch(kind, f, line, &compile, 0) != 0) {
      V_transline(line, nullptr, compile);
    } else if (Break) {
      // A page-level <@return> or a break that reached the page ends this page only.
      Continue = 0;
      Break = 0;
      ContinueBreak = 0;
      break;
    }
  }

  V_rq.page_level--;
  V_rq.page_now = outer;
  DIR = old_dir;
  if (saved >= 0) f->offset = saved;
  return 0;
}

void V_pages_keep(size_t limit) {
  if (warm.on || limit == 0) return;
  warm.hp = V_heap_new();
  warm.limit = limit;
  warm.on = true;
}

void V_pages_reset(bool request_pages) {
  warm.now++;
  if (warm.full) {
    V_heap_free(warm.hp);
    warm.hp = V_heap_new();
    warm.files = nullptr;
    warm.index = nullptr;
    warm.used = 0;
    warm.full = false;
    request_pages = true;
  }
  if (!warm.on || request_pages) V_prepared_reset();
}

int V_trans_printfile(const char *text, int compile) {
  char buf[V_LINE];
  char arg[V_LINE];
  bool cut = V_transline(text, buf, compile, sizeof buf);
  V_arg_string(buf, arg);
  // A path cut to fit its buffer may name another page: it fails as a page that is not there.
  if (cut) page_failure("access", arg);
  return V_printfile(arg, compile);
}

int V_include(V_cmd &cmd) {
  V_trans_printfile(cmd.args, *cmd.compile);
  return 0;
}

int V_quit(V_cmd &) { V_exit(0); }
