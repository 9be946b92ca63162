// The interpreter's state, and the one place a request's changes to it are undone.
//
// The state falls in two parts.
//
// The process part is set once and may outlive a request: the site configuration read from the
// environment and v.env (V_HOME, TMP_DIR and the exported settings in runtime/config.cc), the
// command table and its keyword index (built by the compiler, interp/dispatch.cc), the prepared-
// line cache (keyed by the line's text, so it never holds a request's values), the database
// client library once loaded, and the installed error-page hook.
//
// The request part is everything a page can change: the root record v_BUFFERS (work heap,
// variable store, user functions, page cache and command tree, all in the work heap), the form
// entries, the block flags and nesting level, the output options and redirections, the stream
// table, the shared-memory table, the database sessions and cursors, the signal traps, the
// logs a request opens, and the scalars gathered in V_REQUEST_STATE below. The page cache is
// counted here: a page is kept only as long as the request that read it.
//
// V_request_reset() puts the request part back to what a fresh process has before its first
// request, so a process may serve another request after V_request has returned. It must not be
// called from inside a request.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <cstdio>

struct V_FILE;
struct V_HDR_LINE;

// The request's own scalars that no other module reads: each is owned by the file named.
struct V_REQUEST_STATE {
  // runtime/request.cc
  int banner_written = 0;       // the version banner closed the header block
  // runtime/header.cc: the response header block while it is open
  int hdr_state = 0;            // 0 none (command line), 1 open, 2 written
  bool hdr_ctype = false;       // the request was decoded: the block has a Content-Type line
  const char *hdr_status = nullptr;   // the Status line's value, null for none
  const char *hdr_type = nullptr;     // the page's Content-Type value, null for the default
  V_HDR_LINE *hdr_first = nullptr;    // the other lines, in the work heap, in their order
  V_HDR_LINE *hdr_last = nullptr;
  const char *hdr_charset = nullptr;  // V_CHARSET, once looked up
  bool hdr_charset_read = false;
  // runtime/log.cc
  int error_locked = 0;         // a message is being shown: a second one does not recurse
  FILE *trace_fp = nullptr;     // the trace file, when the trace level writes to one
  int trace_decided = 0;        // trace_fp has been chosen for this request
  FILE *debug_fp = nullptr;     // the debug log, opened on its first entry
  int debug_decided = 0;        // the debug log's file has been checked for this request
  int tm_started = 0;           // the log time stamps have their origin
  long tm_F = 0;                // seconds of the last stamp
  struct timeval tm_tp = {};    // origin of the stamps
  // interp/page.cc
  int page_level = 0;           // pages now running, the includes counted
  V_FILE *page_now = nullptr;   // the record whose lines run now (a function's too): messages name it
  // interp/output.cc
  int name_depth = 0;           // nested value writes now active
  FILE *line_flush = nullptr;   // the stream a text line left to be flushed before a command
  size_t out_owed = 0;          // bytes at the start of standard output's buffer the rule let go
  long out_since = 0;           // when they began to wait (ms, coarse monotonic clock)
  int out_shared = 0;           // other writers to standard output: every flush is done at once
  // values/expr.cc: the results of the last successful evaluation of each kind, both handed
  // back by every evaluation
  int64_t expr_int = 0;
  long double expr_float = 0;
  // values/refs.cc
  bool random_seeded = false;   // V_RANDOM: the generator has been seeded
  bool ddt_set = false;         // V_DDT: ddt_prev holds a time
  struct timeval ddt_prev = {}; // V_DDT: the time of its last reading
  int ref_depth = 0;            // reference expansions now active, nested functions included
  // cgi/form.cc
  int cut_pairs = 0;            // form values cut to fit, warned about after the banner
  // commands/functions.cc
  bool running_signals = false; // the signal functions are running: a new one waits
};

extern V_REQUEST_STATE V_rq;

// The process's own scalars that no other module reads, kept across requests.
struct V_PROCESS_STATE {
  // commands/streams.cc
  bool exit_flush_registered = false;  // the flush of pipe-like streams at exit is registered
  // interp/output.cc
  int out_mode = 0;             // V_OUT_*: whether flushes of standard output may wait
};

extern V_PROCESS_STATE V_proc;

enum : int {
  V_OUT_UNDECIDED,  // standard output not set up (V_out_setup): every flush at once
  V_OUT_MAY_WAIT,   // a pipe or file with the interpreter's buffer: flushes may wait
  V_OUT_AT_ONCE,    // a terminal: every flush at once
};

// Puts the request part of the state back to a fresh process's: closes the streams and logs
// the request opened, detaches its shared memory, frees the work heap and the variable store,
// and sets every flag and option to its starting value.
void V_request_reset();
