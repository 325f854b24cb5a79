/*
 * Checks window_refuses() on configs built by hand: AddWindow() fills in the windows and Refuses()
 * asks about a single booking. GoogleTest makes a new fixture for each test, so windows do not
 * carry over from one test to the next. Within a test they add up, unless the test resets the
 * config itself.
 */
#include "booking/access_windows.h"

#include <gtest/gtest.h>

#include <string>

namespace booking {
namespace {

constexpr int kSaturday = 6;
constexpr int kSunday = 0;

// Seconds since midnight, the unit of window edges and start times: at(18, 30) is 64800 + 1800 =
// 66600.
int32_t at(int hour, int minute) {
  return hour * 3600 + minute * 60;
}

class AccessWindowTest : public ::testing::Test {
 protected:
  // Fills the slot at the current count and then raises the count, so windows are tried in the
  // order they were added.
  void AddWindow(int day, int32_t start, int32_t stop, int32_t level) {
    const int i = config_.window_count++;
    config_.window_day[i] = static_cast<int8_t>(day);
    config_.window_start[i] = start;
    config_.window_stop[i] = stop;
    config_.window_level[i] = level;
  }
  bool Refuses(int weekday, int32_t start, int32_t level, bool daily = false) {
    return window_refuses(config_, WindowQuery{daily, weekday, start, level});
  }
  tamb::ConfigRecord config_;
};

TEST_F(AccessWindowTest, SaturdayEveningWindowRefusesLowerLevelOnlyInsideIt) {
  // Covers 64800 to 82800 seconds: level 40 is refused at both ends and passes one minute outside
  // either.
  AddWindow(kSaturday, at(18, 0), at(23, 0), 50);
  EXPECT_TRUE(Refuses(kSaturday, at(18, 0), 40));
  EXPECT_TRUE(Refuses(kSaturday, at(23, 0), 40));
  EXPECT_FALSE(Refuses(kSaturday, at(17, 59), 40));
  EXPECT_FALSE(Refuses(kSaturday, at(23, 1), 40));
  EXPECT_FALSE(Refuses(kSunday, at(20, 0), 40));
  // A daily booking also falls on Saturday, so the Sunday given here does not matter.
  EXPECT_TRUE(Refuses(kSunday, at(20, 0), 40, /*daily=*/true));
  EXPECT_FALSE(Refuses(kSaturday, at(18, 0), 50));
}

TEST_F(AccessWindowTest, EveryDayWindowAppliesToDatedAndDailyReservations) {
  // Day 7 stands for every day, so each weekday from 0 to 6 must meet this window.
  AddWindow(7, at(8, 0), at(17, 0), 20);
  for (int day = 0; day < 7; ++day) EXPECT_TRUE(Refuses(day, at(12, 0), 10)) << day;
  EXPECT_TRUE(Refuses(kSunday, at(12, 0), 10, /*daily=*/true));
  EXPECT_FALSE(Refuses(kSunday, at(18, 0), 10, /*daily=*/true));
}

// At 11:00 only the first window applies, and level 30 meets its 20. At 13:00 both apply: passing
// the first must not end the search, because the second asks 60.
TEST_F(AccessWindowTest, CallerMustReachEveryApplyingWindow) {
  AddWindow(kSaturday, at(10, 0), at(20, 0), 20);
  AddWindow(7, at(12, 0), at(14, 0), 60);
  EXPECT_FALSE(Refuses(kSaturday, at(11, 0), 30));
  EXPECT_TRUE(Refuses(kSaturday, at(13, 0), 30));
  EXPECT_FALSE(Refuses(kSaturday, at(13, 0), 60));
}

// Windows are compared in seconds, both ends included: a window edge at :30
// or :59 seconds is not the minute it lies in. Levels are signed.
TEST_F(AccessWindowTest, WindowEdgesInSecondsAndSignedLevels) {
  struct Case {
    int32_t start, stop, level;
    int32_t booking, caller;
    bool refused;
  } cases[] = {
      {at(18, 0) + 30, at(23, 0), 50, at(18, 0), 40, false},
      {at(18, 0) + 30, at(23, 0), 50, at(18, 1), 40, true},
      {at(18, 0), at(22, 59) + 59, 50, at(23, 0), 40, false},
      {at(18, 0), at(22, 59) + 59, 50, at(22, 59), 40, true},
      {at(18, 0), at(23, 0), 50, at(23, 0), 40, true},
      {at(18, 0), at(23, 0), -5, at(20, 0), -6, true},
      {at(18, 0), at(23, 0), -5, at(20, 0), -5, false},
      {at(18, 0), at(23, 0), 0, at(20, 0), -1, true},
      // The level: one below is refused, the level itself and above pass.
      {at(18, 0), at(23, 0), 50, at(20, 0), 49, true},
      {at(18, 0), at(23, 0), 50, at(20, 0), 50, false},
      {at(18, 0), at(23, 0), 50, at(20, 0), 51, false},
      // A window of one moment (start equal to stop) holds only that moment.
      {at(18, 0), at(18, 0), 50, at(18, 0) - 1, 40, false},
      {at(18, 0), at(18, 0), 50, at(18, 0), 40, true},
      {at(18, 0), at(18, 0), 50, at(18, 0) + 1, 40, false},
      // The day's first and last minute.
      {at(0, 0), at(0, 30), 50, at(0, 0), 40, true},
      {at(0, 0) + 1, at(0, 30), 50, at(0, 0), 40, false},
      {at(23, 0), at(23, 59), 50, at(23, 59), 40, true},
      {at(23, 0), at(23, 59) - 1, 50, at(23, 59), 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.stop) + " level " +
                 std::to_string(c.level) + ": " + std::to_string(c.booking) + " level " +
                 std::to_string(c.caller));
    // Starts each row from an empty config; otherwise the windows of earlier rows would still
    // apply and could refuse a booking that this row expects to pass.
    config_ = tamb::ConfigRecord{};
    AddWindow(kSaturday, c.start, c.stop, c.level);
    EXPECT_EQ(Refuses(kSaturday, c.booking, c.caller), c.refused);
  }
}

TEST_F(AccessWindowTest, OnlyValidWindowsCount) {
  AddWindow(kSaturday, at(0, 0), at(23, 59), 50);
  // The entry itself still covers the whole Saturday and would refuse level 0, so only the count
  // can make this pass.
  config_.window_count = 0;  // stale entries beyond the count are not windows
  EXPECT_FALSE(Refuses(kSaturday, at(12, 0), 0));
  // A negative count must mean no windows, just as zero does.
  config_.window_count = -5;
  EXPECT_FALSE(Refuses(kSaturday, at(12, 0), 0));
}

}  // namespace
}  // namespace booking
