// Conditions, comparisons, wildcard patterns, date formats and string built-ins (src/cond).
#pragma once
#include <ctime>

#include "velbrin/velbrin.h"

// cond/if.cc: conditional blocks (<@if>, <@elif>, the one-line form)
int V_if(V_FILE *r, char *line, int compile, int ignore);

// cond/compare.cc: value checks and comparisons; 0 when the check or relation holds, else -1
int V_check_int(const char *text);
int V_check_float(const char *text);
int V_check_date(const char *text);
char *V_today(V_heap *hp);
int V_user_cmp(const char *a, const char *op, const char *b);
int V_user_icmp(int a, const char *op, int b);
int V_user_fcmp(double a, const char *op, double b);
int V_CMPpatt(const char *patt, const char *text);
int V_CMPexec(const char *patt, const char *text);
// The cache row (0-127) that holds the compiled pattern text, or -1 when it is not cached.
int V_CMProw(const char *patt);

// cond/dates.cc: date formats
struct V_DATE;  // the date record of SETdate (defined in dates.cc's header section)
int V_dt2str(time_t secs, const char *fmt, char *out, size_t cap);
int V_str2dt(const char *date, const char *fmt, time_t *secs);
void V_date_info(short *year, short *month, short *day, short *hours, short *minutes, short *seconds);

// cond/strings.cc: the built-ins of <@exec>
int V_exec_call(const char *name, char *args);
int strcut(const char *name, char *args);
int chchar(const char *name, char *args);
int StrLen(const char *name, char *args);
