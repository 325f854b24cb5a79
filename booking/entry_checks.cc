/*
 * Turns the fixed-width text a caller typed into numbers and a verdict. Both checks test the
 * length first, cut two-character fields at fixed positions and pass each through the one number
 * reader. A result starts out as a format error, so returning early on a wrong length needs no
 * further step.
 */
#include "booking/entry_checks.h"

#include <limits>

#include "common/clock.h"

namespace booking {

int32_t decimal_value(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  // One past the int32 maximum: clamping there keeps the next value * 10 far inside int64, yet
  // lets a minus sign still reach -2147483648 exactly.
  constexpr int64_t kBound = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kBound) value = kBound;  // keeps going through the digits, bounded
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

bool is_calendar_date(int year, int month, int day) {
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be in range before it indexes the table.
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1]) return false;
  return !(month == 2 && day == 29 && year % 4 != 0);
}

EnteredDate check_date(std::string_view answer) {
  EnteredDate date;
  if (answer.size() != 8) return date;
  date.month = decimal_value(answer.substr(0, 2));
  date.day = decimal_value(answer.substr(3, 2));
  int year = decimal_value(answer.substr(6, 2));
  // 91 gives 1991, 90 gives 2090.
  date.year = year > 90 ? 1900 + year : 2000 + year;
  if (!is_calendar_date(date.year, date.month, date.day)) {
    date.check = DateCheck::kInvalid;
    return date;
  }
  date.check = DateCheck::kOk;
  date.weekday = tamb::weekday_of(date.year, date.month, date.day);
  tamb::LocalTime t;
  t.year = date.year;
  t.month = date.month;
  t.day = date.day;
  date.digits = tamb::date_digits(t);
  return date;
}

EnteredTime check_time(std::string_view answer) {
  EnteredTime time;
  if (answer.size() != 5) return time;
  time.hour = decimal_value(answer.substr(0, 2));
  time.minute = decimal_value(answer.substr(3, 2));
  // "-1" is read as -1, hence the lower bound as well as the upper.
  if (time.hour < 0 || time.hour > 23) {
    time.check = TimeCheck::kHour;
  } else if (time.minute < 0 || time.minute > 59) {
    time.check = TimeCheck::kMinute;
  } else {
    time.check = TimeCheck::kOk;
    time.start_seconds = time.hour * 3600 + time.minute * 60;
  }
  return time;
}

}  // namespace booking
