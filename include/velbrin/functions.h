// User functions, signal traps and the nesting guard of the block commands
// (src/commands/functions.cc).
//
// A V_FUN records where a page function's body starts; calls run that body again through the
// block runner. The nesting guard bounds how deep blocks and calls may nest, so that a page
// with endless recursion or absurdly deep nesting ends with a message instead of overrunning
// the process stack; it also hands every level its line buffers from the heap.
#pragma once
#include "velbrin/velbrin.h"

// One user function; records, names and argument lists live in the process heap until exit.
struct V_FUN {
  avl_t avl;     // node of v_BUFFERS.ftree; key points at name
  char *name;    // the function name
  V_FILE *file;  // page record of the definition
  long offset;   // read position of the first body line in that record
  V_var *var;    // argument names in definition order, one per entry
  V_FUN *next;   // link field; nothing sets it
};

// Where <@return> puts its text: the caller's buffer of V_LINE bytes, or null when the caller
// wants no result. Saved and restored by every call.
extern char *Return;

// Function name per signal number (entry 0 unused); an empty entry means no trap.
extern char SignalFUNC[32][32];

V_FUN *V_find_function(const char *name);
// Installs the trap handler for sig (on), or gives sig its default action back (off).
void V_trap_install(int sig, bool on);

// Nesting guard. Every block command (if, while, function) and every function call enters
// it before it reads lines or runs a body and leaves it on return. At most V_DEPTH_MAX levels
// may be open at once, and never more than the process stack can hold: a deeper level ends
// the request through ERRMSG. V_depth_enter returns 0 when the level may open, -1 when it may
// not (only when ERRMSG returned because a message is already being shown: the caller then
// does nothing more with its line).
constexpr int V_DEPTH_MAX = 1000;
extern int V_depth;
int V_depth_enter();
inline void V_depth_leave() { --V_depth; }
// Passes over a block body up to its own <@end>, as the block runner does with the ignore flag
// set, reading into line (V_LINE bytes, normally the level's frame). 1 when the body ended at
// its <@end>, 0 when the page text ended first.
int V_skip_block(V_FILE *r, int compile, char *line);
// Two V_LINE-byte buffers that belong to the level just entered (valid until it is left).
char *V_depth_frame();
