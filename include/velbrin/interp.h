// Template interpreter core: page cache and line loop, dispatch, block runner, output, options.
#pragma once
#include "velbrin/velbrin.h"

// interp/page.cc: page cache and line loop
int V_printfile(const char *path, int compile);
int V_fgets(char *buf, int n, V_FILE *f);
int V_include(char *line, int compile, int ignore);
int V_trans_printfile(const char *text, int compile);
int V_quit(char *line, int compile, int ignore);

// interp/dispatch.cc: tag recognition and command dispatch
// A node of the command tree: the keyword of one v_CMD row (the node's key) and its code.
struct V_CMD {
  avl_t avl;
  short code;
};
// cut_cmd and V_command prepare the line in place; the buffer holds V_LINE bytes.
int V_command(V_FILE *r, char *line, int *compile, int ignore);
int cut_cmd(V_FILE *r, char *line);
void cut_comment(V_FILE *r, char *buf, int cap);
int V_search_command(const char *keyword);

// interp/block.cc: running or passing over a block body up to its <@end>
int V_notfound(V_FILE *r, int compile, int ignore);

// interp/output.cc: output translation and the value writer
// With dest, the expansion is written there (cap bytes, terminated); without, to V_out().
void V_transline(const char *text, char *dest, int compile, size_t cap = V_LINE);
const char *HTML_string(int ch);
void V_putchar(int ch);
void V_fflush(FILE *fp);
void V_printvalue(const char *name);
char *lowercase(char *s);
char *uppercase(char *s);
// Deliver a finished value (null counts as empty) into out (cap bytes) or to the output.
int transvalue(const char *val, char *out, size_t cap);

// interp/options.cc: interpreter options and small commands
int V_option(char *line, int *compile, int ignore);
int V_compile(char *line, int *compile, int ignore);
int V_html(char *line, int compile, int ignore);
int V_sleep(char *line, int compile, int ignore);
int V_usleep(char *line, int compile, int ignore);
int V_chdir(char *line, int compile, int ignore);
