/*
 * Reads the machine's local time into a LocalTime and turns such values into text, numbers and
 * epoch seconds. The conversions take the time as an argument and read no clock, so a time fixed
 * by a test takes the same path as a real one. date_digits leaves padding and sign to
 * append_digits.
 */
#include "common/clock.h"

#include <time.h>

namespace tamb {

LocalTime SystemClock::now() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  struct tm tm {};
  localtime_r(&secs, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.weekday = tm.tm_wday;
  return t;
}

const Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::string date_digits(const LocalTime& t) {
  std::string text;
  append_digits(text, t.year, 4);
  append_digits(text, t.month, 2);
  append_digits(text, t.day, 2);
  return text;
}

long date_number(const LocalTime& t) {
  return (static_cast<long>(t.year) * 100 + t.month) * 100 + t.day;
}

void append_digits(std::string& out, long value, int width) {
  // Holds only the value's own digits, at most 19 for a 64-bit long; sign and padding go straight
  // to `out`, so a large width cannot overrun it.
  char digits[24];
  int n = 0;
  // Negative values are taken digit by digit, so that LONG_MIN needs no negation.
  // As with printf, a zero in width 0 is no digits at all.
  for (long rest = value; rest != 0; rest /= 10) {
    const long digit = rest % 10;
    digits[n++] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
  }
  if (value < 0) out.push_back('-');
  // The sign does not count towards the width: -9 in width 4 gives "-0009".
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

int seconds_of_day(const LocalTime& t) {
  return t.hour * 3600 + t.minute * 60;
}

int64_t epoch_seconds(const LocalTime& t) {
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // A negative value has mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

int weekday_of(int year, int month, int day) {
  // Sakamoto's method on the proleptic Gregorian calendar.
  static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, which puts the leap day last. 2024-03-03
  // stays in 2024: 2024 + 506 - 20 + 5 + 2 + 3 = 2520, and 2520 % 7 = 0, a Sunday.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + offsets[(month - 1) % 12] + day) % 7;
}

}  // namespace tamb
