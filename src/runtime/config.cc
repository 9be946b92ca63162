// Installation home, environment file and site configuration; page resolution and confinement.
//
// V_env runs once before any log decision: it finds V_HOME, loads v.env into the environment
// and fixes TMP_DIR. V_values runs once after the request was decoded: it maps the server key
// to a site root through v.config, changes into the root, defines the fixed variables, turns
// the request pairs into variables and resolves the page and the error page. A page path that
// comes from a request is confined to the root, must name a regular file and must have a page
// name: no leading dot, and one of the endings of V_PAGE_SUFFIXES when that is set.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velbrin/cgi.h"
#include "velbrin/heap.h"
#include "velbrin/runtime.h"

// The process part (V_env): the home, the directory of per-process files, and the area of the
// lines put into the environment, which refers to them until the next run takes them out.
char *V_HOME;
char *TMP_DIR;
static char env_text[4096];
static size_t env_used;
// Each line put, in order, with the entry of the same name it replaced (null when there was
// none). A line takes at least 3 bytes of the area.
struct env_line {
  char *text;
  char *replaced;
};
static env_line env_lines[sizeof env_text / 3];
static int env_count;
static char home_text[16];
static char tmp_text[8] = "/tmp";
// The request part: the text V_BASE points at, written by V_values.
static char (&base_text)[sizeof V_rq.base_text] = V_rq.base_text;

// Formats a path; false when it does not fit (a cut path would name another file).
static bool make_path(char *dst, size_t cap, const char *dir, const char *name) {
  return vb_join(dst, cap, dir, "/", name);
}

// The page paths the interpreter keeps once V_values has run: copies of their own, so that a
// page that sets or clears V_PAGE or V_ERROR later neither changes nor frees them. They come
// from the system allocator, like the entry table's strings, so the process heap and its trace
// lines stay as they were.
static char *kept_path(const char *value) {
  if (!value) return nullptr;
  char *copy = strdup(value);
  if (!copy) V_nomem("### No memory...");
  return copy;
}

static bool file_exists(const char *dir, const char *name) {
  char path[4096];
  return make_path(path, sizeof path, dir, name) && access(path, F_OK) == 0;
}

// The whole entry ("NAME=value") that the environment holds for the variable named by the
// terminated text name, or null.
static char *env_entry(const char *name) {
  char *value = getenv(name);
  return value ? value - strlen(name) - 1 : nullptr;
}

// Puts NAME=VALUE into the environment when it fits the remaining budget (length + 2 bytes).
static bool env_store(const char *line, size_t len) {
  if (env_used + len + 2 > sizeof env_text) return false;
  char *slot = env_text + env_used;
  memcpy(slot, line, len);
  slot[len] = '\0';
  env_used += len + 2;
  char *eq = strchr(slot, '=');
  *eq = '\0';  // the slot is the name alone until it goes into the environment
  env_lines[env_count++] = env_line{slot, env_entry(slot)};
  *eq = '=';
  putenv(slot);
  return true;
}

// Takes the lines of an earlier run out of the environment, last first, each giving back the
// entry it replaced; a line that something else has replaced since is no longer there to take.
// The environment is then as the earlier run found it, but for what others changed since, and
// the area is empty again.
static void env_forget() {
  for (int i = env_count; i-- > 0;) {
    const env_line &l = env_lines[i];
    char name[sizeof env_text];
    vb_copyn(name, l.text, (size_t)(strchr(l.text, '=') - l.text));
    if (env_entry(name) != l.text) continue;
    // putenv with a name alone removes the variable (the C library's own form of unsetenv,
    // which the program so need not link).
    putenv(l.replaced ? l.replaced : name);
  }
  env_count = 0;
  env_used = 0;
}

bool V_same_version(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// How v.env and v.config are opened for reading: by a reader the resident server installs
// (V_config_reader), or as files.
static V_config_open *config_open;

void V_config_reader(V_config_open *open) { config_open = open; }

static FILE *open_config(const char *path, int which) {
  return config_open ? config_open(path, which) : fopen(path, "r");
}

// After fgets cut a line (no line feed in it), reads and drops the rest of that line.
static void pass_rest(const char *line, FILE *f) {
  if (strchr(line, '\n')) return;
  for (int c; (c = getc_unlocked(f)) != EOF && c != '\n';) {
  }
}

static const char *getHOME() {
  static const char *const homes[] = {"/Velbrin", "/etc/Velbrin", "/opt/Velbrin", "/apps/Velbrin"};
  for (const char *h : homes)
    if (file_exists(h, "v.config")) return h;
  return ".";
}

void V_env() {
  // A process that runs V_env again (one request after another) starts from a clean area.
  if (env_count) env_forget();
  V_HOME = getenv("V_HOME");
  if (!V_HOME) {
    vb_copy(home_text, getHOME());
    V_HOME = home_text;
  }
  char path[4096];
  if (make_path(path, sizeof path, V_HOME, "v.env")) {
    if (FILE *f = open_config(path, V_CONFIG_ENV)) {
      char line[3000];
      while (fgets(line, sizeof line, f)) {
        // Only the first 2999 characters of a line count: the tail of a long line (of a
        // comment above all) is passed over, never put into the environment as a line.
        pass_rest(line, f);
        if (line[0] == '#') continue;
        if (!strchr(line, '=')) continue;
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n') line[--len] = '\0';
        env_store(line, len);
      }
      fclose(f);
    }
  }
  TMP_DIR = getenv("TMP_DIR");
  if (!TMP_DIR) {
    TMP_DIR = tmp_text;
    if (sizeof env_text - env_used > strlen(tmp_text) + 10) env_store("TMP_DIR=/tmp", 12);
  }
}

bool regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

static void remove_all(char *s, const char *what, size_t keep) {
  size_t wl = strlen(what);
  while (char *hit = strstr(s, what)) memmove(hit + keep, hit + wl, strlen(hit + wl) + 1);
}

// The normalisation of V_check_name: "//" becomes "/", then "/./" becomes "/".
static void normalise(char *path) {
  remove_all(path, "//", 1);
  remove_all(path, "/./", 1);
}

// Depth of path below root: "name/" raises it, "../" lowers it, "./" and empty components
// leave it; the last component (the file name) is not counted. -1 when it falls below 0.
// The path is measured from the end of the root as normalisation leaves it (a root written
// with "//" or "/./" in v.config is shortened in the path too); a path that does not begin
// with that root does not lie below it and is -1 as well.
int root_level(const char *root, const char *path) {
  char base[1024];
  if (!vb_join(base, sizeof base, root, "", "/")) return -1;
  normalise(base);
  size_t bl = strlen(base);
  if (strncmp(path, base, bl) != 0) return -1;
  const char *p = path + bl;
  int depth = 0;
  while (*p) {
    const char *slash = strchr(p, '/');
    if (!slash) break;
    size_t n = (size_t)(slash - p);
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      if (--depth < 0) return -1;
    } else if (n == 0 || (n == 1 && p[0] == '.')) {
      // no change
    } else {
      depth++;
    }
    p = slash + 1;
  }
  return depth;
}

bool V_hidden_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return (slash ? slash[1] : path[0]) == '.';
}

// The page-name rule of V_PAGE_SUFFIXES: a blank-separated list of endings, one of which the
// file name must have; unset or blank, every name is a page name. Endings compare byte-wise.
static bool page_suffix_ok(const char *path) {
  const char *list = getenv("V_PAGE_SUFFIXES");
  if (!list) return true;
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  size_t nl = strlen(name);
  bool listed = false;
  for (const char *p = list; *p;) {
    while (*p == ' ' || *p == '\t') p++;
    const char *e = p;
    while (*e && *e != ' ' && *e != '\t') e++;
    size_t n = (size_t)(e - p);
    if (n) {
      listed = true;
      if (n <= nl && memcmp(name + nl - n, p, n) == 0) return true;
    }
    p = e;
  }
  return !listed;
}

void V_check_name(const char *root, V_USER *var) {
  const char *name = var->name;
  const char *v = var->var.value ? var->var.value : "";
  size_t vl = strlen(v);
  // ERRMSG returns only while another message is being shown; the value is then left alone.
  if (vl > 500) { ERRMSG("Invalid %s value: %s \n", name, v); return; }
  size_t rl = strlen(root);
  char path[1024];
  bool inside = strncmp(v, root, rl) == 0 && (strcmp(root, "/") == 0 || v[rl] == '/');
  bool fits = inside ? vb_copy(path, v) < sizeof path : vb_join(path, sizeof path, root, "/", v);
  if (!fits) { ERRMSG("Invalid %s value: %s \n", name, v); return; }
  normalise(path);
  if (root_level(root, path) < 0) { ERRMSG("Invalid %s value: %s \n", name, v); return; }
  // Only pages are pages: a dot name (a hidden file, "." or "..") or a name outside the page
  // endings gets the message of a missing file, so the answer never tells that it exists.
  if (V_hidden_name(path) || !page_suffix_ok(path)) {
    if (Trace) V_trace("V_check_name: %s is not a page name\n", path);
    ERRMSG("Invalid %s value: %s \n", name, v);
    return;
  }
  if (Trace) V_trace("regular_file: %s ==> ? \n", path);
  if (!regular_file(path)) { ERRMSG("Invalid %s value: %s \n", name, v); return; }
  if (Trace) V_trace("regular_file: %s ==> OK.\n", path);
  if (strcmp(path, v) != 0) {
    char *copy = V_heap_strdup(var->hp, path);
    if (copy) var->var.value = copy;
  }
}

int V_default_names(const char *root) {
  char cand[1024];
  if (!V_PAGE) {
    if (Trace) V_trace("def: V_PAGE");
    if (!make_path(cand, sizeof cand, root, "v.page") || !regular_file(cand)) return -1;
    V_put_value("V_PAGE", cand, 0, 0);
    V_PAGE = kept_path(V_get_value("V_PAGE"));
    if (!V_PAGE) return -1;
    if (Trace) V_trace("def: V_PAGE: %s", V_PAGE);
  }
  if (!V_ERROR) {
    const char *slash = strrchr(V_PAGE, '/');
    int n = slash ? vb_format(cand, sizeof cand, "%.*s/v.error", (int)(slash - V_PAGE), V_PAGE)
                  : vb_format(cand, sizeof cand, "v.error");
    if (n > 0 && n < (int)sizeof cand && regular_file(cand)) {
      V_put_value("V_ERROR", cand, 0, 0);
      V_ERROR = kept_path(V_get_value("V_ERROR"));
      if (Trace && V_ERROR) V_trace("def: V_ERROR: %s", V_ERROR);
    }
  }
  return 0;
}

// Splits the next white-space separated field of *p into dst (cut to cap); false at the end.
static bool next_field(const char **p, char *dst, size_t cap) {
  const char *s = *p;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') s++;
  if (!*s) return false;
  const char *e = s;
  while (*e && !(*e == ' ' || *e == '\t' || *e == '\n' || *e == '\r' || *e == '\v' || *e == '\f')) e++;
  vb_copyn(dst, cap, s, (size_t)(e - s));
  *p = e;
  return true;
}

// The length of a server key's host part: all before the port's ':', which follows any ']' of
// an IPv6 literal; the whole key when it has no port.
static size_t host_len(const char *key) {
  const char *colon = strrchr(key, ':');
  const char *bracket = strrchr(key, ']');
  return colon && (!bracket || colon > bracket) ? (size_t)(colon - key) : strlen(key);
}

// Whether a v.config key names the request's key: the host in any case of its ASCII letters,
// as host names are; the port and what follows byte for byte. *host caches the length of the
// key's host part (SIZE_MAX until a line first needs it).
static bool same_key(const char *fkey, const char *key, size_t *host) {
  if (strcmp(fkey, key) == 0) return true;
  if (*host == SIZE_MAX) *host = host_len(key);
  return V_ascii_caseeq(fkey, key, *host) && strcmp(fkey + *host, key + *host) == 0;
}

void V_values(const char *prog) {
  if (Trace) V_trace("V_values: entry \n");

  // The server key; a key that does not fit its buffer matches no line.
  char key[100];
  bool key_ok;
  if (const char *host = getenv("HTTP_HOST")) {
    int n = strchr(host, ':') ? vb_format(key, sizeof key, "%s", host) : vb_format(key, sizeof key, "%s:80", host);
    key_ok = n >= 0 && n < (int)sizeof key;
  } else {
    const char *sn = getenv("SERVER_NAME");
    const char *sp = getenv("SERVER_PORT");
    int n = vb_format(key, sizeof key, "%s:%s", sn ? sn : "shell", sp ? sp : "00");
    key_ok = n >= 0 && n < (int)sizeof key;
  }

  char root[200] = "";
  char base[40] = "";
  char hold[20] = "";
  char path[4096];
  FILE *f = make_path(path, sizeof path, V_HOME, "v.config") ? open_config(path, V_CONFIG_SITE) : nullptr;
  if (f) {
    size_t host = SIZE_MAX;
    char line[100];
    while (fgets(line, sizeof line, f)) {
      // Only the first 99 characters of a line count; the rest is passed over, so that the
      // tail of a long line (a comment above all) is never taken for a line of its own.
      pass_rest(line, f);
      char fkey[100] = "";
      root[0] = base[0] = hold[0] = '\0';
      const char *p = line;
      if (next_field(&p, fkey, sizeof fkey) && next_field(&p, root, sizeof root) &&
          next_field(&p, base, sizeof base))
        next_field(&p, hold, sizeof hold);
      // A comment never matches, also when the request's key begins with '#'.
      if (key_ok && fkey[0] != '#' && same_key(fkey, key, &host)) break;
      root[0] = base[0] = hold[0] = '\0';
    }
    fclose(f);
  } else if (strcmp(key, "shell:00") != 0) {
    ERRMSG("Cannot open V_HOME config file: %s", path);
  } else if (!getcwd(root, sizeof root)) {
    root[0] = '\0';
  }
  if (!root[0]) ERRMSG("No V_ROOT configuration for SERVER: %s\n", key);
  if (Trace) V_trace("V_ROOT ===> {%s} \n", root);

  if (chdir(root) != 0 && Trace) V_trace("V_values: chdir %s failed\n", root);

  char pid[20];
  vb_format(pid, sizeof pid, "%d", V_name_pid());
  const char *slash = strrchr(prog, '/');
  V_put_value("V_ROOT", root, 1, 0);
  V_put_value("V_HOME", V_HOME, 1, 0);
  V_put_value("V_PID", pid, 1, 0);
  V_put_value("V_PROG", slash ? slash + 1 : prog, 1, 0);

  vb_copy(base_text, base[0] ? base : "Velbrin");
  V_BASE = base_text;
  V_BASE_hold = strcmp(hold, "hold") == 0;
  V_put_value("V_BASE", V_BASE, V_BASE_hold, 0);
  if (Trace) V_trace("==> Server: %s  Root: %s   Base: %s   Hold: %d \n", key, root, base, V_BASE_hold);

  // V_UPLOADS comes from the decoder alone: fixed before the pairs, and never taken from one
  // when the request kept no upload (it then does not exist).
  V_put_uploads();
  for (int i = 0; i < V_MAXENT && ent[i].name; i++)
    if (ent[i].val && ent[i].val[0] && strcmp(ent[i].name, "V_UPLOADS") != 0) V_add_value(ent[i].name, ent[i].val);

  if (V_USER *page = V_USER_get("V_PAGE")) {
    V_check_name(root, page);
    V_PAGE = kept_path(page->var.value);
  }
  if (V_USER *err = V_USER_get("V_ERROR")) {
    V_check_name(root, err);
    V_ERROR = kept_path(err->var.value);
  }
  V_default_names(root);
  if (!V_PAGE) ERRMSG("### Not found V_PAGE value...");
}
