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
      // The day's turn: no minute used at the start's own minute, one a minute on.
      {"00:00:00", 10, 0, {2024, 1, 1, 0, 0, 0, 1}, 10, 11 * 60000, false},
      {"23:59:00", 10, 0, {2024, 1, 2, 0, 0, 0, 2}, 9, 10 * 60000, false},
      // Credits take the end to the minute where left plus credits falls below none.
      {"10:00:00", 10, 1, {2024, 1, 1, 10, 11, 0, 1}, -1, 60000, false},
      {"10:00:00", 10, 1, {2024, 1, 1, 10, 12, 0, 1}, -2, 0, true},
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

// The event rule counts clock minutes: an event at 14:00 seen at 13:30:59 is 30
// minutes away, not 29. Only a long PCBOARD.SYS with an event that may not slide
// shortens the session.
TEST(SessionTimeTest, UpcomingEventShortensOnlyALongPcboardSessionToTheMinutesBeforeIt) {
  struct Case {
    const char* now;
    const char* event;
    int left;
    DropFormat format;
    bool short_layout, active, slide;
    int after;
  } cases[] = {
      {"13:30:00", "14:00", 60, DropFormat::kPcboard, false, true, false, 30},
      {"13:30:59", "14:00", 60, DropFormat::kPcboard, false, true, false, 30},
      {"13:30:59", "14:00", 31, DropFormat::kPcboard, false, true, false, 30},
      {"13:30:59", "14:00", 30, DropFormat::kPcboard, false, true, false, 30},
      {"13:30:59", "14:00", 29, DropFormat::kPcboard, false, true, false, 29},
      {"23:50:30", "00:10", 60, DropFormat::kPcboard, false, true, false, 20},
      {"13:30:00", "14:00", 60, DropFormat::kPcboard, false, true, true, 60},
      {"13:30:00", "14:00", 60, DropFormat::kPcboard, false, false, false, 60},
      {"13:30:00", "14:00", 60, DropFormat::kPcboard, true, true, false, 60},
      {"13:30:00", "14:00", 60, DropFormat::kDoorSys, false, true, false, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now << " " << c.event << " " << c.left);
    DoorSession session;
    session.now_time_text = c.now;
    session.event_time_text = c.event;
    session.time_left = static_cast<int16_t>(c.left);
    session.drop_format = c.format;
    session.short_pcboard = c.short_layout;
    session.event_active = c.active;
    session.event_slide = c.slide;
    tamb::FixedClock clock;
    SessionTime time(session, clock);
    EXPECT_EQ(time.apply_event_rule(), c.after != c.left);
    EXPECT_EQ(session.time_left, c.after);
  }
}

// The short layout's time: allowed minutes less the clock minutes since the logon.
TEST(SessionTimeTest, ShortLayoutTimeIsAllowedLessClockMinutesSinceTheLogon) {
  struct Case {
    int allowed;
    const char* logon;
    tamb::LocalTime now;
    int left;
  } cases[] = {
      {45, "10:00", {2024, 1, 1, 10, 15, 0, 1}, 30},
      {45, "10:00", {2024, 1, 1, 10, 15, 59, 1}, 30},
      {45, "10:00", {2024, 1, 1, 10, 14, 59, 1}, 31},
      {45, "23:50", {2024, 1, 2, 0, 5, 30, 2}, 30},
      {45, "10:00", {2024, 1, 1, 11, 0, 30, 1}, -15},
      {-5, "10:00", {2024, 1, 1, 10, 0, 0, 1}, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed << " " << c.logon << " " << c.now.hour << ":"
                                    << c.now.minute << ":" << c.now.second);
    DoorSession session;
    session.time_allowed = static_cast<int16_t>(c.allowed);
    session.logon_time_text = c.logon;
    tamb::FixedClock clock(c.now);
    SessionTime time(session, clock);
    time.compute_short_layout_time();
    EXPECT_EQ(session.time_left, c.left);
  }
}

}  // namespace
}  // namespace doorkit
