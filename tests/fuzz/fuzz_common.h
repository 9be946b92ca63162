// What the in-process fuzz targets share: a fatal message ends the process through exit(), so
// each target includes this header once, which takes exit() over. lock_messages() sends the
// first message back to the caller with longjmp; after it the message routine is locked and
// returns -1, so code that reports errors is taken through its "report returned" paths. A
// target may also set exit_hook to end the process its own way. next_line splits the line
// formats of the targets' inputs.
#pragma once
#include <dlfcn.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velbrin/runtime.h"

namespace fz {

inline jmp_buf back;
inline bool catching;
inline void (*exit_hook)(int) = nullptr;

// Starts the runtime with the output going nowhere and the message routine locked.
inline void start_locked() {
  if (!freopen("/dev/null", "w", stdout)) abort();
  V_start();
  catching = true;
  if (setjmp(back) == 0) ERRMSG("%s", "fuzz: lock the message routine");
  catching = false;
}

// The text of rest up to its first line feed; rest keeps what follows that line feed.
inline std::string next_line(std::string &rest) {
  size_t nl = rest.find('\n');
  std::string l = rest.substr(0, nl);
  rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
  return l;
}

}  // namespace fz

extern "C" void exit(int code) noexcept {
  if (fz::catching) longjmp(fz::back, 1);
  if (fz::exit_hook) fz::exit_hook(code);
  auto real = reinterpret_cast<void (*)(int)>(dlsym(RTLD_NEXT, "exit"));
  real(code);
  __builtin_unreachable();
}
