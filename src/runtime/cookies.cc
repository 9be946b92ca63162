// Cookies: the Set-Cookie header lines written before a page runs, and the <@cookie> command
// that reads one cookie of the request into a variable.
//
// The lines go straight to standard output (never through output translation) and must come
// before the version banner that closes the header block.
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

// A name with a control character (a CR LF above all) would end the header line and start
// another one: such names get no line at all.
bool header_safe(const char *name) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
    if (*p < 0x20 || *p == 0x7F) return false;
  return true;
}

void cookie_lines(const char *list_var, bool persistent) {
  const char *list = V_get_value(list_var);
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
    if (!header_safe(name)) continue;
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

}  // namespace

void V_set_cookies() {
  cookie_lines("V_ServerCOOKIES", true);
  cookie_lines("V_SessionCOOKIES", false);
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
  char search[sizeof name + 1];
  vb_format(search, sizeof search, "%s=", name);

  // A plain substring search: "id=" is also found inside "myid=7".
  char value[V_LINE] = "";
  const char *cookies = getenv("HTTP_COOKIE");
  if (const char *hit = cookies ? strstr(cookies, search) : nullptr) {
    hit += strlen(search);
    vb_copyn(value, hit, strcspn(hit, ";"));
    unescape_url(value);
  }
  return V_put_value(name, value, 0, 0);
}
