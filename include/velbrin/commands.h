// Statement commands: assignment, loops, user functions and traps, streams, shared memory,
// process and file-system commands (src/commands). Every handler follows the dispatcher's
// contract: -1 when the line is not its tag (or it declines), 0 when it took the line.
#pragma once
#include "velbrin/velbrin.h"

// commands/assign.cc
int V_set(char *line, int compile, int ignore);
int V_add(char *line, int compile, int ignore);
int V_replace(char *line, int compile, int ignore);
int V_clear(char *line, int compile, int ignore);
int V_let(char *line, int compile, int ignore);

// commands/loops.cc: <@while>, plain, over values, over words
int V_while(V_FILE *r, char *line, int compile, int ignore);

// commands/functions.cc: user functions and signal traps (records and the nesting guard in
// velbrin/functions.h). ret, when given, is an 8192-byte buffer that receives the whole text of
// the function's <@return> (the "call:" reference takes its first argument); it may be the
// buffer that holds line.
int V_function(V_FILE *r, char *line, int compile, int ignore);
int V_call(char *line, int compile, int ignore, char *ret);
int V_return(char *line, int compile, int ignore);
int V_exec(char *line, int compile, int ignore);
void V_signal(int sig);
// Runs the page functions of signals recorded since the last call; called between lines.
void V_run_pending_signals();

// commands/streams.cc: named file and pipe streams
int V_io_fopen(char *line, int compile, int ignore);
int V_io_popen(char *line, int compile, int ignore);
int V_io_fclose(char *line, int compile, int ignore);
int V_io_pclose(char *line, int compile, int ignore);
int V_io_fgets(char *line, int compile, int ignore);
int V_io_fputs(char *line, int compile, int ignore);
int V_io_vfputs(char *line, int compile, int ignore);
int V_io_fseek(char *line, int compile, int ignore);
// The position of the stream of that name, for the "ftell:" reference; -1 when none is open.
long V_io_ftell(const char *name);

// commands/shm.cc: shared memory variables
int V_shmat(char *line, int compile, int ignore);
int V_shmdt(char *line, int compile, int ignore);

// commands/process.cc: shell, fork, unlink, error, file output blocks
int V_shell(char *line, int compile, int ignore);
int V_fork(char *line, int compile, int ignore);
int V_unlink(char *line, int compile, int ignore);
int V_error(char *line, int compile, int ignore);
int V_File(V_FILE *r, char *line, int compile, int ignore);
int V_xFile(V_FILE *r, char *line, int compile, int ignore);
