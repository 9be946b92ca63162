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
// The first words of a condition cut into references and literal runs (struct V_parse), as the
// argument tokenizer takes them apart once the references are expanded, for a value of every
// reference that stays one word: not empty, no space, no quote or bracket first, no backslash
// last. A word is a literal of the text or exactly one reference's value.
constexpr int V_COND_WORDS = 4;  // the keyword and the three operands a condition reads at most
struct V_cond_plan {
  unsigned char nwords;             // words up to the fifth (missing ones are empty)
  signed char key;                  // the code of a literal keyword word, -1 when it is a value
  signed char ref[V_COND_WORDS];    // the reference a word is the value of, -1 for a literal
  unsigned char lit[V_COND_WORDS];  // a literal word: where it starts in words
  // Every reference of the condition is a plain variable that stands as one of these words:
  // the words can be taken straight from the store.
  bool direct;
  int num[V_COND_WORDS];            // a literal word read as an integer (0 for a missing one)
  char words[64];                   // the literal words, each terminated
};
struct V_parse;
// Plans the condition text cut into *cut; false when its words cannot be
// planned (a reference joined to a literal or another reference, a literal word that starts
// quoted or holds a backslash, literal words too long for the plan).
bool V_if_plan(const char *text, const V_parse *cut, V_cond_plan *plan);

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
