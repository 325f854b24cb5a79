#include "doorkit/session_time.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "testing/open_door.h"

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
    SessionState state;
    SessionTime time(session, state, clock);
    EXPECT_EQ(time.minutes_left(), m.left);
    EXPECT_EQ(time.runs_out_at(0), m.runs_out_in_ms);
    time.time_check();
    EXPECT_EQ(state.leave_flag, m.ended);
    EXPECT_EQ(state.exit_reason, m.ended ? ExitReason::kTimeExpired : ExitReason::kNormal);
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
    SessionState state;
    SessionTime time(session, state, clock);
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
    SessionState state;
    SessionTime time(session, state, clock);
    time.compute_short_layout_time();
    EXPECT_EQ(session.time_left, c.left);
  }
}

// ---------------------------------------------------------------- in an open door

// The same part in a session door_open brought up from a drop file, driven as a
// door drives it.
using testing_support::door_sys;
using testing_support::FakeKeyboard;
using testing_support::FakePort;
using testing_support::FakeScreen;
using testing_support::LocalCaller;
using testing_support::PcboardRecord;
using testing_support::SteppingTicks;
using testing_support::TempDir;
namespace lay = pcboard_sys::long_layout;
namespace sht = pcboard_sys::short_layout;
using testing_support::OpenDoorTest;
class TimeInADoorTest : public OpenDoorTest {};

TEST_F(TimeInADoorTest, MinutesLeftWrapsAtMidnight) {
  clock_.set({2024, 1, 1, 23, 50, 0, 1});
  Open(true, "GR", "30");
  clock_.set({2024, 1, 2, 0, 0, 0, 2});
  EXPECT_EQ(door_->time().minutes_left(), 20);
}

TEST_F(TimeInADoorTest, TimeRunsOutOnlyAtMinusOne) {
  Open(true, "GR", "10");
  clock_.set({2024, 1, 1, 10, 10, 30, 1});
  door_->time().time_check();
  EXPECT_FALSE(door_->state().leave_flag);
  clock_.set({2024, 1, 1, 10, 11, 0, 1});
  door_->time().time_check();
  EXPECT_TRUE(door_->state().leave_flag);
  EXPECT_EQ(door_->state().exit_reason, ExitReason::kTimeExpired);
}

// The wall clock running with the monotonic one, from 10:00:00.
class RunningClock : public tamb::Clock {
 public:
  explicit RunningClock(const SteppingTicks& ticks) : ticks_(ticks), start_(ticks.now_ms()) {}
  tamb::LocalTime now() const override {
    int64_t seconds = 10 * 3600 + (ticks_.now_ms() - start_) / 1000;
    return {2024,
            1,
            1,
            static_cast<int>(seconds / 3600 % 24),
            static_cast<int>(seconds / 60 % 60),
            static_cast<int>(seconds % 60),
            1};
  }

 private:
  const SteppingTicks& ticks_;
  int64_t start_;
};

// A caller idle at a prompt whose time runs out is ended at that minute, not
// at the keyboard time-out, and the door slept until then.
TEST(DoorTimeTest, TimeRunningOutEndsAnIdleWaitAtItsMinute) {
  TempDir dir;
  testing_support::write_file(dir.file("DOOR.SYS"), door_sys("COM1:", "GR", "1"));
  SteppingTicks ticks;
  ticks.set_step(0);
  RunningClock clock(ticks);
  DoorEnvironment env;
  env.clock = &clock;
  env.ticks = &ticks;
  env.screen = std::make_unique<FakeScreen>(false);
  env.keyboard = std::make_unique<FakeKeyboard>();
  env.open_line = [](const DoorSession&, const PortOptions&) {
    LineChoice choice;
    auto port = std::make_unique<FakePort>();
    port->set_carrier_is_an_event(true);
    choice.port = std::move(port);
    return choice;
  };
  Door door("Testdoor", std::move(env));
  ASSERT_TRUE(door.door_open(dir.file("DOOR.SYS")).ok());
  int64_t start = ticks.now_ms();
  ticks.waits = 0;
  EXPECT_EQ(door.input().wait_key(), 1);
  EXPECT_EQ(door.state().exit_reason, ExitReason::kTimeExpired);
  // One minute left: it runs out as the minute after next begins (10:02:00).
  EXPECT_GE(ticks.now_ms() - start, 120000);
  EXPECT_LT(ticks.now_ms() - start, 121000);
  EXPECT_LE(ticks.waits, 3);
}

TEST_F(TimeInADoorTest, UpcomingEventShortensTheSessionWithAWarning) {
  clock_.set({2024, 1, 1, 13, 30, 0, 1});
  PcboardRecord record = LocalCaller();
  record.put_i16(lay::kTimeLeft, 60)
      .put(lay::kEventTime, "14:00")
      .put_i16(lay::kEventActive, 1)
      .put_i16(lay::kEventSlide, 0);
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  EXPECT_EQ(door_->session().time_left, 30);
}

TEST_F(TimeInADoorTest, SlidingEventOrOtherDropFileLeavesTheTime) {
  clock_.set({2024, 1, 1, 13, 30, 0, 1});
  PcboardRecord record = LocalCaller();
  record.put_i16(lay::kTimeLeft, 60)
      .put(lay::kEventTime, "14:00")
      .put_i16(lay::kEventActive, 1)
      .put_i16(lay::kEventSlide, 1);
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  EXPECT_EQ(door_->session().time_left, 60);
}

TEST_F(TimeInADoorTest, ShortLayoutTimeComesFromTheTimeAllowedAndTheLogon) {
  clock_.set({2024, 1, 1, 13, 30, 0, 1});
  PcboardRecord record = LocalCaller(true);
  // 45 minutes allowed as a Microsoft Binary Format single of 2700 seconds.
  const char mbf_2700[] = {0x00, static_cast<char>(0xC0), 0x28, static_cast<char>(0x8C)};
  ASSERT_DOUBLE_EQ(mbf_single(reinterpret_cast<const uint8_t*>(mbf_2700)), 2700.0);
  record.put(sht::kAllowedSeconds, std::string_view(mbf_2700, 4)).put(sht::kLogonTime, "13:15");
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  EXPECT_TRUE(door_->session().short_pcboard);
  EXPECT_EQ(door_->session().time_left, 30);
}

}  // namespace
}  // namespace doorkit
