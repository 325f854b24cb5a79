// The caller's answers to the booking questions: a date as MM/DD/YY and a start
// time as HH:MM. Each check names what was wrong so the door can ask again with
// the matching message; nothing here talks to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace booking {

// The value of the decimal number at the start of `text` as the C library's
// integer conversion reads it: leading blanks, an optional sign, then digits; no
// digits gives 0. Values beyond int32 are held at its bounds.
int32_t decimal_value(std::string_view text);

enum class DateCheck { kOk, kFormat, kInvalid };

struct EnteredDate {
  DateCheck check = DateCheck::kFormat;
  int year = 0;  // full year
  int month = 0;
  int day = 0;
  int weekday = 0;     // 0 Sunday ... 6 Saturday
  std::string digits;  // "YYYYMMDD"
};

// Exactly 8 characters; month from characters 1-2, day from 4-5, year from 7-8
// (the separators are not looked at). Years above 90 are 19xx, the others 20xx.
// Past dates are fine: the logon check sorts them out.
EnteredDate check_date(std::string_view answer);

// 29 February in every fourth year, which is exact for 1901-2099.
bool is_calendar_date(int year, int month, int day);

enum class TimeCheck { kOk, kFormat, kHour, kMinute };

struct EnteredTime {
  TimeCheck check = TimeCheck::kFormat;
  int hour = 0;
  int minute = 0;
  int32_t start_seconds = 0;  // hours * 3600 + minutes * 60
};

// Exactly 5 characters; hours from characters 1-2 (0-23), minutes from 4-5 (0-59).
EnteredTime check_time(std::string_view answer);

}  // namespace booking
