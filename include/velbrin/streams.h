// Named file and pipe streams (src/commands/streams.cc).
//
// The stream table v_OPEN is shared by the stream commands, the <@xfile> output block
// (commands/process.cc) and the "ftell:" reference. It lives for the whole process; streams still
// open at exit are closed by the exit.
#pragma once
#include <cstdio>

constexpr int V_OPEN_MAX = 32;       // slots in v_OPEN
constexpr int V_OPEN_NAMELEN = 128;  // name field: at most 127 characters, always terminated

struct V_OPEN {
  FILE *fp;                    // the open stream; null when the slot is free
  char name[V_OPEN_NAMELEN];   // the stream's name
  bool pipe;                   // opened by <@popen>: closed with pclose whatever command closes it
  bool pipelike;               // writes go to a pipe, FIFO or socket, whose reader may be gone
  bool shares_out;             // writes reach standard output too (a pipe's command, /dev/stdout)
  int busy;                    // running <@xfile> blocks that write into this stream
};

extern V_OPEN v_OPEN[V_OPEN_MAX];

// The lowest open slot whose name equals name exactly, or null.
V_OPEN *V_open_find(const char *name);
// The lowest free slot, or null when all 32 are open.
V_OPEN *V_open_free_slot();
// Take slot s for fp under name (cut to 127 characters). A stream whose writes reach standard
// output (shares_out: a file that is standard output's) is counted as a writer of it until its
// close (V_out_shared_begin).
void V_open_take(V_OPEN *s, FILE *fp, const char *name, bool pipe);
// Flush every stdio stream. A write into a pipe whose reader has gone fails there instead of
// ending the process with SIGPIPE (unless the page traps that signal itself).
void V_streams_flush();

// --- Steps shared by the stream, process and shared-memory commands -------------------------

#include <cstring>

#include "velbrin/velbrin.h"

// Arguments taken one after the other into one buffer of Cap bytes, as the commands' fixed
// argument buffers hold them. fits is false when they did not all fit; missing arguments are "".
template <size_t Cap> struct V_ARGS {
  char store[Cap];
  const char *arg[8];
  bool fits;
};

// Split text into the first n (at most 8) arguments with V_arg_string.
int V_arg_split(const char *text, char *store, size_t cap, const char **arg, int n);
template <size_t Cap> inline void V_args_take(V_ARGS<Cap> &a, const char *text, int n) {
  a.fits = V_arg_split(text, a.store, Cap, a.arg, n) == 0;
}

// The status variable of a stream command that names none.
inline constexpr char V_STATUS_NAME[] = "status";
// Put "0" (ok) or "-1" into the status variable (V_STATUS_NAME when name is empty); the put's result.
int V_put_status(const char *name, bool ok);
