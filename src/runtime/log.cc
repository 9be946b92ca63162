// The one fatal-message routine (ERRMSG) and the two diagnostic logs (trace and debug).
//
// ERRMSG shows the first message of a request, in the site's error page or in a plain frame,
// and ends the request; a second message while the first is shown is dropped, except that a
// page's own <@error> there ends the error page, and so does running out of memory (V_nomem).
// The error page is run through the hook V_error_page, which the request cycle installs, so
// this file needs nothing of the interpreter. The trace log
// is the interpreter's account of its own steps (levels 1-3), the debug log the script
// author's (levels 1-2); switch files in V_HOME choose the levels at the first call of each.
// Log files live in TMP_DIR, are never reached through a symbolic link and are owner-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"
#include "velbrin/store.h"
#include "velbrin/values.h"

int (*V_error_page)(const char *path);

// What every log entry shows in place of the password.
static const char V_MASK[] = "********";

const char *V_logvalue(const char *name, const char *value) {
  if (name && strcmp(name, "V_PASSWD") == 0) return V_MASK;
  return value;
}

// The password to keep out of the logs: the first value of V_PASSWD, or null when it has none
// or an empty one. Looked up with the trace off, whose lines would come back here.
static const char *log_secret(char *tmp, size_t cap) {
  int saved = Trace;
  Trace = 0;
  V_USER *u = V_USER_get("V_PASSWD");
  Trace = saved;
  const char *v = u ? V_value_at(u, "V_PASSWD", tmp, cap) : nullptr;
  return v && *v ? v : nullptr;
}

// Writes the n bytes of text with every stretch that holds pw (overlapping occurrences make one
// stretch) written as V_MASK.
static void put_masked(FILE *fp, const char *text, size_t n, const char *pw) {
  const size_t m = strlen(pw);
  const char *p = text, *end = text + n;
  while (const char *hit = static_cast<const char *>(memmem(p, (size_t)(end - p), pw, m))) {
    const char *stop = hit + m;
    for (const char *q = hit + 1; q < stop; q++) {
      const char *r = static_cast<const char *>(memmem(q, (size_t)(end - q), pw, m));
      if (!r || r >= stop) break;
      stop = r + m;
      q = r;
    }
    fwrite(p, 1, (size_t)(hit - p), fp);
    fputs(V_MASK, fp);
    p = stop;
  }
  fwrite(p, 1, (size_t)(end - p), fp);
}

// Writes the text of one entry. While a password is set, the entry is formatted whole before
// it is masked, so a password that two arguments make up between them is masked too; the stamp
// that begins each entry keeps a password from running from one entry into the next. Without a
// password the text goes straight to the stream, as it costs nothing more than that. A long
// entry that finds no memory for its masking is dropped: a diagnostic log never ends a request.
__attribute__((format(printf, 2, 0))) static void put_entry(FILE *fp, const char *fmt, va_list ap) {
  char tmp[V_LINE];
  const char *pw = log_secret(tmp, sizeof tmp);
  if (!pw) {
    vfprintf(fp, fmt, ap);
    return;
  }
  char text[V_LINE];
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  if (n >= 0 && (size_t)n < sizeof text) {
    put_masked(fp, text, (size_t)n, pw);
  } else if (n >= 0) {
    if (char *big = static_cast<char *>(malloc((size_t)n + 1))) {
      vsnprintf(big, (size_t)n + 1, fmt, again);
      put_masked(fp, big, (size_t)n, pw);
      free(big);
    }
  }
  va_end(again);
}

// Opens a per-process file in TMP_DIR: never through a symbolic link, created owner-only.
// The file is "%s/<name>.%d" with TMP_DIR and the process id.
static FILE *open_tmp(const char *name, int flags, const char *mode) {
  if (!TMP_DIR) return nullptr;
  char path[4096];
  int n = vb_format(path, sizeof path, "%s/%s.%d", TMP_DIR, name, V_name_pid());
  if (n < 0 || n >= (int)sizeof path) return nullptr;
  int fd = open(path, flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

// The switch files' absence as a resident server keeps it (V_switch_files_kept): V_HOME is
// stat'ed once per request, and a switch found absent counts as absent again while the directory
// keeps its device, inode, and modification and change times to the nanosecond, since an entry
// made in it or taken out changes them (and a time set back changes the change time). A
// directory changed less than SWITCH_SETTLE_S before a look is not trusted: a file system stamps
// times at a granularity of its own (a clock tick, up to two seconds), and an entry made within
// it could leave the times as they were.
enum { SW_TRACE = 1, SW_LOG = 2, SW_LOG3 = 4, SW_DEBUG = 8, SW_DEBUG2 = 16 };
constexpr time_t SWITCH_SETTLE_S = 2;
static struct {
  bool kept;          // the resident server asked for it
  bool looked;        // V_HOME was stat'ed in this request
  bool trusted;       // ... and found settled: absences may be kept
  char home[4096];    // the V_HOME those answers are about
  struct stat st;
  unsigned absent;    // the switches known to be absent
} sw;

void V_switch_files_kept() {
  sw.kept = true;
  sw.looked = false;
}

static void look_at_home() {
  sw.looked = true;
  sw.trusted = false;
  struct stat st;
  size_t len = strlen(V_HOME);
  if (len >= sizeof sw.home || stat(V_HOME, &st) != 0) {
    sw.absent = 0;
    return;
  }
  if (strcmp(sw.home, V_HOME) != 0 || st.st_dev != sw.st.st_dev || st.st_ino != sw.st.st_ino ||
      st.st_mtim.tv_sec != sw.st.st_mtim.tv_sec || st.st_mtim.tv_nsec != sw.st.st_mtim.tv_nsec ||
      st.st_ctim.tv_sec != sw.st.st_ctim.tv_sec || st.st_ctim.tv_nsec != sw.st.st_ctim.tv_nsec) {
    sw.absent = 0;
    sw.st = st;
    memcpy(sw.home, V_HOME, len + 1);
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  time_t changed = st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
  sw.trusted = now.tv_sec - changed > SWITCH_SETTLE_S;
  if (!sw.trusted) sw.absent = 0;
}

static bool home_has(const char *name, unsigned which) {
  if (sw.kept) {
    if (!sw.looked) look_at_home();
    if (sw.absent & which) return false;
  }
  char path[4096];
  if (!vb_join(path, sizeof path, V_HOME, "/", name)) return false;
  if (access(path, F_OK) == 0) return true;
  if (sw.kept && sw.trusted) sw.absent |= which;
  return false;
}

void PrintTM(FILE *fp) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (!V_rq.tm_started) {
    V_rq.tm_started = 1;
    V_rq.tm_F = now.tv_sec;
    V_rq.tm_tp = now;
  }
  long since = (long)(now.tv_sec - V_rq.tm_tp.tv_sec) * 1000000L + (long)(now.tv_usec - V_rq.tm_tp.tv_usec);
  fprintf(fp, "%5d.%06d [%6d] ", (int)(now.tv_sec - V_rq.tm_F), (int)now.tv_usec, (int)since);
  V_rq.tm_tp = now;
}

// A lower level's file that was opened stays empty; a file that cannot be opened leaves its
// level set with no stream, so entries are dropped without an error.
static void trace_decide() {
  V_rq.trace_decided = 1;
  int level = 0;
  if (Trace == 1 || home_has("V_TRACE", SW_TRACE)) {
    level = 1;
    V_rq.trace_fp = nullptr;
  }
  if (Trace == 2 || home_has("V_LOG", SW_LOG)) {
    V_rq.trace_fp = open_tmp("V_LOG", O_TRUNC, "w");
    level = 2;
  }
  if (Trace == 3 || home_has("V_LOG3", SW_LOG3)) {
    if (V_rq.trace_fp) fclose(V_rq.trace_fp);
    V_rq.trace_fp = open_tmp("V_LOG3", O_TRUNC, "w");
    level = 3;
  }
  Trace = level;
}

int V_trace(const char *fmt, ...) {
  if (!V_HOME) return -1;
  if (!V_rq.trace_decided) trace_decide();
  if (Trace == 0) return 0;
  FILE *fp = Trace == 1 ? (V_fp ? V_fp : stdout) : V_rq.trace_fp;
  if (!fp) return 0;
  if (Trace == 1) fputs("<hr><h3><pre>", fp);
  PrintTM(fp);
  va_list ap;
  va_start(ap, fmt);
  put_entry(fp, fmt, ap);
  va_end(ap);
  fflush(fp);
  if (Trace == 1) fputs("</pre></h3><hr>\n", fp);
  if (Trace == 3) {
    V_heap *hp = v_BUFFERS.hp;
    heapblock_t *mb = hp ? hp->smallreq : nullptr;
    fprintf(fp, " hp: %d ", (int)(intptr_t)hp);
    fflush(fp);
    fprintf(fp, " mb: %d ", (int)(intptr_t)mb);
    fflush(fp);
    fprintf(fp, "m_used: %d =====\n", mb ? (int)mb->m_used : -1);
  }
  fflush(fp);
  return 0;
}

int V_debug(const char *fmt, ...) {
  if (!V_rq.debug_decided) {
    V_rq.debug_decided = 1;
    if (V_HOME) {
      if (home_has("V_DEBUG", SW_DEBUG)) Debug = 1;
      if (home_has("V_DEBUG2", SW_DEBUG2)) Debug = 2;
    }
  }
  if (Debug == 0) {
    if (V_rq.debug_fp) {
      fclose(V_rq.debug_fp);
      V_rq.debug_fp = nullptr;
    }
    return 0;
  }
  if (!V_rq.debug_fp) V_rq.debug_fp = open_tmp("V_DEBUG", O_APPEND, "a");
  if (!V_rq.debug_fp) return 0;
  PrintTM(V_rq.debug_fp);
  va_list ap;
  va_start(ap, fmt);
  put_entry(V_rq.debug_fp, fmt, ap);
  va_end(ap);
  if (Debug > 1) fflush(V_rq.debug_fp);
  return 0;
}

// Writes the message of the web frame with & < > escaped: it can carry request values.
static void put_escaped(const char *s) {
  for (; *s; s++) {
    switch (*s) {
      case '&': fputs_unlocked("&amp;", stdout); break;
      case '<': fputs_unlocked("&lt;", stdout); break;
      case '>': fputs_unlocked("&gt;", stdout); break;
      default: putc_unlocked(*s, stdout);
    }
  }
}

// Writes V_ERRMSG in the plain frame: the web frame when REQUEST_METHOD is set at all, else
// the usage frame.
static void plain_frame(bool escape) {
  V_header();
  if (getenv("REQUEST_METHOD")) {
    fputs_unlocked("</table></table></table><hr><h3><pre>\n ", stdout);
    if (escape)
      put_escaped(V_ERRMSG);
    else
      fputs_unlocked(V_ERRMSG, stdout);
    fputs_unlocked(" \n</pre></h3><hr>", stdout);
  } else {
    fputs_unlocked("Usage:\n\tVelbrin script [-Var Value [-Var2 Value2 [..]]]\n\nERROR: ", stdout);
    fputs_unlocked(V_ERRMSG, stdout);
    fputs_unlocked("\n", stdout);
  }
}

// The status of the answer that shows the message, while the header block is open: the page
// is missing or refused, the request could not be decoded (the block has no Content-Type line
// yet), or the server failed.
static int message_status() {
  if (!V_rq.hdr_ctype) return 400;
  if (strncmp(V_ERRMSG, "Invalid V_PAGE value", 20) == 0 || strncmp(V_ERRMSG, "### Not found V_PAGE value", 26) == 0)
    return 404;
  return 500;
}

// The number of the line of f that was read last.
static long line_of(const V_FILE *f) {
  long off = f->offset < f->size ? f->offset : f->size;
  long n = 1;
  const char *p = f->text, *end = f->text + (off > 0 ? off - 1 : 0);
  while ((p = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p))))) {
    n++;
    p++;
  }
  return n;
}

// The message as one line on standard error, for the web server's log: "velbrin: PAGE:LINE:
// MESSAGE" (without the page before one runs), control characters as blanks.
static void message_to_stderr() {
  char line[V_LINE + 320];
  int n;
  if (const V_FILE *f = V_rq.page_now)
    n = vb_format(line, sizeof line, "velbrin: %.*s:%ld: ", (int)strnlen(f->path, sizeof f->path), f->path, line_of(f));
  else
    n = vb_format(line, sizeof line, "velbrin: ");
  size_t start = n < 0 ? 0 : (size_t)n < sizeof line ? (size_t)n : sizeof line - 1, k = start;
  const char *m = V_ERRMSG;
  while (*m == ' ' || *m == '\n') m++;
  for (const char *p = m; *p && k < sizeof line - 1; p++)
    line[k++] = (unsigned char)*p < ' ' || *p == 0x7F ? ' ' : *p;
  while (k > start && line[k - 1] == ' ') k--;
  line[k++] = '\n';
  fwrite(line, 1, k, stderr);
}

// Shows the message now in V_ERRMSG and ends the request (steps after the formatting). An
// open header block takes the message's status; it stays open for the error page, which may
// give its own lines.
[[noreturn]] static void show_message(bool escape) {
  if (Trace) V_trace("V_ERRMSG: %s", V_ERRMSG);
  message_to_stderr();
  V_header_failed(message_status());
  V_out_sync();
  if (V_rq.hdr_state != 1) V_header();
  if (!V_ERROR) {
    plain_frame(escape);
    V_exit(-2);
  }
  if (V_fp) {
    fclose(V_fp);
    V_fp = nullptr;
  }
  V_stdout = nullptr;
  // The error page runs with the whole variable store of the failed request. When it cannot
  // run at all (a message raised in the innermost page of the deepest allowed nesting), the
  // message would be lost: it is shown in the plain frame instead.
  if (!V_error_page || V_error_page(V_ERROR) < 0) plain_frame(escape);
  V_exit(-2);
}

// Formats and shows a message, which ends the request; -1 while a message is being shown.
__attribute__((format(printf, 1, 0))) static int report(const char *fmt, va_list ap) {
  if (Trace) V_trace("ERRMSG: locked= %d :: msgfmt= %s \n", V_rq.error_locked, fmt);
  if (V_rq.error_locked) return -1;
  V_rq.error_locked = 1;
  vb_vformat(V_ERRMSG, sizeof V_ERRMSG, fmt, ap);
  show_message(true);
}

int ERRMSG(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = report(fmt, ap);
  va_end(ap);
  return r;
}

void V_nomem(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report(fmt, ap);
  va_end(ap);
  V_exit(-2);
}

void ERRMSG_page(const char *text) {
  if (Trace) V_trace("ERRMSG: locked= %d :: msgfmt= %s \n", V_rq.error_locked, "%s");
  // A page's own stop cannot be dropped like a failed operation: the error page would run on
  // past the check that raised it (a page that is its own error page would print the very
  // input it refused). While a message is shown, it ends the error page here instead.
  if (V_rq.error_locked) V_exit(-2);
  V_rq.error_locked = 1;
  vb_copy(V_ERRMSG, text ? text : "");
  show_message(false);
}
