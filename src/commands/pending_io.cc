// Placeholders for operations whose modules are being written; each is removed when its real
// definition lands. Nothing here is behaviour.
#include "velbrin/commands.h"

int V_io_fopen(char *, int, int) { return -1; }
int V_io_popen(char *, int, int) { return -1; }
int V_io_fclose(char *, int, int) { return -1; }
int V_io_pclose(char *, int, int) { return -1; }
int V_io_fgets(char *, int, int) { return -1; }
int V_io_fputs(char *, int, int) { return -1; }
int V_io_vfputs(char *, int, int) { return -1; }
int V_io_fseek(char *, int, int) { return -1; }
long V_io_ftell(const char *) { return -1; }
int V_shmat(char *, int, int) { return -1; }
int V_shmdt(char *, int, int) { return -1; }
int V_shell(char *, int, int) { return -1; }
int V_fork(char *, int, int) { return -1; }
int V_unlink(char *, int, int) { return -1; }
int V_error(char *, int, int) { return -1; }
int V_File(V_FILE *, char *, int, int) { return -1; }
int V_xFile(V_FILE *, char *, int, int) { return -1; }
