/*
 * Checks the digit and date helpers against results reached another way: snprintf for
 * append_digits, written-out dates for date_digits and date_number. One digit test takes extreme
 * values through many widths, the other a dense run of small values in two widths. No clock is
 * read, so the results depend on neither the day nor the time zone.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace tamb {
namespace {

// printf's "%.*ld" is the reference: the clock texts were printf-formatted before.
std::string printf_digits(long value, int width) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*ld", width, value);
  return text;
}

TEST(AppendDigitsTest, WritesWhatPrintfWritesForEveryWidth) {
  const long values[] = {0,      1,      7,      9,        10,       59,      99,
                         100,    1992,   2026,   20261230, -1,       -9,      -10,
                         -123,   -2026,  99999,  LONG_MAX, LONG_MIN, LONG_MIN + 1};
  for (long value : values) {
    // Width 22 exceeds the 19 digits of a 64-bit LONG_MIN, so even the longest values get padded.
    for (int width = 0; width <= 22; ++width) {
      // The leading "x" shows that the text is appended to, not replaced; for 0 in width 0 it must
      // stay alone.
      std::string text = "x";
      append_digits(text, value, width);
      EXPECT_EQ(text, "x" + printf_digits(value, width)) << value << " width " << width;
    }
  }
}

TEST(AppendDigitsTest, SweepOfSmallNumbersInTheClockWidths) {
  for (long value = -1000; value <= 10000; ++value) {
    for (int width : {2, 4}) {
      std::string text;
      append_digits(text, value, width);
      ASSERT_EQ(text, printf_digits(value, width)) << value << " width " << width;
    }
  }
}

TEST(DateTest, DigitsAndNumberAreTheReservationFileDate) {
  struct Case {
    int year, month, day;
    const char* digits;
    long number;
  } cases[] = {
      {1992, 3, 5, "19920305", 19920305},    {2026, 12, 30, "20261230", 20261230},
      {1999, 12, 31, "19991231", 19991231},  {2000, 1, 1, "20000101", 20000101},
      {999, 1, 9, "09990109", 9990109},      {10000, 10, 10, "100001010", 100001010},
  };
  for (const Case& c : cases) {
    LocalTime t;
    t.year = c.year;
    t.month = c.month;
    t.day = c.day;
    EXPECT_EQ(date_digits(t), c.digits);
    EXPECT_EQ(date_number(t), c.number);
    // std::stol reads base 10 by default, so the leading zero of "09990109" does not make it
    // octal. Year 10000 gives nine digits in both forms, as the width is only a minimum.
    EXPECT_EQ(date_number(t), std::stol(date_digits(t)));
  }
}

}  // namespace
}  // namespace tamb
