// Request entry and runtime: the request cycle, site configuration, messages and logs, cookies.
#pragma once
#include "velbrin/command.h"
#include "velbrin/velbrin.h"

// runtime/request.cc: the request cycle and its one way out
//
// A request ends in one place, the boundary V_request at the top of the request cycle. The
// end of the page (the cycle returns), <@quit>, ERRMSG after its message and out of memory all
// come there: V_exit throws V_request_end, the stack unwinds to the boundary (the scope guards
// of the frames in between restore what they saved, containers and unique_ptr release their
// memory), and the boundary finishes the request: the database sessions are closed, the
// process's scratch file is removed and standard output is flushed, with the trace lines
// "V_exit( %d );" and "V_exit: exit..." around them. V_request then returns the status; the
// CGI program exits with it at once, so the C library flushes and closes every other stream.
//
// What unwinding does not undo is the request's state: the work heaps and the variable store,
// the page cache, the streams a page opened and V_fp, the shared-memory table, the cursors, the
// signal traps and the error-page lock. A process that takes another request after V_request
// returns must reset that state first; it must not call V_request again from inside a request.
// Code below the boundary never catches V_request_end (nor catch (...) without rethrowing),
// runs no page from a destructor and calls no page code from a signal handler or a C callback,
// so that nothing can stop or break the unwinding.
//
// V_exit without an active boundary (unit tests, tools that call the core directly) finishes
// the same way and exits the process there.
struct V_request_end {
  int code;  // the exit status the request ends with
};
void V_start();
void V_header();
int V_checkpage(const char *page);
int V_action();
// Runs cycle(argc, argv) as one request and returns its exit status: 0 when the cycle returns,
// the code V_exit was given when it ends there. A C++ allocation that fails anywhere below
// (std::bad_alloc) ends the request as V_nomem does. Installs the error-page hook first.
int V_request(void (*cycle)(int, char **), int argc, char **argv);
// runtime/cycle.cc: the request cycle of the CGI program and the command-line mode, from the
// runtime's start to the end of the page; run it inside V_request.
void V_cycle(int argc, char **argv);
// Ends the request with the status code (see above). Never returns.
[[noreturn]] void V_exit(int code);
// The process id that a request's own file names carry (the scratch file, the logs, the form's
// scratch and upload files), that V_PID shows and that seeds V_RANDOM: the process's id, unless a server that
// runs many requests in one process gave the running request an id of its own with
// V_set_name_pid (0: the process's id again). That id holds only in the process that set it: a
// <@fork> child names its files by its own id, as a fresh process does.
int V_name_pid();
void V_set_name_pid(int id);

// runtime/config.cc: installation home, v.env, v.config, page resolution
void V_env();
void V_values(const char *prog);
// The reader of v.env (V_CONFIG_ENV) and v.config (V_CONFIG_SITE): a stream of the file's
// contents at path, or null when it cannot be read. A resident process installs one that keeps
// the contents between requests; without one, the file itself is opened.
enum { V_CONFIG_ENV, V_CONFIG_SITE };
using V_config_open = FILE *(const char *path, int which);
void V_config_reader(V_config_open *open);
// Whether two stats find the same version of a file: the same identity, size, and
// modification and change times to the nanosecond (a file rewritten within one clock tick, or
// given its old modification time back, has a new change time).
bool V_same_version(const struct stat &a, const struct stat &b);
void V_check_name(const char *root, V_USER *var);
int V_default_names(const char *root);
bool regular_file(const char *path);
// True when the last component of path begins with '.': such a file is never run as a page.
bool V_hidden_name(const char *path);
int root_level(const char *root, const char *path);

// runtime/log.cc: the one fatal-message routine and the two logs
// Formats the message into V_ERRMSG, shows it (the error page through V_error_page, else the
// web frame with & < > escaped, or the usage frame) and ends the request with -2. Returns -1,
// doing nothing, only while an earlier message is being shown.
int ERRMSG(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for a page's own message (<@error>): the text is the message, never a format, and
// the web frame shows it as the page wrote it. Never returns: while a message is already being
// shown, it ends the error page at this point (output so far kept, V_exit with -2).
[[noreturn]] void ERRMSG_page(const char *text);
// Out of memory, wherever it is found: the message goes through ERRMSG and the request ends
// with -2. While a message is already being shown (the error page ran out), the request ends
// at once with -2: nothing the page could do next would have the memory. Never returns.
[[noreturn]] void V_nomem(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// How ERRMSG shows the error page: runs the page at path with the variable store of the failed
// request and returns what V_printfile returns (< 0: it could not run, and the plain frame is
// shown instead). Installed by the request cycle; while it is null, only the plain frame is
// shown.
extern int (*V_error_page)(const char *path);
// Commands the process has started with system() or popen(), of the process part: a resident
// server keeps a request's output pipe for the next request only when none started (a fork it
// sees through its own hook), since a command left running may still write to it. Every place
// that starts a process other than by fork() counts it here.
inline unsigned long V_commands_started = 0;
int V_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int V_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Called by a resident server as each request starts: the trace and debug switch files of
// V_HOME are then found with one stat of the directory while it is unchanged, instead of one
// lookup each (a switch made or removed still counts from the next request on).
void V_switch_files_kept();
void PrintTM(FILE *fp);
// The text to log for a variable's value: "********" for V_PASSWD, else the value itself.
const char *V_logvalue(const char *name, const char *value);

// runtime/header.cc: the response header block of a CGI request
// V_header_begin opens it (the request cycle, in CGI mode); V_header_decoded adds the
// Content-Type line once the request is decoded. The Set-Cookie lines of the cookie lists go
// in with V_header_cookie (or straight to standard output while no block is open). A message
// calls V_header_failed with its status code: the block then carries that Status line and none
// of the page's own lines. V_header_lines writes the open block's lines (V_header calls it) and
// tells whether the body is HTML, and so gets the banner; with no open block it writes nothing.
void V_header_begin();
void V_header_decoded();
void V_header_cookie(const char *name, const char *value, const char *tail);
void V_header_failed(int code);
bool V_header_lines();
// The charset of V_CHARSET (a token), or null when it is unset or not a token.
const char *V_charset();
// <@header> NAME: VALUE: a line of the open block; Status and Content-Type replace theirs. Puts
// "0" into status, or "-1" with a note in V_ERRMSG when the block is gone or never opened
// (command-line mode), the name is not a token or the value holds a control character.
int V_header_add(V_cmd &cmd);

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
