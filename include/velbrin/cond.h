// Conditions, comparisons, wildcard patterns, date formats and string built-ins (src/cond).
#pragma once
#include <cstdint>
#include <ctime>

#include "velbrin/command.h"
#include "velbrin/velbrin.h"

// cond/if.cc: conditional blocks (<@if>, <@elif>, the one-line form)
int V_if(V_cmd &cmd);
int V_elif(V_cmd &cmd);
// What the inline tag text of a one-line <@if> holds: 1 a <@continue> (which decides first),
// 2 a <@break>, 0 neither.
int V_if_inline_flow(const char *text);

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
// The date record that SETdate writes from or reads into.
struct V_DATE {
  uint16_t year;   // full year
  uint8_t month;   // 1-12
  uint8_t day;     // 1-31
  uint8_t hour;    // 0-23
  uint8_t minute;  // 0-59
  uint8_t second;  // 0-59
};
using datetime_t = V_DATE;
// Mode 1 writes the record as text into text (cap bytes, always terminated, cut to fit);
// mode 0 reads the text (only read, never past its end; cap unused) into the record, which
// first becomes today at 00:00:00. 0, or -1 when any part of the format or the text was wrong
// (or the output was cut).
int SETdate(datetime_t *date, const char *fmt, char *text, int mode, size_t cap);
// The time stamp secs as local time in format fmt, into out (cap bytes); the SETdate result.
int V_dt2str(time_t secs, const char *fmt, char *out, size_t cap);
// The local time that the text date shows in format fmt, into *secs; the SETdate result.
int V_str2dt(const char *date, const char *fmt, time_t *secs);
// Which fields (1 or 0 each) the last SETdate call read or wrote.
void V_date_info(short *year, short *month, short *day, short *hours, short *minutes, short *seconds);

// cond/strings.cc: the built-ins of <@exec>
int V_exec_call(const char *name, char *args);
int strcut(const char *name, char *args);
int chchar(const char *name, char *args);
int StrLen(const char *name, char *args);
