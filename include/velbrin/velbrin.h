// Velbrin: the records and process globals shared by every part of the interpreter.
//
// One process serves one request at a time, single-threaded. The names that several modules
// share are declared here, each set by the module named beside it and documented at its
// declaration: the request's are aliases of fields of the request record V_rq
// (velbrin/state.h), the process's are globals of their modules.
#pragma once
#include <sys/stat.h>

#include <cstdio>

#include "velbrin/heap.h"
#include "velbrin/state.h"
#include "velbrin/store.h"
#include "velbrin/text.h"
#include "velbrin/tree.h"

constexpr int V_NAMELEN = 4096;   // reference names inside $( ... )
// The release number comes from the build (the project version in CMakeLists.txt).
constexpr char V_VERSION[] = "Velbrin v." VELBRIN_VERSION;

struct V_FUN;
struct V_PAGE_INDEX;

// A page loaded into memory; one record per loaded file version, never freed (interp/page.cc).
struct V_FILE {
  char *text;         // whole file plus a terminating zero, in the main heap
  long offset;        // index of the next character V_fgets returns
  long size;          // file size when loaded
  struct stat stat;   // file status when loaded (device, inode, size, mtime compared)
  char path[256];     // path as given to V_printfile (not terminated when it fills all 256)
  V_FILE *next;       // next record of the page cache
};

// The interpreter's root record (runtime/request.cc).
struct V_BUFFERS {
  V_FILE *files;       // page cache, newest first
  V_PAGE_INDEX *file_index;  // the page cache by path once it is long, in hp (interp/page.cc)
  V_FUN *functions;    // user functions
  V_USER *v_USER;      // unused list head
  V_USER *freelist;    // unused list head
  avl_tree_t vtree;    // variables by name
  avl_tree_t ftree;    // user functions by name
  avl_tree_t ctree;    // command keywords
  V_heap *hp;          // the process work heap
};

extern V_BUFFERS v_BUFFERS;

// runtime/log.cc
inline int &Trace = V_rq.Trace;               // trace level 0-3
inline int &Debug = V_rq.Debug;               // debug level 0-2
inline char (&V_ERRMSG)[V_LINE] = V_rq.V_ERRMSG;  // text of the last message
// runtime/config.cc; V_HOME and TMP_DIR belong to the process
extern char *V_HOME;            // installation home directory
extern char *TMP_DIR;           // directory of per-process files
inline char *&V_PAGE = V_rq.V_PAGE;    // page to run (the request's own copy, from malloc)
inline char *&V_ERROR = V_rq.V_ERROR;  // error page, or null (the same)
inline char *&V_BASE = V_rq.V_BASE;    // database name
inline int &V_BASE_hold = V_rq.V_BASE_hold;  // 1 when V_BASE is fixed
// interp/page.cc
inline const char *&DIR = V_rq.DIR;    // directory of the running page
// interp/block.cc
inline int &Continue = V_rq.Continue;
inline int &Break = V_rq.Break;
inline int &ContinueBreak = V_rq.ContinueBreak;
// interp/output.cc
inline int &HTML = V_rq.HTML;                // translate Latin-1 letters to entities
inline int &IgnoreEmpty = V_rq.IgnoreEmpty;  // an empty line produces nothing
inline int &MY_fflush = V_rq.MY_fflush;      // flush option: 0 never, 1 every line, -1 as DO_fflush says
inline int &DO_fflush = V_rq.DO_fflush;      // 1 while output goes to the response
inline int &V_len = V_rq.V_len;              // > 0: the value writer writes at most this many characters
inline FILE *&V_stdout = V_rq.V_stdout;      // redirection of the file-output commands
inline FILE *&V_fp = V_rq.V_fp;              // output stream slot (set to none at start and by ERRMSG)

// Joins a, sep and b into dst (cap bytes); false, with dst cut, when the whole does not fit.
// Paths are built with it: a cut path would name another file, so callers refuse it.
inline bool vb_join(char *dst, size_t cap, const char *a, const char *sep, const char *b) {
  size_t la = strlen(a), ls = strlen(sep), lb = strlen(b);
  if (la + ls + lb >= cap) {
    vb_copy(dst, cap, a);
    return false;
  }
  memcpy(dst, a, la);
  memcpy(dst + la, sep, ls);
  memcpy(dst + la + ls, b, lb + 1);
  return true;
}

// The stream every write goes to: V_stdout, else V_fp, else standard output.
inline FILE *V_out() { return V_stdout ? V_stdout : (V_fp ? V_fp : stdout); }
