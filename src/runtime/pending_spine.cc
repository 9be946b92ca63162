// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include <cstdlib>

#include "velbrin/interp.h"
#include "velbrin/runtime.h"

// Holds the interpreter's shared globals and gives its operations fixed answers: output and trace
// calls write nothing, checks and lookups report no match, and only V_exit and ERRMSG end the
// process.
V_BUFFERS v_BUFFERS;
int Trace, Debug;
char V_ERRMSG[V_LINE];
char *V_HOME, *TMP_DIR, *V_PAGE, *V_ERROR, *V_BASE;
int V_BASE_hold;
const char *DIR = ".";
int Continue, Break, ContinueBreak;
// HTML starts at 1; V_cycle clears it when the charset is UTF-8.
int HTML = 1, IgnoreEmpty = 1, MY_fflush = -1, DO_fflush = 1, V_len = -1;
FILE *V_stdout, *V_fp;

void V_start() {}
void V_header() {}
// Since read_arguments accepts a page only on 0, "-V_PAGE x" falls through to V_add_value.
int V_checkpage(const char *) { return -1; }
int V_action() { return 0; }
void V_exit(int code) { exit(code); }
void V_env() {}
void V_values(const char *) {}
void V_check_name(const char *, V_USER *) {}
int V_default_names(const char *) { return -1; }
bool regular_file(const char *) { return false; }
int root_level(const char *, const char *) { return 0; }
// Drops the message and never returns; 254 is the status a parent sees after exit(-2).
int ERRMSG(const char *, ...) { exit(254); }
int V_trace(const char *, ...) { return 0; }
int V_debug(const char *, ...) { return 0; }
void PrintTM(FILE *) {}
int V_printfile(const char *, int) { return 0; }
// Writes the terminator without checking the size, so buf needs at least one byte.
int V_fgets(char *buf, int, V_FILE *) { buf[0] = 0; return 0; }
int V_include(char *, int, int) { return -1; }
int V_trans_printfile(const char *, int) { return 0; }
int V_quit(char *, int, int) { return -1; }
int V_command(V_FILE *, char *, int *, int) { return -1; }
int cut_cmd(V_FILE *, char *) { return 0; }
void cut_comment(V_FILE *, char *, int) {}
int V_search_command(const char *) { return -1; }
int V_notfound(V_FILE *, int, int) { return 0; }
// A null dest or zero cap is left untouched.
void V_transline(const char *, char *dest, int, size_t cap) { if (dest && cap) dest[0] = 0; }
const char *HTML_string(int) { return ""; }
void V_putchar(int) {}
void V_fflush(FILE *) {}
void V_printvalue(const char *) {}
char *lowercase(char *s) { return s; }
char *uppercase(char *s) { return s; }
int transvalue(const char *, char *out, size_t cap) { if (out && cap) out[0] = 0; return 0; }
