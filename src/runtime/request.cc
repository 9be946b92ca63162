// The request cycle's runtime pieces: the root record v_BUFFERS, the start of the runtime, the
// version banner, the command-line page check, the page start, and the boundary that every
// request ends through (V_request, V_exit) with the removal of the per-process scratch file.
// main (main.cc) drives them in order inside the boundary.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "velbrin/cgi.h"
#include "velbrin/db.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"

V_BUFFERS v_BUFFERS;

void V_start() {
  v_BUFFERS.hp = V_heap_new();
  v_BUFFERS.files = nullptr;
  v_BUFFERS.functions = nullptr;
  v_BUFFERS.v_USER = nullptr;
  v_BUFFERS.freelist = nullptr;
  v_BUFFERS.vtree = {nullptr, V_avlcmp};
  v_BUFFERS.ftree = {nullptr, V_avlcmp};
  v_BUFFERS.ctree = {nullptr, V_avlcmp};
}

// The banner closes the header block; the warnings of cut form values are the first output
// of the body, before the page's (or the message's) own. A body that is not HTML gets neither:
// only the empty line that ends the block.
static void write_banner(bool html) {
  if (html) {
    fputs_unlocked("\r\n\r\n<!-- ", stdout);
    fputs_unlocked(V_VERSION, stdout);
    fputs_unlocked(" -->\n\n", stdout);
    POST_warnings();
  } else {
    fputs_unlocked("\r\n", stdout);
  }
  V_out_flushed();
}

void V_header() {
  if (V_rq.banner_written) return;
  V_rq.banner_written = 1;
  write_banner(V_header_lines());
}

int V_checkpage(const char *page) {
  char cwd[200];
  char path[300];
  bool absolute = page[0] == '/';
  if (access(page, F_OK) == 0 && absolute) {
    if (vb_copy(path, page) >= sizeof path) return -1;
  } else {
    // Relative (whether or not it exists as given) the page is taken below the working
    // directory; a path that does not fit its buffer is not accepted rather than cut.
    if (!getcwd(cwd, sizeof cwd)) return -1;
    if (!vb_join(path, sizeof path, cwd, "/", page)) return -1;
    if (access(page, F_OK) != 0 && access(path, F_OK) != 0) return -1;
  }
  V_add_value("V_PAGE", path);
  return 0;
}

int V_action() { return V_printfile(V_PAGE, 1); }

// The id given to the running request, and the process that gave it.
static int name_id;
static pid_t name_owner;

// The process's own id. A process that runs many requests (it gives them ids of their own) asks
// the system for it once, and a fork's child forgets it; one request per process asks each time,
// as it always did. (The children that system() and popen() start run no code of ours before
// they exec.)
static pid_t own_pid;
static bool pid_kept;

static void forget_pid() { own_pid = 0; }

static pid_t self_pid() {
  if (own_pid) return own_pid;
  pid_t self = getpid();
  if (pid_kept) own_pid = self;
  return self;
}

void V_set_name_pid(int id) {
  if (!pid_kept) pid_kept = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
  name_id = id;
  name_owner = self_pid();
}

int V_name_pid() {
  pid_t self = self_pid();
  return name_id && self == name_owner ? name_id : (int)self;
}

static bool scratch_there(const char *path) {
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  close(fd);
  return true;
}

// True while a boundary runs a request: V_exit then unwinds to it instead of exiting.
static bool &in_request = V_rq.in_request;

// The steps that end every request, in their order; the caller then returns or exits.
static void finish_request(int code) {
  if (V_rq.hdr_state == 1) V_header();  // a page without output still answers with its header
  if (Trace) V_trace("V_exit( %d );", code);
  V_finish();
  // Whatever a page, or a command it started, left under the process's scratch name goes.
  // unlink removes a symbolic link itself, never its target; a cut name is not touched.
  if (TMP_DIR) {
    char pid[24];
    char *e = pid + sizeof pid - 1;
    *e = '\0';
    unsigned v = (unsigned)V_name_pid();
    do *--e = (char)('0' + v % 10); while ((v /= 10) != 0);
    char scratch[4096];
    // A process that runs many requests looks before it removes (the link itself, if it is
    // one): an unlink takes the directory's lock even when it finds nothing, and such
    // processes share TMP_DIR.
    if (vb_join(scratch, sizeof scratch, TMP_DIR, "/V.", e) && (!pid_kept || scratch_there(scratch)))
      unlink(scratch);
  }
  if (Trace) V_trace("V_exit: exit...");
  fflush(stdout);
}

static int run_error_page(const char *path) { return V_printfile(path, 1); }

int V_request(void (*cycle)(int, char **), int argc, char **argv) {
  V_error_page = run_error_page;
  in_request = true;
  int code = 0;
  try {
    try {
      cycle(argc, argv);
    } catch (const std::bad_alloc &) {
      V_nomem("### No memory...");
    }
  } catch (const V_request_end &end) {
    code = end.code;
  } catch (const std::bad_alloc &) {
    code = -2;  // the message, or the error page it ran, had no memory either
  }
  in_request = false;
  finish_request(code);
  return code;
}

void V_exit(int code) {
  if (in_request) throw V_request_end{code};
  finish_request(code);
  exit(code);
}
