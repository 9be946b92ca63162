// Statement commands: assignment, loops, user functions and traps, streams, shared memory,
// process and file-system commands (src/commands). Every handler follows the dispatcher's
// contract (velbrin/command.h): 0 when it took the line, -1 when it declines it.
#pragma once
#include <csignal>

#include "velbrin/command.h"
#include "velbrin/velbrin.h"

// commands/assign.cc
int V_set(V_cmd &cmd);
int V_add(V_cmd &cmd);
int V_replace(V_cmd &cmd);
int V_clear(V_cmd &cmd);
int V_let(char *line, int compile, int ignore);
// The assignment operator of the fallback that V_let finds in text: its index into the
// operator table in *op and the offset where it starts; -1 when the text holds none.
int V_let_op(const char *text, int *op);

// commands/loops.cc: <@while>, plain, over values, over words
int V_while(V_cmd &cmd);

// commands/functions.cc: user functions and signal traps (records in velbrin/functions.h).
int V_function(V_cmd &cmd);
int V_call_cmd(V_cmd &cmd);
// interp/dispatch.cc: a <@call> line from outside a page (the "call:" reference, the signal
// traps, the session hooks), run as the dispatcher runs one; -1 when line is no <@call> line.
// ret, when given, is an 8192-byte buffer that receives the whole text of the function's
// <@return> (the "call:" reference takes its first argument); it may be the buffer that holds
// line.
int V_call(char *line, int compile, int ignore, char *ret);
// V_call of "<@call> " args, with the compile flag set and the line not ignored, for a caller
// that has no such line: only while neither the trace nor the debug log is on, as both show
// the line.
int V_call_text(const char *args, char *ret);
int V_return(V_cmd &cmd);
int V_exec(V_cmd &cmd);
void V_signal(int sig);
// Runs the page functions of signals recorded since the last call; called between lines, so
// the check is inline and the calls are not.
inline volatile sig_atomic_t &V_signals_pending = V_rq.V_signals_pending;
void V_run_signals();
inline void V_run_pending_signals() {
  if (V_signals_pending) V_run_signals();
}

// commands/streams.cc: named file and pipe streams
int V_io_fopen(V_cmd &cmd);
int V_io_popen(V_cmd &cmd);
int V_io_fclose(V_cmd &cmd);
int V_io_pclose(V_cmd &cmd);
int V_io_fgets(V_cmd &cmd);
int V_io_fputs(V_cmd &cmd);
int V_io_vfputs(V_cmd &cmd);
int V_io_fseek(V_cmd &cmd);
// The position of the stream of that name, for the "ftell:" reference; -1 when none is open.
long V_io_ftell(const char *name);

// commands/shm.cc: shared memory variables
int V_shmat(V_cmd &cmd);
int V_shmdt(V_cmd &cmd);

// commands/process.cc: shell, fork, unlink, error, file output blocks
int V_shell(V_cmd &cmd);
// The expansion of <@fork>'s text is cut at V_FORK_TEXT - 1 characters.
constexpr unsigned short V_FORK_TEXT = 200;
int V_fork(V_cmd &cmd);
int V_unlink(V_cmd &cmd);
int V_error(V_cmd &cmd);
int V_File(V_cmd &cmd);
int V_xFile(V_cmd &cmd);
