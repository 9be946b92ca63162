// The interpreter's state, and the one place a request's changes to it are undone.
//
// The state falls in two parts.
//
// The process part is set once and may outlive a request: the site configuration read from the
// environment and v.env (V_HOME, TMP_DIR and the exported settings, with the area that holds
// them, in runtime/config.cc), the command table and its keyword index (built by the compiler,
// interp/dispatch.cc), the block runner's line-buffer pool and stack budget (interp/block.cc),
// the pattern cache and row buffer of cond/, the scratch tokens of a condition (cond/if.cc,
// never holding anything between two calls), the database client library once loaded, the
// installed error-page hook, the warm page store of a resident process with the prepared
// lines of its records (interp/page.cc, interp/dispatch.cc), and V_proc below.
//
// The request part is everything a page can change. Its scalars and small arrays are the fields
// of V_REQUEST_STATE, each with its starting value as its one initialiser: a fresh process
// starts with them and the reset assigns them again. A name that several modules read keeps
// its name by a reference alias in the header that declares it (`Continue`, `HTML`, `Trace`,
// ...); the compilers turn a use of such an alias into a direct access to the field. Four tables
// that own resources stay globals of their modules, so that this header needs none of their
// records, and are emptied by the reset one by one: the root record v_BUFFERS (work heap,
// variable store, user functions, page cache and command tree, all in the work heap), the form
// entries ent, the stream table v_OPEN and the shared-memory table v_SHM. The prepared lines of
// the dispatcher point into the page cache and so are forgotten with it. The database layer
// keeps its sessions, cursors and options in its own globals and has its own lines in the
// reset. The request's page records are counted here: without the warm store a page is kept
// only as long as the request that read it.
//
// V_request_reset() puts the request part back to what a fresh process has before its first
// request, so a process may serve another request after V_request has returned. It must not be
// called from inside a request.
#pragma once
#include <sys/time.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

// The sizes the request record is built with.
constexpr int V_LINE = 8192;  // page lines and expanded texts: at most 8191 characters
// Signals a page may trap are numbered 1 to V_SIG_MAX; the name of a trap's function is kept
// to V_SIG_NAME_MAX characters.
constexpr int V_SIG_MAX = 31;
constexpr int V_SIG_NAME_MAX = 30;

struct V_UPLOAD;  // cgi/multipart.cc
struct V_FILE;
struct V_HDR_LINE;  // runtime/header.cc

struct V_REQUEST_STATE {
  // Read by several modules: documented at the alias in the header named, set by the module
  // named.
  // velbrin.h: runtime/log.cc
  int Trace = 0;
  int Debug = 0;
  // velbrin.h: runtime/config.cc
  char *V_PAGE = nullptr;
  char *V_ERROR = nullptr;
  char *V_BASE = nullptr;
  int V_BASE_hold = 0;
  // velbrin.h: interp/page.cc
  const char *DIR = ".";
  // velbrin.h: interp/block.cc
  int Continue = 0;
  int Break = 0;
  int ContinueBreak = 0;
  // velbrin.h: interp/output.cc
  int HTML = 1;
  int IgnoreEmpty = 1;
  int MY_fflush = -1;
  int DO_fflush = 1;
  int V_len = -1;
  FILE *V_stdout = nullptr;
  FILE *V_fp = nullptr;
  // interp.h: interp/block.cc and interp/output.cc
  int V_depth = 0;
  FILE **V_value_flush = nullptr;
  // functions.h and commands.h: commands/functions.cc
  char *Return = nullptr;
  volatile sig_atomic_t V_signals_pending = 0;
  // values.h: values/refs.cc
  int key_p = 0;
  // cgi.h: cgi/form.cc
  const char *POST_errmsg = "";

  // The request's own scalars that no other module reads: each is owned by the file named.
  // runtime/request.cc
  bool in_request = false;      // a boundary runs a request: V_exit unwinds to it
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
  const char *cut_end = nullptr;  // end of the buffer the innermost expansion fills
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
  void *entry_texts = nullptr;  // the last block of entry-table text (cgi_alloc); the chain
                                // of all of them, freed by the reset
  // cgi/multipart.cc: the uploads the decoder kept (malloc'ed; the reset frees it)
  V_UPLOAD *uploads = nullptr;
  int nuploads = 0;
  // cond/dates.cc: the fields (1 each) the last date conversion read or wrote
  struct {
    int year, month, day, hours, minutes, seconds;
  } date_fields = {};
  // runtime/config.cc: the text V_BASE points at
  char base_text[40] = {};
  // commands/functions.cc
  bool running_signals = false; // the signal functions are running: a new one waits
  volatile sig_atomic_t pending[V_SIG_MAX + 1] = {};  // signals recorded by the handler
  // interp/options.cc: the page set an alarm, which the reset cancels
  bool alarm_set = false;

  // The arrays, last: velbrin.h (runtime/log.cc) and functions.h (commands/functions.cc).
  char V_ERRMSG[V_LINE] = {};
  char SignalFUNC[V_SIG_MAX + 1][V_SIG_NAME_MAX + 2] = {};
};

extern constinit V_REQUEST_STATE V_rq;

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
// the request opened, detaches its shared memory, gives the signals their default action back
// and cancels the alarm, frees the work heap, the variable store and what the request record
// points at, and sets every flag and option to its starting value.
void V_request_reset();
