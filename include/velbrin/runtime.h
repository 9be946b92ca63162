// Request entry and runtime: the request cycle, site configuration, messages and logs, cookies.
#pragma once
#include "velbrin/command.h"
#include "velbrin/velbrin.h"

// runtime/main.cc: the request cycle
void V_start();
void V_header();
int V_checkpage(const char *page);
int V_action();
[[noreturn]] void V_exit(int code);

// runtime/config.cc: installation home, v.env, v.config, page resolution
void V_env();
void V_values(const char *prog);
void V_check_name(const char *root, V_USER *var);
int V_default_names(const char *root);
bool regular_file(const char *path);
// True when the last component of path begins with '.': such a file is never run as a page.
bool V_hidden_name(const char *path);
int root_level(const char *root, const char *path);

// runtime/log.cc: the one fatal-message routine and the two logs
// Formats the message into V_ERRMSG, shows it (error page, web frame with & < > escaped, or
// usage frame) and ends the process with -2. Returns -1, doing nothing, only while an earlier
// message is being shown.
int ERRMSG(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for a page's own message (<@error>): the text is the message, never a format, and
// the web frame shows it as the page wrote it. Never returns: while a message is already being
// shown, it ends the error page at this point (output so far kept, V_exit with -2).
[[noreturn]] void ERRMSG_page(const char *text);
int V_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int V_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintTM(FILE *fp);
// The text to log for a variable's value: "********" for V_PASSWD, else the value itself.
const char *V_logvalue(const char *name, const char *value);

// runtime/cookies.cc
// Writes a Set-Cookie line for each cookie name listed in V_ServerCOOKIES and V_SessionCOOKIES
// (other names get none). A CGI request that the browser marks as cross-site, and every CGI
// request under V_REQUEST_COOKIES=off, writes no line at all.
void V_set_cookies();
// <@cookie> NAME: the value of the cookie NAME of HTTP_COOKIE, matched by its whole name where
// a pair begins, URL-decoded, into the variable NAME (empty when there is none).
// The expansion of its text is cut at V_COOKIE_TEXT - 1 characters.
constexpr unsigned short V_COOKIE_TEXT = 200;
int V_cookie(V_cmd &cmd);
