// Program entry of velbrin and velbrin-nosql: the request cycle from the first step to the exit.
//
// One process serves one request. main initialises the runtime, decodes the request (CGI mode)
// or the argument vector (command-line mode), writes the response header, resolves the page,
// runs it and ends through V_exit; it never returns. This file also owns the root record
// v_BUFFERS, the version banner and the orderly exit with the removal of the scratch file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velbrin/cgi.h"
#include "velbrin/db.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"

V_BUFFERS v_BUFFERS;

// 1 once the version banner has been written; the header block is closed exactly once.
static int printed;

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

static void write_banner() {
  fputs_unlocked("\r\n\r\n<!-- ", stdout);
  fputs_unlocked(V_VERSION, stdout);
  fputs_unlocked(" -->\n\n", stdout);
  fflush(stdout);
}

void V_header() {
  if (printed) return;
  printed = 1;
  write_banner();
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
    int n = vb_format(path, sizeof path, "%s/%s", cwd, page);
    if (n < 0 || n >= (int)sizeof path) return -1;
    if (access(page, F_OK) != 0 && access(path, F_OK) != 0) return -1;
  }
  V_add_value("V_PAGE", path);
  return 0;
}

int V_action() { return V_printfile(V_PAGE, 1); }

void V_exit(int code) {
  if (Trace) V_trace("V_exit( %d );", code);
  V_finish();
  // Whatever a page, or a command it started, left under the process's scratch name goes.
  // unlink removes a symbolic link itself, never its target; a cut name is not touched.
  if (TMP_DIR) {
    char scratch[4096];
    int n = vb_format(scratch, sizeof scratch, "%s/V.%d", TMP_DIR, (int)getpid());
    if (n > 0 && n < (int)sizeof scratch) unlink(scratch);
  }
  if (Trace) V_trace("V_exit: exit...");
  fflush(stdout);
  exit(code);
}

// Command-line mode: -V, -V_PAGE path, -Var Value pairs, and the first existing page.
static void read_arguments(int argc, char **argv) {
  int found = 0;
  int i = 1;
  while (i < argc) {
    const char *a = argv[i];
    if (a[0] == '-' && i + 1 < argc) {
      if (strcmp(a, "-V") == 0) {
        V_header();
        i += 1;
      } else if (strcmp(a, "-V_PAGE") == 0 && V_checkpage(argv[i + 1]) == 0) {
        found = 1;
        i += 2;
      } else {
        V_add_value(a + 1, argv[i + 1]);
        i += 2;
      }
    } else {
      if (!found && V_checkpage(a) == 0) found = 1;
      i += 1;
    }
  }
}

static void content_type() {
  fputs_unlocked("Content-Type: text/html\r\n", stdout);
  fflush(stdout);
}

int main(int argc, char **argv) {
  Debug = 0;
  Trace = 0;
  V_start();
  V_env();
  V_fp = nullptr;
  V_trace("==> Velbrin: started...");
  V_debug("==> Velbrin: started...");

  int shell = 0;
  switch (GetMethod()) {
    case 1: {
      int rc = CheckEnctypeMethod() != 0 ? E_POST_parser(ent) : POST_parser(ent);
      if (rc != 0) ERRMSG("%s", POST_errmsg ? POST_errmsg : "");
      content_type();
      break;
    }
    case 2:
      if (GET_parser(ent, "V_PAGE") != 0) ERRMSG("%s", POST_errmsg ? POST_errmsg : "");
      GET_path(ent, "V_PAGE");
      content_type();
      break;
    default:
      if (Trace) V_trace("Unknown http method");
      shell = 1;
      read_arguments(argc, argv);
      break;
  }

  if (Trace) V_trace("\n==>  V_values(); \n");
  V_values(argc > 0 && argv[0] ? argv[0] : "velbrin");
  V_set_cookies();

  if (!shell) V_header();

  if (Trace) V_trace("\n==>  V_action(); \n");
  V_action();

  if (Trace) V_trace("\n==>  EXIT; \n");
  V_exit(0);
}
