// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/commands.h"
#include "velbrin/cond.h"
#include "velbrin/interp.h"

int V_if(V_FILE *, char *, int, int) { return -1; }
int V_while(V_FILE *, char *, int, int) { return -1; }
int V_function(V_FILE *, char *, int, int) { return -1; }
int V_call(char *, int, int, char *ret) { if (ret) ret[0] = 0; return -1; }
int V_return(char *, int, int) { return -1; }
int V_exec(char *, int, int) { return -1; }
void V_signal(int) {}
void V_run_pending_signals() {}
int V_option(char *, int *, int) { return -1; }
int V_compile(char *, int *, int) { return -1; }
int V_html(char *, int, int) { return -1; }
int V_sleep(char *, int, int) { return -1; }
int V_usleep(char *, int, int) { return -1; }
int V_chdir(char *, int, int) { return -1; }
