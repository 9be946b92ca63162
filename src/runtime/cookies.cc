// Cookies: the Set-Cookie header lines written before a page runs, and the <@cookie> command
// that reads one cookie of the request into a variable.
//
// The lines go straight to standard output (never through output translation) and must come
// before the version banner that closes the header block. The names come from the request, so
// only cookie names get a line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "velbrin/cgi.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/values.h"

namespace {

// Whether a listed name may stand before the '=' of a Set-Cookie line: not empty, and without a
// blank, ';', '=', ',', '"' or control character. Anything else would let the request add
// attributes ("x; Domain=...") or, through a CR LF, header lines of its own.
bool cookie_name(const char *name) {
  if (!*name) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
    if (*p <= ' ' || *p == 0x7F || *p == ';' || *p == '=' || *p == ',' || *p == '"') return false;
  return true;
}

bool has_text(const char *s) { return s && *s; }

void cookie_lines(const char *list, bool persistent) {
  if (!list) return;
  // The tokenizer writes a whole word into its destination, and a list from the request may
  // be far longer than a text buffer: the name buffer is as long as the list itself.
  std::unique_ptr<char[]> name_buf(new (std::nothrow) char[strlen(list) + 1]);
  char *name = name_buf.get();
  if (!name) return;
  char value[V_LINE];
  size_t pos = 0;
  for (int used; (used = V_arg_string(list + pos, name)) != 0;) {
    pos += static_cast<size_t>(used);
    if (!cookie_name(name)) continue;
    const char *v = V_get_value(name);
    if (v && *v) {
      escape_url(v, value, sizeof value);
      if (persistent) {
        printf("Set-Cookie: %s=%s; path=/; expires=31-Dec-2037 23:55:00 GMT \n", name, value);
        if (Debug) V_debug("Set-Cookie: %s=%s\n", name, V_logvalue(name, value));
      } else {
        printf("Set-Cookie: %s=%s; path=/; \n", name, value);
      }
    } else {
      printf("Set-Cookie: %s=NULL; path=/; expires=Wednesday, 21-Aug-1996 01:21:36 GMT \n", name);
      if (Debug) V_debug("Del-Cookie: %s\n", name);
    }
  }
}

// The value of the cookie NAME in a Cookie header, and its length, or nullptr. A pair counts
// only where it starts (at the start of the header or after ';' and blanks) and by its whole
// name: "id" is never found inside "myid=7", and a planted "xvb_session" hides no "vb_session".
const char *cookie_value(const char *header, const char *name, size_t *len) {
  const size_t n = strlen(name);
  for (const char *p = header;; ++p) {
    p += strspn(p, " \t");
    if (strncmp(p, name, n) == 0 && p[n] == '=') {
      *len = strcspn(p + n + 1, ";");
      return p + n + 1;
    }
    if (!(p = strchr(p, ';'))) return nullptr;
  }
}

}  // namespace

void V_set_cookies() {
  const char *server = V_get_value("V_ServerCOOKIES");
  const char *session = V_get_value("V_SessionCOOKIES");
  if (!has_text(server) && !has_text(session)) return;
  cookie_lines(server, true);
  cookie_lines(session, false);
}

int V_cookie(char *line, int compile, int ignore) {
  static constexpr char tag[] = "<@cookie>";
  if (strncmp(line, tag, sizeof tag - 1) != 0) return -1;
  if (Trace) V_trace("V_cookie: {%s} compile: %d  ignore: %d \n", line, compile, ignore);
  if (ignore) return 0;
  char buf[200];
  V_transline(line + sizeof tag - 1, buf, compile, sizeof buf);  // a longer expansion is cut
  if (Debug) V_debug("%s // %s \n", line, buf);
  char name[200];
  if (V_arg_string(buf, name) == 0) name[0] = '\0';

  char value[V_LINE] = "";
  const char *cookies = getenv("HTTP_COOKIE");
  size_t len;
  // A name that no cookie can have finds none: "a;b" is not cookie b of a header "a;b=1".
  const char *hit = cookies && cookie_name(name) ? cookie_value(cookies, name, &len) : nullptr;
  if (hit) {
    vb_copyn(value, hit, len);
    unescape_url(value);
  }
  return V_put_value(name, value, 0, 0);
}
