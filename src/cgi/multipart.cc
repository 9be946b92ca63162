// Multipart form decoding: fields into the entry table, uploaded files into the temporary
// directory.
//
// The body's first line is the boundary; the separator is CR LF followed by it, so the line end
// before a boundary never belongs to a value. Content is matched one byte at a time against the
// whole separator in a sliding window and streamed to a file (an upload, or the scratch file of
// field values), so an upload never needs memory of its own size. CONTENT_LENGTH is not used:
// the body is read to the end of the input.
//
// Records, in entry-table text (cgi_alloc): `name` is a copy of the field name; `val` a copy of
// the content, of an upload's saved path, or null (empty content, a file field without a file,
// an upload that was dropped). Upload files are created exclusively, owner-only, without
// following a symbolic link, and are not removed here once kept. A request keeps at most
// V_UPLOAD_MAX_FILES files of at most V_UPLOAD_MAX_BYTES bytes together; a file part beyond
// either bound is read to its separator and dropped, as one whose file cannot be created.
//
// The decoder records every upload it kept (field name and path), so that a page can tell a
// real upload from a request value of the same name (V_is_upload, V_UPLOADS).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "velbrin/cgi.h"
#include "velbrin/number.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"

// An upload this request's decoder kept: the part's field name and the saved path, both the
// entry table's own strings (they live until exit and nothing changes them).
struct V_UPLOAD {
  const char *name;
  const char *path;
};

namespace {

constexpr int kLine = 500;       // header lines
constexpr int kBoundary = 298;   // the boundary line: at most 297 characters
constexpr int kSep = kBoundary + 1;  // CR LF and the boundary: at most 299 bytes
constexpr int kName = 200;       // field and file names: at most 199 characters
constexpr int kMaxPairs = V_MAXENT - 1;
constexpr char kBroken[] = "Broken Input...";
constexpr long kMaxFiles = 64;
constexpr long kMaxBytes = 1073741824;  // 1 GiB

// The uploads this request's decoder kept, in the order received (a list from malloc, in the
// request record). Only the decoder writes it; no request pair and no page can.
V_UPLOAD *&uploads = V_rq.uploads;
int &nuploads = V_rq.nuploads;

// A setting of v.env (or of the server's environment): a decimal number without sign or
// blanks. dflt when it is unset, empty, anything else, or too large for a long.
long setting(const char *name, long dflt) {
  const char *s = getenv(name);
  if (!s || !*s) return dflt;
  long v = 0;
  return V_whole_digits(s, &v) ? v : dflt;
}

const char *tmp_dir() {
  const char *t = getenv("TMP_DIR");
  return t ? t : "/tmp";
}

char *dupn(const char *s, size_t n) { return cgi_dupn(s, n); }

// Copies the text after `from` up to the next double quote (or the end of the line) into
// out, cut at its 200 bytes.
void quoted(const char *from, char (&out)[kName]) {
  const char *end = strchr(from, '"');
  size_t n = end ? static_cast<size_t>(end - from) : strlen(from);
  vb_copyn(out, from, n);
}

// Streams content up to the separator into out (or drops it when out is null), writing at most
// cap bytes. Returns the number of content bytes, written or not, or -1 when the input ends
// before the separator.
long copy_to_separator(FILE *in, const char *sep, size_t n, FILE *out, long cap = LONG_MAX) {
  unsigned char w[2 * kSep];
  if (fread(w, 1, n, in) != n) return -1;
  size_t st = 0;
  long count = 0;
  while (memcmp(w + st, sep, n) != 0) {
    if (out && count < cap) putc_unlocked(w[st], out);
    ++count;
    if (++st + n > sizeof w) {
      memmove(w, w + st, n - 1);
      st = 0;
    }
    int c = getc_unlocked(in);
    if (c == EOF) return -1;
    w[st + n - 1] = static_cast<unsigned char>(c);
  }
  return count;
}

// Drops header lines up to and including the first empty line. 1 at the end of the input.
int skip_headers(char *line, FILE *in) {
  for (;;) {
    int eof = getline(line, kLine, in);
    if (!line[0] || eof) return eof;
  }
}

// Creates a file for this process only; null when it exists already or cannot be made.
FILE *create_exclusive(const char *path, bool keep) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (!keep) unlink(path);
  FILE *f = fdopen(fd, "w+");
  if (!f) close(fd);
  return f;
}

// The scratch file of field values, unlinked at once so that nothing is left behind.
FILE *open_scratch() {
  char path[4096];
  vb_format(path, sizeof path, "%s/post.buff.%d", tmp_dir(), V_name_pid());
  FILE *f = create_exclusive(path, false);
  return f ? f : tmpfile();  // a stale file of that name must not lose the values
}

// With tracing on, the body is first copied to a file of this process, "post.input.PID", and
// read back from there; when the body has been decoded, the file takes the name "post.input"
// (Files), which so holds the last decoded body for inspection. (One name written and read by
// every process would let concurrent requests decode each other's bodies.)
FILE *trace_copy(FILE *in, char (&path)[4096]) {
  int len = vb_format(path, sizeof path, "%s/post.input.%d", tmp_dir(), V_name_pid());
  if (len <= 0 || static_cast<size_t>(len) >= sizeof path) return nullptr;
  FILE *f = create_exclusive(path, true);
  if (!f && errno == EEXIST) {
    // Left by an earlier process of the same id; unlink removes a link itself, not its target.
    unlink(path);
    f = create_exclusive(path, true);
  }
  if (!f) return nullptr;
  char buf[kLine];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, f);
  rewind(f);
  return f;
}

struct Files {
  FILE *scratch = nullptr;
  FILE *copy = nullptr;
  char copy_path[4096];
  ~Files() {
    if (scratch) fclose(scratch);
    if (copy) {
      fclose(copy);
      char path[4096];
      int len = vb_format(path, sizeof path, "%s/post.input", tmp_dir());
      if (len <= 0 || static_cast<size_t>(len) >= sizeof path || rename(copy_path, path) != 0)
        unlink(copy_path);
    }
  }
};

// Forgets the uploads of an earlier decoding (a process decodes one body; tests decode many).
void reset_uploads() {
  free(uploads);
  uploads = nullptr;
  nuploads = 0;
}

void keep_upload(const char *name, const char *path, long max_files) {
  if (!uploads) {
    size_t cap = static_cast<size_t>(std::min(max_files, static_cast<long>(kMaxPairs)));
    uploads = static_cast<V_UPLOAD *>(malloc(cap * sizeof(V_UPLOAD)));
    if (!uploads) V_nomem("### No memory...");
  }
  uploads[nuploads++] = V_UPLOAD{name, path};
}

void dropped(const char *name, const char *why) {
  if (Debug) V_debug("E_POST_parser: %s // upload dropped: %s \n", name, why);
}

}  // namespace

int getline(char *s, int size, FILE *f) {
  int i = 0;
  while (i < size - 1) {
    int c = getc_unlocked(f);
    if (c == '\r') c = getc_unlocked(f);
    if (c == EOF || c == '\n' || c == 4) break;
    s[i++] = static_cast<char>(c);
  }
  if (size > 0) s[i] = '\0';
  return feof(f) ? 1 : 0;
}

int E_POST_parser(entry *e) { return E_POST_parser_stream(e, stdin); }

int E_POST_parser_stream(entry *e, FILE *in) {
  if (Trace) V_trace("E_POST_parser: ");
  reset_uploads();
  const long max_files = setting("V_UPLOAD_MAX_FILES", kMaxFiles);
  const long max_bytes = setting("V_UPLOAD_MAX_BYTES", kMaxBytes);
  long kept_bytes = 0;
  Files files;
  if (Trace && (files.copy = trace_copy(in, files.copy_path))) in = files.copy;

  char boundary[kBoundary];
  getline(boundary, sizeof boundary, in);
  char sep[kSep + 1];
  vb_format(sep, sizeof sep, "\r\n%s", boundary);
  size_t sepsize = strlen(sep);
  if (Trace) V_trace("SEP: %s \nSIZE: %d\n", boundary, static_cast<int>(sepsize));
  files.scratch = open_scratch();

  char line[kLine];
  int x = 0;
  int eof = getline(line, sizeof line, in);
  while (!eof) {
    if (Trace) V_trace("TAKE: %s \n", line);
    const char *np = strstr(line, "name=\"");
    if (!np) {
      eof = getline(line, sizeof line, in);
      continue;
    }
    // Parts past the table's capacity are read through and dropped: no record, no file.
    bool store = x < kMaxPairs;
    char name[kName];
    quoted(np + 6, name);
    if (store) e[x].name = dupn(name, strlen(name));
    if (Trace) V_trace("NAME: %s \n", name);

    const char *fp = strstr(line, "filename=\"");
    if (!fp) {
      if (Trace) V_trace("VALUE... \n");
      FILE *out = store ? files.scratch : nullptr;
      if (out) rewind(out);
      skip_headers(line, in);
      long n = copy_to_separator(in, sep, sepsize, out);
      if (n < 0) {
        POST_errmsg = kBroken;
        return -1;
      }
      char *val = nullptr;
      if (n > 0 && out) {
        val = cgi_alloc(static_cast<size_t>(n) + 1);
        fflush(out);
        rewind(out);
        size_t got = fread(val, 1, static_cast<size_t>(n), out);
        val[got] = '\0';
      }
      if (store) e[x].val = val;
      if (Trace) V_trace("VALUE: [%s] \n", val ? val : "NULL");
      getline(line, sizeof line, in);  // the rest of the separator's line
    } else {
      char file[kName];
      quoted(fp + 10, file);
      if (Trace) V_trace("FILE-src: [%s] \n", file);
      const char *base = file;
      if (const char *s = strrchr(base, '/')) base = s + 1;
      if (const char *s = strrchr(base, '\\')) base = s + 1;
      if (Trace) V_trace("FILE: [%s] \n", base);
      if (!file[0]) {
        // No file chosen: the headers, the empty content and the separator line.
        skip_headers(line, in);
        getline(line, sizeof line, in);
        getline(line, sizeof line, in);
        if (store) e[x].val = nullptr;
      } else {
        char path[4096 + 2 * kName];
        int len = vb_format(path, sizeof path, "%s/%s..%d.%d", tmp_dir(), base,
                            V_name_pid(), x);
        FILE *out = nullptr;
        if (!store) {
          // past the table: no record, nothing to say
        } else if (nuploads >= max_files) {
          dropped(name, "V_UPLOAD_MAX_FILES");
        } else if (len > 0 && static_cast<size_t>(len) < sizeof path) {
          out = create_exclusive(path, true);
          if (!out) dropped(name, "cannot create the file");
        } else {
          dropped(name, "path too long");
        }
        skip_headers(line, in);
        const long room = max_bytes - kept_bytes;
        long n = copy_to_separator(in, sep, sepsize, out, room);
        if (out) fclose(out);
        if (n < 0) {
          POST_errmsg = kBroken;
          return -1;
        }
        if (out && n > room) {
          // No half upload is kept under a name that looks like a whole one.
          unlink(path);
          out = nullptr;
          dropped(name, "V_UPLOAD_MAX_BYTES");
        }
        if (store) e[x].val = out ? dupn(path, static_cast<size_t>(len)) : nullptr;
        if (out) {
          keep_upload(e[x].name, e[x].val, max_files);
          kept_bytes += n;
        }
        getline(line, sizeof line, in);
      }
    }
    if (store) ++x;
    eof = getline(line, sizeof line, in);
  }
  e[x].name = nullptr;
  e[x].val = nullptr;
  if (Trace) V_trace("END: %d values\n", x);
  return 0;
}

int V_is_upload(const char *name, const char *value) {
  if (!value) return 0;
  for (int i = 0; i < nuploads; ++i)
    if (!strcmp(uploads[i].path, value) && !strcmp(uploads[i].name, name)) return 1;
  return 0;
}

void V_uploads_forget() { reset_uploads(); }

void V_put_uploads() {
  if (!nuploads) return;
  // Each name once, at its first upload: ordered by name and then by place, the first of each
  // run of equal names is that name's first upload.
  std::vector<int> order(static_cast<size_t>(nuploads));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [](int a, int b) {
    int c = strcmp(uploads[a].name, uploads[b].name);
    return c ? c < 0 : a < b;
  });
  std::vector<bool> first(order.size());
  for (size_t i = 0; i < order.size(); ++i)
    first[static_cast<size_t>(order[i])] = i == 0 || strcmp(uploads[order[i - 1]].name, uploads[order[i]].name) != 0;
  bool put = false;
  for (int i = 0; i < nuploads; ++i) {
    if (!first[static_cast<size_t>(i)]) continue;
    if (put) V_add_value("V_UPLOADS", uploads[i].name);
    else V_put_value("V_UPLOADS", uploads[i].name, 0, 0);
    put = true;
  }
  if (V_USER *u = V_USER_get("V_UPLOADS")) u->fixed = 1;
}
