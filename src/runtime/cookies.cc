// Cookies: the Set-Cookie header lines made before a page runs, and the <@cookie> command that
// reads one cookie of the request into a variable.
//
// The lines join the response header block (never through output translation), ahead of the
// version banner that closes it; from the command line they go straight to standard output.
// The names come from the request, so only cookie names get a line, and a request that a
// browser marks as coming from another site sets no cookies at all.
#include <strings.h>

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

// Whether an Origin header names the request's own host: its part after "scheme://" equals
// HTTP_HOST, host and port as the browser sent them, ignoring case. "null", any other text
// without "://" and a request without HTTP_HOST never match.
bool own_origin(const char *origin, const char *host) {
  const char *authority = strstr(origin, "://");
  return authority && host && *host && strcasecmp(authority + 3, host) == 0;
}

// Whether the request may set cookies through the two lists. Only a CGI request is judged: a
// page run from the shell writes what its -Var pairs ask for. Any link or form elsewhere can
// send the lists, so a request that the browser marks as cross-site is refused (a planted
// session token would sign the visitor in as someone else), and V_REQUEST_COOKIES=off in
// v.env refuses every request. The debug line names the variable that refused.
bool request_may_set() {
  if (GetMethod() < 0) return true;
  const char *why = nullptr, *what = nullptr;
  const char *setting = getenv("V_REQUEST_COOKIES");
  const char *fetch = getenv("HTTP_SEC_FETCH_SITE");
  const char *origin = getenv("HTTP_ORIGIN");
  if (setting && strcmp(setting, "off") == 0) {
    why = "V_REQUEST_COOKIES", what = setting;
  } else if (fetch && strcasecmp(fetch, "cross-site") == 0) {
    why = "HTTP_SEC_FETCH_SITE", what = fetch;
  } else if (origin && !own_origin(origin, getenv("HTTP_HOST"))) {
    why = "HTTP_ORIGIN", what = origin;
  } else {
    return true;
  }
  if (Debug) V_debug("Cookie lists ignored: %s=%s\n", why, what);
  return false;
}

bool has_text(const char *s) { return s && *s; }

void cookie_lines(const char *list, bool persistent) {
  if (!list) return;
  // The tokenizer writes a whole word into its destination, and a list from the request may
  // be far longer than a text buffer: the name buffer is as long as the list itself.
  std::unique_ptr<char[]> name_buf(new (std::nothrow) char[strlen(list) + 1]);
  char *name = name_buf.get();
  if (!name) V_nomem("### No memory...");
  char value[V_LINE];
  size_t pos = 0;
  for (int used; (used = V_arg_string(list + pos, name)) != 0;) {
    pos += static_cast<size_t>(used);
    if (!cookie_name(name)) continue;
    const char *v = V_get_value(name);
    if (v && *v) {
      escape_url(v, value, sizeof value);
      if (persistent) {
        V_header_cookie(name, value, "; path=/; expires=31-Dec-2037 23:55:00 GMT \n");
        if (Debug) V_debug("Set-Cookie: %s=%s\n", name, V_logvalue(name, value));
      } else {
        V_header_cookie(name, value, "; path=/; \n");
      }
    } else {
      V_header_cookie(name, "NULL", "; path=/; expires=Wednesday, 21-Aug-1996 01:21:36 GMT \n");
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
  if (!request_may_set()) return;
  cookie_lines(server, true);
  cookie_lines(session, false);
}

int V_cookie(V_cmd &cmd) {
  char name[V_COOKIE_TEXT];
  if (V_arg_string(cmd.text, name) == 0) name[0] = '\0';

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
