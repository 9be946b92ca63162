// Request decoding for GET query strings, PATH_INFO and URL-encoded POST bodies.
//
// GetMethod sorts a request by what is decoded: a body (POST, and another method whose body is
// a form) or the query string (GET, HEAD and every other method); without a method the program
// runs from a shell.
//
// Owns the entry table `ent` and `POST_errmsg`. Every decoded pair is one malloc'ed block: `name`
// points at its start and `val` just past the '=' that was overwritten with a zero (null when
// the pair had no '='). The blocks are the request's entry-table text (cgi_alloc): the reset
// between requests frees them. A
// POST pair longer than 50000 characters is cut, and its warning is kept for the page body.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velbrin/cgi.h"
#include "velbrin/number.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"

entry ent[V_MAXENT];

// Pairs cut since the last POST_warnings: their warnings wait for the response body.

namespace {

constexpr int kMaxPairs = V_MAXENT - 1;  // the last slot is always the terminator
constexpr long kWordMax = 50000;         // characters kept of one POST pair

constexpr char kNotGet[] = "This script should be referenced with a METHOD GET.\n";
constexpr char kNotPost[] = "This script should be referenced with a METHOD of POST.\n";
constexpr char kNotForm[] = "This script can only be used to decode form results. \n";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr char kMultipart[] = "multipart/form-data";

char *dupn(const char *s, size_t n) { return cgi_dupn(s, n); }

// Decodes one raw pair (a heap block the record takes over): '+' to space, %XX escapes, then a
// split at the first '=' of the decoded text. Decoding before splitting is what lets "%3D" in a
// name split the pair and keeps "%26" inside a value.
void decode_pair(entry *e, char *raw) {
  plustospace(raw);
  unescape_url(raw);
  e->name = raw;
  char *eq = strchr(raw, '=');
  if (eq) {
    *eq = '\0';
    e->val = eq + 1;
  } else {
    e->val = nullptr;
  }
}

// Whether a CONTENT_TYPE names the media type want, which is lower case: compared without case
// and without its parameters, blanks around the type allowed ("Application/X-WWW-Form-Urlencoded
// ; charset=UTF-8" is a form).
bool media_type(const char *type, const char *want) {
  if (!type) return false;
  while (*type == ' ' || *type == '\t') ++type;
  size_t n = strlen(want);
  if (!V_ascii_caseeq(type, want, n)) return false;
  type += n;
  while (*type == ' ' || *type == '\t') ++type;
  return *type == '\0' || *type == ';';
}

void terminate(entry *e) {
  e->name = nullptr;
  e->val = nullptr;
}

}  // namespace

// Each block of entry-table text begins with a link to the block allocated before it, so that
// the whole request's text is one chain from V_rq.entry_texts.
char *cgi_alloc(size_t n) {
  void **block = n <= SIZE_MAX - sizeof(void *) ? static_cast<void **>(malloc(sizeof(void *) + n)) : nullptr;
  if (!block) V_nomem("### No memory...");
  *block = V_rq.entry_texts;
  V_rq.entry_texts = block;
  return reinterpret_cast<char *>(block + 1);
}

void V_entry_free() {
  for (void *b = V_rq.entry_texts; b;) {
    void *before = *static_cast<void **>(b);
    free(b);
    b = before;
  }
  V_rq.entry_texts = nullptr;
}

char *cgi_dupn(const char *s, size_t n) {
  char *p = cgi_alloc(n + 1);
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

bool V_ascii_caseeq(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) {
      if (!x) return true;
      continue;
    }
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const char *GETenv(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

int GetMethod() {
  const char *m = getenv("REQUEST_METHOD");
  if (!m || !*m) return -1;
  if (strcmp(m, "POST") == 0) return 1;
  if (strcmp(m, "GET") == 0 || strcmp(m, "HEAD") == 0) return 2;
  // Another method carries a body the decoders know only when it says it is a form.
  const char *t = getenv("CONTENT_TYPE");
  return media_type(t, kFormType) || media_type(t, kMultipart) ? 1 : 2;
}

int CheckEnctypeMethod() { return media_type(getenv("CONTENT_TYPE"), kFormType) ? 0 : 1; }

char *makeword(const char *line, char stop) {
  size_t n = 0;
  while (line[n] && line[n] != stop) ++n;
  return dupn(line, n);
}

char *fmakeword(FILE *f, char stop, long *cl) {
  // The pair is gathered on the stack and copied once into a block of its exact size.
  char word[kWordMax + 4];
  long ll = 0;
  bool cut = false;
  for (;;) {
    int c = getc_unlocked(f);
    // A negative length never reaches zero, so the body is read to its end; the count stops at
    // the smallest long instead of overflowing.
    if (*cl != LONG_MIN) --*cl;
    if (c == EOF || c == static_cast<unsigned char>(stop)) break;
    if (ll < kWordMax)
      word[ll++] = static_cast<char>(c);
    else
      cut = true;
    if (*cl == 0) break;
  }
  // Decoding runs before the response header is written: a warning written now would stand in
  // front of the header and break it. V_header writes it after the version banner.
  if (cut) ++V_rq.cut_pairs;
  return dupn(word, static_cast<size_t>(ll));
}

void POST_warnings() {
  for (; V_rq.cut_pairs > 0; --V_rq.cut_pairs)
    printf("<hr> WARNING: Value value size is over %d!!! [cut]... <hr>", static_cast<int>(kWordMax));
}

int GET_parser(entry *e, const char *pagevar) {
  if (GetMethod() != 2) {
    POST_errmsg = kNotGet;
    return -1;
  }
  int x = 0;
  const char *q = getenv("QUERY_STRING");
  if (!q) {
    const char *path = getenv("PATH_INFO");
    if (!path) {
      terminate(&e[0]);
      return 0;
    }
    int amp = ind(path, '&');
    size_t n = amp < 0 ? strlen(path) : static_cast<size_t>(amp);
    e[0].name = dupn(pagevar, strlen(pagevar));
    e[0].val = dupn(path, n);
    x = 1;
    q = amp < 0 ? "" : path + amp + 1;
  }
  while (*q && x < kMaxPairs) {
    char *raw = makeword(q, '&');
    q += strlen(raw);
    decode_pair(&e[x++], raw);
    if (*q == '&') ++q;  // a trailing '&' leaves an empty text: no empty pair after it
  }
  terminate(&e[x]);
  return 0;
}

int GET_path(entry *e, const char *pagevar) {
  const char *path = getenv("PATH_INFO");
  if (!path) return 0;
  // Without a query string the page value is the part of PATH_INFO before its first '&' (the
  // rest was decoded as pairs by GET_parser), so both decoders agree on the page.
  const char *val = path;
  int amp = ind(path, '&');
  if (!getenv("QUERY_STRING") && amp >= 0) val = dupn(path, static_cast<size_t>(amp));
  int x = 0;
  for (; e[x].name; ++x) {
    if (strcmp(e[x].name, pagevar) == 0) {
      e[x].val = const_cast<char *>(val);
      return 0;
    }
  }
  // PATH_INFO always names the page: on a full table it takes the place of the last pair.
  if (x >= kMaxPairs) x = kMaxPairs - 1;
  e[x].name = dupn(pagevar, strlen(pagevar));
  e[x].val = const_cast<char *>(val);
  terminate(&e[x + 1]);
  return 0;
}

int POST_parser(entry *e) { return POST_parser_stream(e, stdin); }

int POST_parser_stream(entry *e, FILE *in) {
  if (GetMethod() != 1) {
    POST_errmsg = kNotPost;
    return -1;
  }
  if (CheckEnctypeMethod() != 0) {
    POST_errmsg = kNotForm;
    return -1;
  }
  // A body without a length (a chunked request under Apache) is read to its end, as is one
  // with a negative or huge length; a length that is not a number gives 0.
  const char *len = getenv("CONTENT_LENGTH");
  long cl = len && *len ? V_long_saturating(len) : -1;
  if (Trace) V_trace("POST: CONTENT_LENGTH= %ld", cl);
  int x = 0;
  while (cl != 0 && !feof(in) && x < kMaxPairs) {
    char *raw = fmakeword(in, '&', &cl);
    if (Trace) V_trace("fmakeword: [%s]\n", raw);
    decode_pair(&e[x], raw);
    if (Trace) V_trace("makeword: name= [%s], val= [%s]\n", e[x].name, e[x].val ? e[x].val : "(null)");
    ++x;
  }
  terminate(&e[x]);
  return 0;
}
