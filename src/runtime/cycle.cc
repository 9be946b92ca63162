// The request cycle of the CGI program, from the first step to the end of the page: initialises
// the runtime, decodes the request (CGI mode) or the argument vector (command-line mode), writes
// the response header, resolves the page and runs it. It runs inside the boundary V_request
// (request.cc), which every way out of a request reaches. It lives in the core library so that
// every program that serves requests (and the tests) runs the same cycle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "velbrin/cgi.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"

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

void V_cycle(int argc, char **argv) {
  Debug = 0;
  Trace = 0;
  V_out_setup();
  V_start();
  V_env();
  V_fp = nullptr;
  V_trace("==> Velbrin: started...");
  V_debug("==> Velbrin: started...");
  // A UTF-8 site's text is not Latin-1: its letters are written as they are.
  if (const char *cs = V_charset(); cs && (strcasecmp(cs, "utf-8") == 0 || strcasecmp(cs, "utf8") == 0)) HTML = 0;

  // In CGI mode the header block opens here and is written when the response begins; a
  // request that cannot be decoded is answered before it has a Content-Type line.
  int shell = 0;
  switch (GetMethod()) {
    case 1: {
      V_header_begin();
      int rc = CheckEnctypeMethod() != 0 ? E_POST_parser(ent) : POST_parser(ent);
      if (rc != 0) ERRMSG("%s", POST_errmsg ? POST_errmsg : "");
      V_header_decoded();
      break;
    }
    case 2:
      V_header_begin();
      if (GET_parser(ent, "V_PAGE") != 0) ERRMSG("%s", POST_errmsg ? POST_errmsg : "");
      GET_path(ent, "V_PAGE");
      V_header_decoded();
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

  // An open block waits for the response to begin; one written part by part ends here.
  if (!shell && V_rq.hdr_state != 1) V_header();

  if (Trace) V_trace("\n==>  V_action(); \n");
  V_action();

  if (Trace) V_trace("\n==>  EXIT; \n");
}
