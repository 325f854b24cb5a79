// The date and time of day, read from the system clock. This is the test seam for
// everything that reads the date or time: unit tests inject a FixedClock, the
// end-to-end tests run the real programs under faketime.
#pragma once

#include <cstdint>
#include <string>

namespace tamb {

struct LocalTime {
  int year = 1992;  // full year
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 Sunday ... 6 Saturday
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime now() const = 0;
};

// clock_gettime(CLOCK_REALTIME) and localtime_r.
class SystemClock : public Clock {
 public:
  LocalTime now() const override;
};

// A clock that says what the test sets.
class FixedClock : public Clock {
 public:
  explicit FixedClock(LocalTime t = {}) : t_(t) {}
  LocalTime now() const override { return t_; }
  void set(LocalTime t) { t_ = t; }
  LocalTime& time() { return t_; }

 private:
  LocalTime t_;
};

const Clock& system_clock();

// "YYYYMMDD", the form of the reservation file's date field.
std::string date_digits(const LocalTime& t);
// The same date as the number YYYYMMDD.
long date_number(const LocalTime& t);
// Appends `value` in decimal with at least `width` digits, as printf's "%.*ld".
// The doors' clock texts use it: a short run then never loads printf's code.
void append_digits(std::string& out, long value, int width);
// Seconds after midnight of the hour and minute; the clock's seconds do not count.
int seconds_of_day(const LocalTime& t);
// Seconds since 1970 (UTC) of a local time, in the machine's time zone.
int64_t epoch_seconds(const LocalTime& t);
// Day of the week of a calendar date (0 Sunday ... 6 Saturday).
int weekday_of(int year, int month, int day);

}  // namespace tamb
