#include "doorkit/sysop_console.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "testing/fake_clock.h"
#include "testing/fake_port.h"
#include "testing/fake_screen.h"
#include "testing/open_door.h"

namespace doorkit {
namespace {

using testing_support::FakePort;
using testing_support::FakeScreen;
using testing_support::ManualClock;

class SysopConsoleTest : public ::testing::Test {
 protected:
  SysopConsoleTest() {
    auto port = std::make_unique<FakePort>();
    port_ = port.get();
    line_.open_port(std::move(port), 1);
    output_.set_screen(&screen_);
    console_.set_local(&screen_, nullptr);
  }

  ManualClock clock_;
  tamb::FixedClock wall_{tamb::LocalTime{2024, 1, 1, 10, 0, 0, 1}};
  DoorSession session_;
  SessionState state_;
  SerialDriver line_{state_};
  FakePort* port_ = nullptr;
  FakeScreen screen_;
  EventLoop loop_{clock_, state_, line_};
  Output output_{state_, line_};
  Input input_{state_, line_, loop_, output_};
  SessionTime time_{session_, state_, wall_};
  SysopConsole console_{"Testdoor", session_, state_, line_, loop_, output_, input_, time_};
};

// The DOS kit's extra keys are the console's only with its own drop files.
TEST_F(SysopConsoleTest, TheDosKitsKeysBelongToItsDropFilesOnly) {
  struct Case {
    DropFormat format;
    bool taken;
  } cases[] = {{DropFormat::kPcboard, true}, {DropFormat::kDorinfo, true},
               {DropFormat::kDoorSys, false}, {DropFormat::kCallinfo, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    session_.drop_format = c.format;
    state_.leave_flag = false;
    EXPECT_EQ(console_.handle_key(kKeyAltX), c.taken);
    EXPECT_EQ(state_.leave_flag, c.taken);
    EXPECT_EQ(console_.handle_key(kKeyF3), c.taken);
    EXPECT_TRUE(console_.handle_key(kKeyF9)) << "F9 is everyone's";
    console_.handle_key(kKeyF9);
    EXPECT_FALSE(console_.handle_key(kKeyF1));
  }
}

TEST_F(SysopConsoleTest, F8SendsTheCallerBackAndF9SwitchesTheScreen) {
  session_.drop_format = DropFormat::kDoorSys;
  EXPECT_TRUE(console_.handle_key(kKeyF9));
  EXPECT_FALSE(state_.screen_on);
  EXPECT_TRUE(console_.handle_key(kKeyF9));
  EXPECT_TRUE(state_.screen_on);
  EXPECT_NE(screen_.plain_text.find("<Screen Display On>"), std::string::npos);
  EXPECT_TRUE(console_.handle_key(kKeyF8));
  EXPECT_TRUE(state_.leave_flag);
  EXPECT_EQ(state_.exit_reason, ExitReason::kSysopReturn);
}

// ---------------------------------------------------------------- in an open door

// The same part in a session door_open brought up from a drop file, driven as a
// door drives it.
using testing_support::OpenDoorTest;
class ConsoleInADoorTest : public OpenDoorTest {};

TEST_F(ConsoleInADoorTest, SysopExitKeyEndsTheSessionWithItsReason) {
  Open();
  keyboard_->push_key(kKeyF8);
  EXPECT_EQ(door_->input().wait_key(), 1);
  EXPECT_TRUE(door_->state().leave_flag);
  EXPECT_EQ(door_->state().exit_reason, ExitReason::kSysopReturn);
}

TEST_F(ConsoleInADoorTest, F9SwitchesTheLocalScreenOffAndOn) {
  Open();
  keyboard_->push_key(kKeyF9);
  keyboard_->push_key(kKeyF9);
  keyboard_->push_keys("\r");
  door_->input().wait_key();
  EXPECT_TRUE(door_->state().screen_on);
  EXPECT_NE(screen_->plain_text.find("<Screen Display On>"), std::string::npos);
}

// The first status row names the line as the driver knows it, or the local
// session.
TEST_F(SysopConsoleTest, TheStatusRowNamesTheLineTheDriverHolds) {
  session_.caller_name = "John Smith";
  session_.baud_text = "19200";
  port_->set_kind("Telnet");
  struct Case {
    bool local;
    const char* shown;
  } cases[] = {{false, "Telnet 19200"}, {true, "Local"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    state_.local_mode = c.local;
    console_.draw_status();
    ASSERT_FALSE(screen_.status_shown.empty());
    EXPECT_NE(screen_.status_shown.back().row_1.find(std::string("Node ") + "    " + c.shown),
              std::string::npos)
        << screen_.status_shown.back().row_1;
  }
}

// The transmit queue's refusal of a byte shows on the second status row.
TEST_F(SysopConsoleTest, TheStatusRowTellsOfAByteTheFullQueueRefused) {
  port_->take_per_write(0);
  line_.transmit_chars(std::string(2047, 'x'));  // the write index at the last slot
  port_->take_per_write(1);
  line_.service(false, true);  // the reader moves on: the last slot is still refused
  port_->take_per_write(0);
  console_.draw_status();
  ASSERT_FALSE(screen_.status_shown.empty());
  EXPECT_EQ(screen_.status_shown.back().row_2.find("TQUEUE FULL"), std::string::npos);
  line_.transmit_char('y');
  console_.draw_status();
  EXPECT_NE(screen_.status_shown.back().row_2.find("TQUEUE FULL"), std::string::npos)
      << screen_.status_shown.back().row_2;
}

}  // namespace
}  // namespace doorkit
