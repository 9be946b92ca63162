// Date formats: SETdate writes a date record as text (format mode) or reads a text into one
// (parse mode) under a format of letter tokens and separators; V_dt2str and V_str2dt convert
// between seconds since the epoch and local date texts with it.
//
// Tokens, tried in this order at each format position: SS ss (second), MI mi (minute), HH hh
// (hour), DD dd JJ jj (day), MM mm (month), then the year from four letters down to one: YYYY
// yyyy AAAA aaaa, YYY ..., YY ..., Y y A a. Separators: tab, space and ! # % + - . / :.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "velbrin/cond.h"
#include "velbrin/number.h"
#include "velbrin/state.h"

namespace {

// The fields (1 each) that the last call handled, for V_date_info: each call sets them anew.
auto &fields = V_rq.date_fields;

enum Field { SECOND, MINUTE, HOUR, DAY, MONTH, YEAR };

struct Token {
  const char *text;
  Field field;
  int digits;
};

constexpr Token tokens[] = {
    {"SS", SECOND, 2}, {"ss", SECOND, 2}, {"MI", MINUTE, 2}, {"mi", MINUTE, 2},
    {"HH", HOUR, 2},   {"hh", HOUR, 2},   {"DD", DAY, 2},    {"dd", DAY, 2},
    {"JJ", DAY, 2},    {"jj", DAY, 2},    {"MM", MONTH, 2},  {"mm", MONTH, 2},
    {"YYYY", YEAR, 4}, {"yyyy", YEAR, 4}, {"AAAA", YEAR, 4}, {"aaaa", YEAR, 4},
    {"YYY", YEAR, 3},  {"yyy", YEAR, 3},  {"AAA", YEAR, 3},  {"aaa", YEAR, 3},
    {"YY", YEAR, 2},   {"yy", YEAR, 2},   {"AA", YEAR, 2},   {"aa", YEAR, 2},
    {"Y", YEAR, 1},    {"y", YEAR, 1},    {"A", YEAR, 1},    {"a", YEAR, 1},
};

bool is_separator(char c) { return c && strchr("\t !#%+-./:", c); }

const Token *token_at(const char *f) {
  for (const Token &t : tokens)
    if (strncmp(f, t.text, strlen(t.text)) == 0) return &t;
  return nullptr;
}

// The output of format mode: bounded, always terminated; a cut makes the call fail.
struct Out {
  char *buf;
  size_t cap, len;
  int *ok;  // the call's result, in both modes: -1 after any error
  void put(char c) {
    if (len + 1 < cap) {
      buf[len++] = c;
      buf[len] = 0;
    } else {
      *ok = -1;
    }
  }
  void put(const char *s) {
    while (*s) put(*s++);
  }
};

// The input of parse mode: never read past its end.
struct In {
  const char *p;
  void pass() {
    if (*p) p++;
  }
  // Up to n digits into digits[]; the number read.
  int digits(int n, char *out) {
    int k = 0;
    while (k < n && p[k] >= '0' && p[k] <= '9') out[k] = p[k], k++;
    out[k] = 0;
    p += k;
    return k;
  }
};

// A two-digit field. Format mode writes it; parse mode reads it and checks its range, storing
// the error value (and failing the call) when it is out of range. -1 when the text has no digit
// for it.
int two_digits(uint8_t *field, int lo, int hi, int err, int *flag, int mode, In &in, Out &out) {
  char buf[8];
  if (mode) {
    vb_format(buf, sizeof buf, "%02d", *field);
    out.put(buf);
    *flag = 1;
    return 0;
  }
  if (in.digits(2, buf) == 0) return -1;
  int v = V_int_wrapping(buf);
  if (v < lo || v > hi) {
    *out.ok = -1;
    *field = static_cast<uint8_t>(err);
    return 0;
  }
  *field = static_cast<uint8_t>(v);
  *flag = 1;
  return 0;
}

int TOsecond(datetime_t *d, int mode, In &in, Out &out) { return two_digits(&d->second, 0, 59, 0, &fields.seconds, mode, in, out); }
int TOminute(datetime_t *d, int mode, In &in, Out &out) { return two_digits(&d->minute, 0, 59, 0, &fields.minutes, mode, in, out); }
int TOhour(datetime_t *d, int mode, In &in, Out &out) { return two_digits(&d->hour, 0, 23, 0, &fields.hours, mode, in, out); }
int TOday(datetime_t *d, int mode, In &in, Out &out) { return two_digits(&d->day, 1, 31, 1, &fields.day, mode, in, out); }
int TOmonth(datetime_t *d, int mode, In &in, Out &out) { return two_digits(&d->month, 1, 12, 1, &fields.month, mode, in, out); }

// The year under a token of n letters. Format mode writes the last n digits of the year written
// with "%04d". Parse mode reads up to n digits; under fewer than four letters they replace the
// last digits of the current year's text, so a short read gives a shorter number.
int TOyear(datetime_t *d, int n, int mode, In &in, Out &out) {
  char cur[16];
  int len = vb_format(cur, sizeof cur, "%04d", d->year);
  if (mode) {
    out.put(cur + (len > n ? len - n : 0));
    fields.year = 1;
    return 0;
  }
  char got[8];
  int k = in.digits(n, got);
  if (k == 0) return -1;
  if (n < 4) {
    cur[len > n ? len - n : 0] = 0;
    vb_append(cur, got);
  } else {
    vb_copy(cur, got);
  }
  d->year = static_cast<uint16_t>(V_int_wrapping(cur));
  fields.year = 1;
  return 0;
}

int run_token(const Token *t, datetime_t *d, int mode, In &in, Out &out) {
  switch (t->field) {
    case SECOND: return TOsecond(d, mode, in, out);
    case MINUTE: return TOminute(d, mode, in, out);
    case HOUR: return TOhour(d, mode, in, out);
    case DAY: return TOday(d, mode, in, out);
    case MONTH: return TOmonth(d, mode, in, out);
    case YEAR: return TOyear(d, t->digits, mode, in, out);
  }
  return -1;
}

void today_midnight(datetime_t *d) {
  time_t now = time(nullptr);
  const struct tm *tm = localtime(&now);
  *d = datetime_t{};
  if (!tm) return;
  d->year = static_cast<uint16_t>(tm->tm_year + 1900);
  d->month = static_cast<uint8_t>(tm->tm_mon + 1);
  d->day = static_cast<uint8_t>(tm->tm_mday);
}

int setdate(datetime_t *d, const char *fmt, const char *text, char *outbuf, size_t cap, int mode) {
  if (mode == 0) today_midnight(d);
  int ok = 0;  // 0, or -1 after any error in the call
  fields = {};
  Out out{outbuf, mode ? cap : 0, 0, &ok};
  if (mode && cap) outbuf[0] = 0;
  In in{mode ? "" : text};
  const char *f = fmt;
  while (*f) {
    if (is_separator(*f)) {
      if (mode) out.put(*f);
      else in.pass();
      f++;
      continue;
    }
    if (const Token *t = token_at(f)) {
      if (run_token(t, d, mode, in, out) == 0) {
        f += strlen(t->text);
        continue;
      }
    }
    // Neither separator nor token, or a field without digits: one character each way.
    ok = -1;
    if (mode) out.put(*f);
    else in.pass();
    f++;
  }
  return ok;
}

}  // namespace

int SETdate(datetime_t *date, const char *fmt, char *text, int mode, size_t cap) {
  return setdate(date, fmt, text, text, cap, mode);
}

int V_dt2str(time_t secs, const char *fmt, char *out, size_t cap) {
  if (cap) out[0] = 0;
  const struct tm *tm = localtime(&secs);
  // A time whose year localtime cannot hold, or whose full year does not fit an int (the last
  // years before localtime gives up), is a time it cannot convert: the empty text.
  if (!tm || tm->tm_year > INT_MAX - 1900) return -1;
  datetime_t d;
  d.year = static_cast<uint16_t>(tm->tm_year + 1900);
  d.month = static_cast<uint8_t>(tm->tm_mon + 1);
  d.day = static_cast<uint8_t>(tm->tm_mday);
  d.hour = static_cast<uint8_t>(tm->tm_hour);
  d.minute = static_cast<uint8_t>(tm->tm_min);
  d.second = static_cast<uint8_t>(tm->tm_sec);
  return setdate(&d, fmt, nullptr, out, cap, 1);
}

int V_str2dt(const char *date, const char *fmt, time_t *secs) {
  datetime_t d;
  int r = setdate(&d, fmt, date, nullptr, 0, 0);
  struct tm tm = {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  tm.tm_isdst = 0;
  time_t t = mktime(&tm);
  // Read as standard time, a summer date shows one hour later: take the instant that shows
  // the hour that was given.
  const struct tm *back = localtime(&t);
  if (back && back->tm_hour != d.hour) t -= 3600;
  *secs = t;
  return r;
}

void V_date_info(short *year, short *month, short *day, short *hours, short *minutes, short *seconds) {
  *year = static_cast<short>(fields.year);
  *month = static_cast<short>(fields.month);
  *day = static_cast<short>(fields.day);
  *hours = static_cast<short>(fields.hours);
  *minutes = static_cast<short>(fields.minutes);
  *seconds = static_cast<short>(fields.seconds);
}
