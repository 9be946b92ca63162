// User functions and signal traps (src/commands/functions.cc).
//
// A V_FUN records where a page function's body starts; calls run that body again through the
// block runner, inside a level of the nesting guard (velbrin/interp.h).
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
inline char *&Return = V_rq.Return;

// Function name per signal number (entry 0 unused); an empty entry means no trap. Signals are
// numbered 1 to V_SIG_MAX, a name is kept to V_SIG_NAME_MAX characters (velbrin/state.h).
inline char (&SignalFUNC)[V_SIG_MAX + 1][V_SIG_NAME_MAX + 2] = V_rq.SignalFUNC;
// Function names of <@call> and <@function> are cut to V_FUN_NAME - 1 characters.
constexpr size_t V_FUN_NAME = 60;

V_FUN *V_find_function(const char *name);
// Installs the trap handler for sig (on), or gives sig its default action back (off).
void V_trap_install(int sig, bool on);
