#include "doorkit/session_time.h"

#include <gtest/gtest.h>

#include "common/clock.h"

namespace doorkit {
namespace {

// A session that started at `start` with `minutes` left, looked at `at`.
struct Moment {
  const char* start;
  int minutes;
  int credits;
  tamb::LocalTime at;
  int left;                // minutes_left()
  int64_t runs_out_in_ms;  // runs_out_at(0)
  bool ended;              // time_check() ends the session
};

TEST(SessionTimeTest, MinutesLeftAndTheMomentTheyRunOut) {
  const Moment moments[] = {
      {"10:00:00", 10, 0, {2024, 1, 1, 10, 0, 0, 1}, 10, 11 * 60000, false},
      {"10:00:00", 10, 0, {2024, 1, 1, 10, 10, 30, 1}, 0, 30000, false},
      {"10:00:00", 10, 0, {2024, 1, 1, 10, 11, 0, 1}, -1, 0, true},
      {"10:00:00", 10, 5, {2024, 1, 1, 10, 11, 0, 1}, -1, 5 * 60000, false},
      {"23:50:00", 30, 0, {2024, 1, 2, 0, 0, 15, 2}, 20, 45000 + 20 * 60000, false},
      // Clock minutes, not seconds: a start at :59 has used a minute one second on.
      {"10:00:59", 10, 0, {2024, 1, 1, 10, 0, 59, 1}, 10, 1000 + 10 * 60000, false},
      {"10:00:59", 10, 0, {2024, 1, 1, 10, 1, 0, 1}, 9, 10 * 60000, false},
      {"10:00:30", 10, 0, {2024, 1, 1, 10, 10, 59, 1}, 0, 1000, false},
      {"23:59:59", 1, 0, {2024, 1, 2, 0, 1, 0, 2}, -1, 0, true},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(testing::Message() << m.at.hour << ":" << m.at.minute << ":" << m.at.second);
    DoorSession session;
    session.start_time_text = m.start;
    session.time_left = static_cast<int16_t>(m.minutes);
    session.time_credits = static_cast<int16_t>(m.credits);
    tamb::FixedClock clock(m.at);
    SessionTime time(session, clock);
    EXPECT_EQ(time.minutes_left(), m.left);
    EXPECT_EQ(time.runs_out_at(0), m.runs_out_in_ms);
    time.time_check();
    EXPECT_EQ(session.leave_flag, m.ended);
    EXPECT_EQ(session.exit_reason, m.ended ? ExitReason::kTimeExpired : ExitReason::kNormal);
  }
}

}  // namespace
}  // namespace doorkit
