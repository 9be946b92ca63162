// Date formats in both directions, at fixed time zones: UTC and Europe/Berlin (summer time).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "velbrin/cond.h"

namespace {

void zone(const char *tz) {
  if (strcmp(tz, "UTC") != 0) {
    ASSERT_EQ(access(("/usr/share/zoneinfo/" + std::string(tz)).c_str(), R_OK), 0) << "tzdata is missing";
  }
  setenv("TZ", tz, 1);
  tzset();
}

time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

std::string dt2str(time_t t, const char *fmt, int *result = nullptr) {
  char out[V_LINE];
  int r = V_dt2str(t, fmt, out, sizeof out);
  if (result) *result = r;
  return out;
}

struct Flags {
  short y, mo, d, h, mi, s;
};
Flags flags() {
  Flags f;
  V_date_info(&f.y, &f.mo, &f.d, &f.h, &f.mi, &f.s);
  return f;
}

TEST(Dates, FormatTokens) {
  zone("UTC");
  const time_t t = utc(2010, 3, 5, 14, 7, 9);
  const struct {
    const char *fmt, *want;
    int result;
  } cases[] = {
      {"YYYY-MM-DD HH:MI:SS", "2010-03-05 14:07:09", 0},
      {"yyyy-mm-dd hh:mi:ss", "2010-03-05 14:07:09", 0},
      {"JJ/MM/AAAA", "05/03/2010", 0},
      {"jj/mm/aaaa", "05/03/2010", 0},
      {"DD.MM.YY", "05.03.10", 0},
      {"YYY|AAA|yyy|aaa", "010|010|010|010", -1},  // "|" is no separator: copied, and a failure
      {"Y y A a", "0 0 0 0", 0},
      {"\t !#%+-./:", "\t !#%+-./:", 0},
      {"YYYY?", "2010?", -1},
      {"Mm", "Mm", -1},    // mixed case is no token
      {"MIN", "07N", -1},  // minutes, then an unknown letter
      {"MMM", "03M", -1},
      {"DDD", "05D", -1},  // a single "D" is no token
      {"", "", 0},
  };
  for (const auto &c : cases) {
    int r;
    EXPECT_EQ(dt2str(t, c.fmt, &r), c.want) << c.fmt;
    EXPECT_EQ(r, c.result) << c.fmt;
  }
  EXPECT_EQ(dt2str(0, "YYYY-MM-DD HH:MI:SS"), "1970-01-01 00:00:00");
  EXPECT_EQ(dt2str(utc(987, 6, 1), "YYYY YY"), "0987 87");
}

TEST(Dates, FormatOutputIsBounded) {
  zone("UTC");
  char out[8];
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(V_dt2str(utc(2010, 3, 5), "YYYY-MM-DD", out, 5), -1);
  EXPECT_STREQ(out, "2010");
  EXPECT_EQ(out[5], 'Z');
  std::string longfmt;
  for (int k = 0; k < 3000; k++) longfmt += "YYYY";
  std::string s = dt2str(utc(2010, 3, 5), longfmt.c_str());
  EXPECT_EQ(s.size(), size_t(V_LINE - 1));
}

// The last times before localtime gives up have a year that only fits tm_year, not the full
// year; they write the empty text, as the times past them do.
TEST(Dates, FormatTimesBeyondTheYearRange) {
  zone("UTC");
  for (time_t t : {time_t{67768036191676799}, time_t{67768036191676800}}) {
    int r = 0;
    EXPECT_EQ(dt2str(t, "YYYY-MM-DD", &r), "") << t;
    EXPECT_EQ(r, -1) << t;
  }
}

TEST(Dates, ParseFields) {
  zone("UTC");
  time_t t;
  EXPECT_EQ(V_str2dt("1/2/2010", "DD/MM/YYYY", &t), 0);
  EXPECT_EQ(t, utc(2010, 2, 1));
  Flags f = flags();
  EXPECT_EQ(f.y + f.mo + f.d, 3);
  EXPECT_EQ(f.h + f.mi + f.s, 0);

  EXPECT_EQ(V_str2dt("2010-07-15 12:34:56", "YYYY-MM-DD HH:MI:SS", &t), 0);
  EXPECT_EQ(t, utc(2010, 7, 15, 12, 34, 56));
  EXPECT_EQ(V_str2dt("2010x07x15", "YYYY-MM-DD", &t), 0);  // a separator passes any character
  EXPECT_EQ(t, utc(2010, 7, 15));
  EXPECT_EQ(V_str2dt("31/04/2010", "DD/MM/YYYY", &t), 0);  // carried into May
  EXPECT_EQ(t, utc(2010, 5, 1));
  EXPECT_EQ(V_str2dt("20100715", "YYYYMMDD", &t), 0);
  EXPECT_EQ(t, utc(2010, 7, 15));
}

TEST(Dates, ParseOutOfRange) {
  zone("UTC");
  const struct {
    const char *text, *fmt;
    time_t want;
  } cases[] = {
      {"01/13/2010", "DD/MM/YYYY", utc(2010, 1, 1)},
      {"01/00/2010", "DD/MM/YYYY", utc(2010, 1, 1)},
      {"32/03/2010", "DD/MM/YYYY", utc(2010, 3, 1)},
      {"00/03/2010", "DD/MM/YYYY", utc(2010, 3, 1)},
      {"2010-03-01 24:10:10", "YYYY-MM-DD HH:MI:SS", utc(2010, 3, 1, 0, 10, 10)},
      {"2010-03-01 10:60:10", "YYYY-MM-DD HH:MI:SS", utc(2010, 3, 1, 10, 0, 10)},
      {"2010-03-01 10:10:60", "YYYY-MM-DD HH:MI:SS", utc(2010, 3, 1, 10, 10, 0)},
  };
  for (const auto &c : cases) {
    time_t t;
    EXPECT_EQ(V_str2dt(c.text, c.fmt, &t), -1) << c.text;
    EXPECT_EQ(t, c.want) << c.text;
  }
  time_t t;
  V_str2dt("01/13/2010", "DD/MM/YYYY", &t);
  EXPECT_EQ(flags().mo, 0);
  EXPECT_EQ(flags().d, 1);
}

// Short year tokens replace the last digits of the year read so far (today's, or an earlier
// field's).
TEST(Dates, ParseShortYears) {
  zone("UTC");
  const struct {
    const char *text, *fmt;
    int year;
  } cases[] = {
      {"2010 15", "YYYY YY", 2015}, {"2010 015", "YYYY YYY", 2015}, {"2010 5", "YYYY Y", 2015},
      {"2010 5", "YYYY YY", 205},   {"2010 15", "YYYY YYY", 215},   {"99", "YYYY", 99},
      {"2010 1234", "AAAA aa", 2012},  // at most two digits; the rest is left over
  };
  for (const auto &c : cases) {
    time_t t;
    V_str2dt(c.text, c.fmt, &t);
    struct tm tm;
    gmtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.text << " / " << c.fmt;
  }
}

// Missing digits and texts shorter than their format: the fields not read keep today's date
// and midnight, and nothing is read past the text.
TEST(Dates, ParseDefaultsToToday) {
  zone("UTC");
  time_t now = time(nullptr);
  struct tm today;
  gmtime_r(&now, &today);
  time_t midnight = utc(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
  time_t t;
  EXPECT_EQ(V_str2dt("14:30", "HH:MI", &t), 0);
  EXPECT_EQ(t, midnight + 14 * 3600 + 30 * 60);
  EXPECT_EQ(V_str2dt("", "", &t), 0);
  EXPECT_EQ(t, midnight);
  EXPECT_EQ(V_str2dt("7", "DD/MM/YYYY", &t), -1);
  EXPECT_EQ(t, utc(today.tm_year + 1900, today.tm_mon + 1, 7));
  EXPECT_EQ(V_str2dt("x/02/2010", "DD/MM/YYYY", &t), -1);
  EXPECT_EQ(flags().d, 0);
  EXPECT_EQ(flags().mo, 1);
}

TEST(Dates, SummerTime) {
  zone("Europe/Berlin");
  time_t t;
  EXPECT_EQ(V_str2dt("2010-07-15 12:00", "YYYY-MM-DD HH:MI", &t), 0);
  EXPECT_EQ(t, utc(2010, 7, 15, 10));  // 12:00 CEST
  EXPECT_EQ(dt2str(t, "HH:MI"), "12:00");
  EXPECT_EQ(V_str2dt("2010-01-15 12:00", "YYYY-MM-DD HH:MI", &t), 0);
  EXPECT_EQ(t, utc(2010, 1, 15, 11));  // 12:00 CET
  EXPECT_EQ(dt2str(utc(2010, 7, 15, 22, 30), "DD.MM.YYYY HH:MI"), "16.07.2010 00:30");
  EXPECT_EQ(dt2str(0, "YYYY-MM-DD HH:MI:SS"), "1970-01-01 01:00:00");
  zone("UTC");
}

}  // namespace
