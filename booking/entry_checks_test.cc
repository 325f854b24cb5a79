/*
 * Checks the date, time and number readers against tables of typed answers and expected results.
 * Each loop runs through its whole table, since the EXPECT macros record a failure and go on, and
 * the trace names the answer that failed. The tables sit on the edges: month ends, leap days, the
 * turn of the century, and the last hour and minute.
 */
#include "booking/entry_checks.h"

#include <gtest/gtest.h>

namespace booking {
namespace {

struct DateCase {
  const char* answer;
  DateCheck check;
  const char* digits;  // for kOk
  int weekday;         // for kOk
};

TEST(EnteredDateTest, ChecksLengthCalendarAndCentury) {
  // The two-digit year decides both century and leap day: 96 is 1996 and takes 29 February, 97 is
  // 1997 and does not, 00 is 2000 and does.
  const DateCase cases[] = {
      {"02/29/96", DateCheck::kOk, "19960229", 4},
      {"02/29/97", DateCheck::kInvalid, "", 0},
      {"02/29/00", DateCheck::kOk, "20000229", 2},
      {"12/31/90", DateCheck::kOk, "20901231", 0},
      {"01/01/91", DateCheck::kOk, "19910101", 2},
      {"01/01/00", DateCheck::kOk, "20000101", 6},
      {"01-02-93", DateCheck::kOk, "19930102", 6},  // separators are not looked at
      {"03/02/24", DateCheck::kOk, "20240302", 6},  // a Saturday
      {"1/2/93", DateCheck::kFormat, "", 0},
      {"01/02/1993", DateCheck::kFormat, "", 0},
      {"", DateCheck::kFormat, "", 0},
      {"13/01/93", DateCheck::kInvalid, "", 0},
      {"00/10/93", DateCheck::kInvalid, "", 0},
      {"04/31/93", DateCheck::kInvalid, "", 0},
      {"04/00/93", DateCheck::kInvalid, "", 0},
      {"AB/CD/EF", DateCheck::kInvalid, "", 0},
      {"1/2/1993", DateCheck::kInvalid, "", 0},  // day "/1" reads as 0
      // Each month's last day and the day after it; the first and last month.
      {"04/30/93", DateCheck::kOk, "19930430", 5},
      {"01/31/93", DateCheck::kOk, "19930131", 0},
      {"01/32/93", DateCheck::kInvalid, "", 0},
      {"12/31/93", DateCheck::kOk, "19931231", 5},
      {"12/32/93", DateCheck::kInvalid, "", 0},
      {"02/28/97", DateCheck::kOk, "19970228", 5},
      {"02/30/96", DateCheck::kInvalid, "", 0},
      {"01/01/93", DateCheck::kOk, "19930101", 5},
      {"12/01/93", DateCheck::kOk, "19931201", 3},
      // The century turns between 90 and 91.
      {"01/01/89", DateCheck::kOk, "20890101", 6},
      {"01/01/92", DateCheck::kOk, "19920101", 3},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.answer);
    EnteredDate date = check_date(c.answer);
    EXPECT_EQ(date.check, c.check);
    // Digits and weekday in a failing case are only fillers, so they are not compared.
    if (c.check != DateCheck::kOk) continue;
    EXPECT_EQ(date.digits, c.digits);
    EXPECT_EQ(date.weekday, c.weekday);
  }
}

struct TimeCase {
  const char* answer;
  TimeCheck check;
  int32_t seconds;  // for kOk
};

TEST(EnteredTimeTest, ChecksLengthHourAndMinute) {
  // The seconds are worked from the fields: 08:05 is 8 * 3600 + 5 * 60 = 29100. "18.00" passes
  // because the character between the fields is not read.
  const TimeCase cases[] = {
      {"00:00", TimeCheck::kOk, 0},     {"23:59", TimeCheck::kOk, 86340},
      {"08:05", TimeCheck::kOk, 29100}, {"18.00", TimeCheck::kOk, 64800},
      {"9:30", TimeCheck::kFormat, 0},  {"09:300", TimeCheck::kFormat, 0},
      {"", TimeCheck::kFormat, 0},      {"24:00", TimeCheck::kHour, 0},
      {"-1:00", TimeCheck::kHour, 0},   {"23:60", TimeCheck::kMinute, 0},
      {"24:60", TimeCheck::kHour, 0},  // the hour is judged first
      {"00:59", TimeCheck::kOk, 3540},  {"00:-1", TimeCheck::kMinute, 0},
      {"23:00", TimeCheck::kOk, 82800},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.answer);
    EnteredTime time = check_time(c.answer);
    EXPECT_EQ(time.check, c.check);
    if (c.check == TimeCheck::kOk) {
      EXPECT_EQ(time.start_seconds, c.seconds);
    }
  }
}

TEST(DecimalValueTest, ReadsLeadingNumberLikeTheCLibrary) {
  // The last two rows run past int32 on either side and must stop at its bounds. The lowest value
  // is written as a subtraction because 2147483648 does not fit an int literal.
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"40", 40},
      {"  7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-3", -3},
      {"+5", 5},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal_value(c.text), c.value);
  }
}

}  // namespace
}  // namespace booking
