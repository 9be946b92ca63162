// The contract between the dispatcher (interp/dispatch.cc) and the command handlers.
//
// The dispatcher recognises the tag, writes the command's trace line, answers an ignored line,
// opens a nesting level for the commands that nest, expands the text after the tag and writes
// the debug line, all as the command's row of the command table says; the handler then receives
// what that prologue prepared and only acts. It returns 0 when it took the line and -1 when it
// declines it (the line then goes to the assignment fallback).
#pragma once
#include <cstddef>

#include "velbrin/velbrin.h"

struct V_cmd {
  V_FILE *r;         // the page record the line came from: a block command reads its body there
  char *line;        // the prepared tag line (V_LINE bytes)
  const char *args;  // the text after the tag, in line
  int *compile;      // the compile flag of the running page or block
  int ignore;        // nonzero only for a command that takes ignored lines itself (<@if>)
  char *text;        // the expansion of args when the row expands it, else null
  bool cut;          // the expansion did not fit text and was cut: a path or command line that
                     // was cut names something else, and is refused
  char *ret;         // <@call>: where the function's <@return> puts its text (V_LINE bytes), or null
};

using V_handler = int (*)(V_cmd &);
