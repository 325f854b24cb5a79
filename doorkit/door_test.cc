#include "doorkit/door.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "testing/faulty_files.h"
#include "testing/open_door.h"

namespace doorkit {
namespace {

using testing_support::door_sys;
using testing_support::FakeKeyboard;
using testing_support::FakeScreen;
using testing_support::LocalCaller;
using testing_support::PcboardRecord;
namespace lay = pcboard_sys::long_layout;
using testing_support::OpenDoorTest;
using DoorTest = OpenDoorTest;
using testing_support::FaultyFiles;

TEST_F(DoorTest, UpcomingEventWarningIsShownInColourTwelve) {
  clock_.set({2024, 1, 1, 13, 30, 0, 1});
  PcboardRecord record = LocalCaller();
  // Graphics "Y": a caller with colour.
  record.put(lay::kGraphics, "Y")
      .put_i16(lay::kTimeLeft, 60)
      .put(lay::kEventTime, "14:00")
      .put_i16(lay::kEventActive, 1)
      .put_i16(lay::kEventSlide, 0);
  testing_support::write_file(dir_.file("PCBOARD.SYS"), record.bytes());
  // The warning is written by door_open, so look at what the screen got then.
  DoorEnvironment env;
  env.clock = &clock_;
  env.ticks = &ticks_;
  auto screen = std::make_unique<FakeScreen>();
  FakeScreen* shown = screen.get();
  env.screen = std::move(screen);
  env.keyboard = std::make_unique<FakeKeyboard>();
  Door door("Testdoor", std::move(env));
  ASSERT_TRUE(door.door_open(dir_.file("PCBOARD.SYS")).ok());
  bool warned_in_twelve = false;
  for (const auto& w : shown->plain_writes) {
    if (w.text == kit_text::kEventWarning) warned_in_twelve = w.attribute == 12;
  }
  EXPECT_TRUE(warned_in_twelve);
}

// The drop file's switch of the sysop's screen is the session's at the start:
// a DOOR.SYS that has it off shows the sysop nothing of what the caller is sent.
TEST_F(DoorTest, TheDropFilesScreenSwitchStartsTheSession) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    std::string text = door_sys("COM1:");
    size_t at = 0;
    for (int line = 1; line < 6; ++line) at = text.find("\r\n", at) + 2;
    text[at] = on ? 'Y' : 'N';
    sent_mark_ = 0;
    OpenFile("DOOR.SYS", text, true);
    EXPECT_EQ(door_->state().screen_on, on);
    door_->output().put_text("hello");
    EXPECT_EQ(screen_->plain_text.find("hello") != std::string::npos, on);
    EXPECT_EQ(Sent(), "hello");
  }
}

TEST_F(DoorTest, PcboardGetsTheCreditsAndTimeLeftBackAtTheEnd) {
  PcboardRecord record = LocalCaller();
  record.put_i16(lay::kTimeLeft, 60).put_i16(lay::kCredits, 5);
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  clock_.set({2024, 1, 1, 10, 20, 0, 1});
  door_->time().time_check();
  EXPECT_TRUE(door_->door_close().ok());
  std::string after = testing_support::read_file(dir_.file("PCBOARD.SYS"));
  ASSERT_EQ(after.size(), PcboardRecord::kSize);
  EXPECT_EQ(static_cast<uint8_t>(after[lay::kCredits]), 5);
  EXPECT_EQ(static_cast<uint8_t>(after[lay::kCredits + 1]), 0);
  EXPECT_EQ(static_cast<uint8_t>(after[lay::kTimeLeft]), 40);
}

// The kit's files go through the door's Files: a drop file that cannot be
// opened, locked or read refuses the session with its number.
TEST_F(DoorTest, ADropFileTheFilesFailRefusesTheSession) {
  struct Case {
    const char* name;
    FaultyFiles::Call call;
    DoorError error;
  };
  const Case cases[] = {
      {"DOOR.SYS", FaultyFiles::Call::kOpen, kDropNotOpened},
      {"DOOR.SYS", FaultyFiles::Call::kRead, kDropNotRead},
      {"PCBOARD.SYS", FaultyFiles::Call::kLock, kDropNotOpened},
      {"PCBOARD.SYS", FaultyFiles::Call::kRead, kDropNotRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + FaultyFiles::name(c.call));
    FaultyFiles files;
    files.fail(c.call, 1, EIO, c.name);
    files_ = &files;
    const std::string bytes =
        c.name == std::string("DOOR.SYS") ? door_sys("COM1:") : LocalCaller().bytes();
    const OpenResult opened = TryOpenFile(c.name, bytes);
    EXPECT_EQ(opened.error, c.error);
    EXPECT_EQ(files.injected(), 1);
    EXPECT_FALSE(door_->is_open());
    door_.reset();
  }
}

// PCBOARD.SYS's write-back through the door's Files: a failed write is the
// status door_close returns, and the record is left as it was.
TEST_F(DoorTest, AFailedPcboardWriteBackIsTheStatusOfTheClose) {
  FaultyFiles files;
  files.fail(FaultyFiles::Call::kPwrite, 1, ENOSPC, "PCBOARD.SYS");
  files_ = &files;
  PcboardRecord record = LocalCaller();
  record.put_i16(lay::kTimeLeft, 60).put_i16(lay::kCredits, 5);
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  const tamb::FileStatus closed = door_->door_close();
  EXPECT_EQ(closed.op(), tamb::FileOp::kWrite);
  EXPECT_EQ(closed.error_number(), ENOSPC);
  EXPECT_EQ(closed.path(), dir_.file("PCBOARD.SYS"));
  EXPECT_EQ(testing_support::read_file(dir_.file("PCBOARD.SYS")), record.bytes());
  EXPECT_EQ(files.calls(FaultyFiles::Call::kClose, "PCBOARD.SYS"), 1);  // closed all the same
}

// Display files are read through the door's Files too.
TEST_F(DoorTest, ADisplayFileTheFilesCannotOpenIsToldToTheCaller) {
  FaultyFiles files;
  files.fail(FaultyFiles::Call::kOpen, 1, EACCES, "NEWS.TXT");
  files_ = &files;
  Open();
  testing_support::write_file(dir_.file("NEWS.TXT"), "news\r\n");
  EXPECT_EQ(door_->input().show_file(dir_.file("NEWS.TXT")), 1);
  EXPECT_EQ(Sent(), std::string("\r\n") + kit_text::kFileNotOpened);
  EXPECT_EQ(files.injected(), 1);
}

TEST_F(DoorTest, DoorSysIsNeverWrittenBack) {
  Open(false);
  std::string before = testing_support::read_file(dir_.file("DOOR.SYS"));
  EXPECT_TRUE(door_->door_close().ok());
  EXPECT_EQ(testing_support::read_file(dir_.file("DOOR.SYS")), before);
}

TEST_F(DoorTest, WaitLastsItsTimeThroughArrivalsAndEndsWithTheSession) {
  Open();
  Type("x");
  int64_t before = ticks_.now_ms();
  EXPECT_TRUE(door_->wait_ms(3000));
  EXPECT_GE(ticks_.now_ms() - before, 3000);
  EXPECT_EQ(door_->input().get_key(), 'x');  // what arrived meanwhile is kept

  port_->set_dcd(false);
  before = ticks_.now_ms();
  EXPECT_FALSE(door_->wait_ms(60000));
  EXPECT_LT(ticks_.now_ms() - before, 60000);
  EXPECT_EQ(door_->state().exit_reason, ExitReason::kCarrierLost);
  EXPECT_FALSE(door_->wait_ms(10));
}

// A caller whose line takes nothing at all is ended by the keyboard time-out
// (five idle minutes), whatever the door was sending when the line stopped: a
// display file, or the goodbye at the end. Nothing the door does holds it longer,

TEST_F(DoorTest, TheSysopsKeysActDuringAWaitAndTheCallersWaitForTheDoor) {
  Open();
  keyboard_->push_keys("y");
  keyboard_->push_key(kKeyF8);
  EXPECT_TRUE(door_->wait_ms(1000)) << "a key of the caller's kind stays queued in front";
  EXPECT_FALSE(door_->state().leave_flag);
  EXPECT_EQ(door_->input().get_key(), 'y');
  EXPECT_FALSE(door_->wait_ms(60000));
  EXPECT_EQ(door_->state().exit_reason, ExitReason::kSysopReturn);
}

TEST_F(DoorTest, GoodbyeForEachReasonReachesCallerAndScreen) {
  for (int reason = 0; reason < 5; ++reason) {
    SCOPED_TRACE(reason);
    sent_mark_ = 0;
    Open(true, "NG");
    door_->state().exit_reason = static_cast<ExitReason>(reason);
    EXPECT_TRUE(door_->door_close().ok());
    std::string expected = std::string("\r\n") + exit_message(static_cast<ExitReason>(reason));
    EXPECT_EQ(Sent(), expected);
    EXPECT_NE(screen_->plain_text.find(exit_message(static_cast<ExitReason>(reason))), std::string::npos);
  }
}

TEST_F(DoorTest, HungUpCallerGetsNoGoodbyeButTheScreenSaysCarrierLost) {
  Open(true, "NG");
  door_->state().screen_on = false;
  port_->hang_up();
  EXPECT_TRUE(door_->door_close().ok());
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(door_->state().exit_reason, ExitReason::kCarrierLost);
  EXPECT_NE(screen_->plain_text.find("\r\n\aCARRIER LOST!!"), std::string::npos);
  EXPECT_GE(screen_->restores, 1);
}

// The sysop's terminal takes nothing as the session ends, then, at the loop's
// next look, everything: the goodbye still reaches it, after the text before
// it, and door_close waited for it in the loop rather than in a write.
TEST(DoorClose, TheGoodbyeReachesASysopsTerminalThatTakesItLate) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int reader = fds[0], writer = fds[1];
  fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
  std::string shown;
  auto take_all = [&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  };
  // The session's tick clock: at its first wait the terminal reads again.
  struct TakingTicks : testing_support::SteppingTicks {
    int wait(struct pollfd* p, nfds_t count, int timeout_ms) const override {
      if (++looks == 1 && on_first) on_first();
      return SteppingTicks::wait(p, count, timeout_ms);
    }
    mutable int looks = 0;
    std::function<void()> on_first;
  } ticks;
  testing_support::TempDir dir;
  testing_support::write_file(dir.file("DOOR.SYS"), door_sys("COM0:", "NG"));
  tamb::FixedClock clock{tamb::LocalTime{2024, 1, 1, 10, 0, 0, 1}};
  DoorEnvironment env;
  env.clock = &clock;
  env.ticks = &ticks;
  env.screen = make_terminal_screen(writer);
  env.keyboard = std::make_unique<FakeKeyboard>();
  Door door("Testdoor", std::move(env));
  ASSERT_TRUE(door.door_open(dir.file("DOOR.SYS")).ok());
  door.output().put_text("last words");
  // The terminal is full: a reader that has stopped reading.
  const std::string block(4096, '.');
  while (::write(writer, block.data(), block.size()) > 0) {
  }
  ticks.looks = 0;
  ticks.on_first = take_all;
  EXPECT_TRUE(door.door_close().ok());
  take_all();
  ::close(reader);
  ::close(writer);
  EXPECT_GE(ticks.looks, 1) << "the end waited for the terminal through the loop";
  const size_t words = shown.find("last words");
  const size_t goodbye = shown.find(exit_message(ExitReason::kNormal));
  ASSERT_NE(words, std::string::npos);
  ASSERT_NE(goodbye, std::string::npos) << "the goodbye was dropped";
  EXPECT_LT(words, goodbye);
}

}  // namespace
}  // namespace doorkit
