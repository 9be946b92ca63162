// The response header block of a CGI request, and the <@header> command that adds to it.
//
// The block opens when the request cycle knows it serves a CGI request and stays open until the
// first byte of the response body, the first command that lets another process or stream write
// to standard output, a message or the end of the request (output.cc and V_header decide when).
// Until then it is only collected here; V_header writes it, in this order: the Status line, the
// Content-Type line, the page's own lines in the order the page gave them, the Set-Cookie lines
// of the cookie lists, and then the version banner, which ends the block. A body that is not
// HTML gets the empty line that ends the block instead of the banner, so JSON and downloads
// stay as the page wrote them.
//
// While the trace writes into the page output (level 1), its lines stand in the header anyway:
// there the block is written at the points where each part is known, and <@header> is refused.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"
#include "velbrin/streams.h"
#include "velbrin/values.h"

// A line of the block other than Status and Content-Type, complete with its line end.
struct V_HDR_LINE {
  V_HDR_LINE *next;
  bool cookie;  // a Set-Cookie line of the cookie lists, written after the page's own lines
  char text[1];
};

namespace {

enum : int { BLOCK_NONE, BLOCK_OPEN, BLOCK_WRITTEN };

// The characters of a header name (a token).
bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(const char *s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (!token_char((unsigned char)s[i])) return false;
  return true;
}

// Whether the n characters at s are the lower-case word w, ignoring case.
bool same_word(const char *s, size_t n, const char *w) {
  for (size_t i = 0; i < n; i++)
    if (!w[i] || tolower((unsigned char)s[i]) != (unsigned char)w[i]) return false;
  return w[n] == '\0';
}

// Whether a Content-Type value names HTML: its media type, before any parameter, is text/html.
bool html_type(const char *type) {
  size_t end = strcspn(type, ";");
  while (end > 0 && type[end - 1] == ' ') end--;
  return same_word(type, end, "text/html");
}

void put(const char *s) { fputs_unlocked(s, stdout); }

void default_type() {
  if (const char *cs = V_charset()) {
    put("Content-Type: text/html; charset=");
    put(cs);
    put("\r\n");
  } else {
    put("Content-Type: text/html\r\n");
  }
}

using pieces = std::initializer_list<std::pair<const char *, size_t>>;

size_t length(pieces ps) {
  size_t n = 0;
  for (const auto &p : ps) n += p.second;
  return n;
}

// Joins the pieces at t, terminated.
void join(char *t, pieces ps) {
  for (const auto &p : ps) {
    memcpy(t, p.first, p.second);
    t += p.second;
  }
  *t = '\0';
}

void *heap_room(size_t n) {
  void *m = V_heap_alloc(v_BUFFERS.hp, (int)n);
  if (!m) V_nomem("### No memory...");
  return m;
}

// The pieces joined, in the work heap.
const char *heap_text(pieces ps) {
  char *t = static_cast<char *>(heap_room(length(ps) + 1));
  join(t, ps);
  return t;
}

// Adds a line (its pieces joined) after the lines the block has.
void add_line(bool cookie, pieces ps) {
  auto *l = static_cast<V_HDR_LINE *>(heap_room(sizeof(V_HDR_LINE) + length(ps)));
  join(l->text, ps);
  l->next = nullptr;
  l->cookie = cookie;
  if (V_rq.hdr_last)
    V_rq.hdr_last->next = l;
  else
    V_rq.hdr_first = l;
  V_rq.hdr_last = l;
}

std::pair<const char *, size_t> piece(const char *s) { return {s, strlen(s)}; }

// Refuses the line of <@header>: the note in V_ERRMSG, a debug line and status "-1".
int refuse(const char *why, const char *text) {
  vb_format(V_ERRMSG, sizeof V_ERRMSG, "## Header refused: %s: %s", why, text);
  if (Debug) V_debug("V_header_add: %s: %s\n", why, text);
  return V_put_status("status", false);
}

}  // namespace

const char *V_charset() {
  if (!V_rq.hdr_charset_read) {
    V_rq.hdr_charset_read = true;
    const char *cs = getenv("V_CHARSET");
    V_rq.hdr_charset = cs && token(cs, strlen(cs)) ? cs : nullptr;
  }
  return V_rq.hdr_charset;
}

void V_header_begin() {
  V_rq.hdr_state = Trace == 1 ? BLOCK_NONE : BLOCK_OPEN;
}

void V_header_decoded() {
  if (V_rq.hdr_state == BLOCK_OPEN) {
    V_rq.hdr_ctype = true;
    return;
  }
  default_type();
  fflush(stdout);
}

void V_header_cookie(const char *name, const char *value, const char *tail) {
  if (V_rq.hdr_state != BLOCK_OPEN) {
    put("Set-Cookie: ");
    put(name);
    put("=");
    put(value);
    put(tail);
    return;
  }
  add_line(true, {piece("Set-Cookie: "), piece(name), piece("="), piece(value), piece(tail)});
}

void V_header_failed(int code) {
  if (V_rq.hdr_state != BLOCK_OPEN) return;
  static constexpr struct {
    int code;
    const char *text;
  } kStatus[] = {{400, "400 Bad Request"}, {404, "404 Not Found"}, {500, "500 Internal Server Error"}};
  V_rq.hdr_status = kStatus[2].text;
  for (const auto &s : kStatus)
    if (s.code == code) V_rq.hdr_status = s.text;
  // The page's lines described the answer it meant to give; the message is another one.
  V_rq.hdr_type = nullptr;
  V_HDR_LINE **at = &V_rq.hdr_first;
  V_rq.hdr_last = nullptr;
  while (V_HDR_LINE *l = *at) {
    if (l->cookie) {
      V_rq.hdr_last = l;
      at = &l->next;
    } else {
      *at = l->next;
    }
  }
}

bool V_header_lines() {
  if (V_rq.hdr_state != BLOCK_OPEN) return true;
  V_rq.hdr_state = BLOCK_WRITTEN;
  if (V_rq.hdr_status) {
    put("Status: ");
    put(V_rq.hdr_status);
    put("\r\n");
  }
  bool html = true;
  if (V_rq.hdr_ctype) {
    if (!V_rq.hdr_type) {
      default_type();
    } else {
      put("Content-Type: ");
      put(V_rq.hdr_type);
      put("\r\n");
      html = html_type(V_rq.hdr_type);
    }
  }
  for (int cookies = 0; cookies < 2; cookies++)
    for (const V_HDR_LINE *l = V_rq.hdr_first; l; l = l->next)
      if (l->cookie == (cookies == 1)) put(l->text);
  return html;
}

int V_header_add(V_cmd &cmd) {
  const char *text = cmd.text;
  while (*text == ' ') text++;
  if (V_rq.hdr_state == BLOCK_WRITTEN) return refuse("already sent", text);
  if (V_rq.hdr_state != BLOCK_OPEN) return refuse("no header block", text);
  if (cmd.cut) return refuse("too long", text);
  const char *colon = strchr(text, ':');
  if (!colon || !token(text, (size_t)(colon - text))) return refuse("not a header name", text);
  const char *value = colon + 1;
  while (*value == ' ') value++;
  size_t vl = strlen(value);
  while (vl && value[vl - 1] == ' ') vl--;
  for (size_t i = 0; i < vl; i++)
    if ((unsigned char)value[i] < ' ' || value[i] == 0x7F) return refuse("control character", text);
  size_t nl = (size_t)(colon - text);
  if (same_word(text, nl, "status")) {
    // A code of three digits from 100 to 599, alone or followed by its reason.
    bool code = vl >= 3 && value[0] >= '1' && value[0] <= '5' && value[1] >= '0' && value[1] <= '9' &&
                value[2] >= '0' && value[2] <= '9' && (vl == 3 || value[3] == ' ');
    if (!code) return refuse("not a status", text);
    V_rq.hdr_status = heap_text({{value, vl}});
  } else if (same_word(text, nl, "content-type")) {
    if (vl == 0) return refuse("no type", text);
    V_rq.hdr_type = heap_text({{value, vl}});
  } else {
    add_line(false, {{text, nl}, piece(": "), {value, vl}, piece("\r\n")});
  }
  return V_put_status("status", true);
}
