#include "doorkit/door.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/fake_clock.h"
#include "testing/fake_port.h"
#include "testing/fake_screen.h"
#include "testing/pcboard_record.h"
#include "testing/temp_dir.h"

namespace doorkit {
namespace {

using testing_support::FakeKeyboard;
using testing_support::FakePort;
using testing_support::FakeScreen;
using testing_support::PcboardRecord;
using testing_support::SteppingTicks;
using testing_support::TempDir;
namespace lay = pcboard_sys::long_layout;
namespace sht = pcboard_sys::short_layout;

std::string door_sys(const std::string& com, const std::string& emulation = "GR",
                     const std::string& minutes = "60", const std::string& page = "24") {
  std::vector<std::string> lines = {com,  "19200", "8",  "1",     "19200", "Y",  "Y",   "Y",
                                    "Y",  "John Smith", "Springfield", "555", "556", "PW",
                                    "50", "12",  "01-01-24", "3600", minutes, emulation, page,
                                    "N",  "1,2", "1",  "12-31-99", "7", "Z", "0", "0", "0",
                                    "1000"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

class DoorTest : public ::testing::Test {
 protected:
  // Opens a session; `remote` puts the caller on a FakePort.
  void Open(bool remote = true, const std::string& emulation = "GR",
            const std::string& minutes = "60", const std::string& page = "24") {
    OpenFile("DOOR.SYS", door_sys(remote ? "COM1:" : "COM0:", emulation, minutes, page), remote);
  }

  // Opens a session from a drop file of the given name and bytes.
  void OpenFile(const std::string& name, const std::string& bytes, bool remote) {
    testing_support::write_file(dir_.file(name), bytes);
    DoorEnvironment env;
    env.clock = &clock_;
    env.ticks = &ticks_;
    auto screen = std::make_unique<FakeScreen>();
    auto keyboard = std::make_unique<FakeKeyboard>();
    screen_ = screen.get();
    keyboard_ = keyboard.get();
    env.screen = std::move(screen);
    env.keyboard = std::move(keyboard);
    env.open_line = [this](const DoorSession&, const PortOptions&) {
      LineChoice choice;
      auto port = std::make_unique<FakePort>();
      port_ = port.get();
      choice.port = std::move(port);
      return choice;
    };
    door_ = std::make_unique<Door>("Testdoor", std::move(env));
    ASSERT_EQ(door_->door_open(dir_.file(name)), 0);
    if (remote) Sent();  // forget the line end door_open writes
    screen_->clear_shown();
  }

  // What the caller received since the last call.
  std::string Sent() {
    std::string all = port_->written();
    std::string fresh = all.substr(sent_mark_);
    sent_mark_ = all.size();
    return fresh;
  }

  void Type(const std::string& keys) { port_->feed(keys); }

  TempDir dir_;
  tamb::FixedClock clock_{tamb::LocalTime{2024, 1, 1, 10, 0, 0, 1}};
  SteppingTicks ticks_;
  FakeScreen* screen_ = nullptr;
  FakeKeyboard* keyboard_ = nullptr;
  FakePort* port_ = nullptr;
  std::unique_ptr<Door> door_;
  size_t sent_mark_ = 0;
};

// ---------------------------------------------------------------- output

TEST_F(DoorTest, ColourOutsideTheTableAndWithoutColourIsSeven) {
  Open(true, "GR");
  struct Case {
    int colour;
    const char* sent;
  } cases[] = {{18, "\x1b[0;37m"}, {-1, "\x1b[0;37m"}, {12, "\x1b[1;31m"},
               {1, "\x1b[34;40m"}, {17, "\x1b[0;31;47m"}, {0, "\x1b[0m"}};
  for (const auto& c : cases) {
    door_->set_colour(c.colour);
    EXPECT_EQ(Sent(), c.sent) << c.colour;
  }
}

TEST_F(DoorTest, CallerWithoutColourNeverReceivesAColourSequence) {
  Open(true, "NG");
  door_->set_colour(12);
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(door_->current_colour(), 7);
  EXPECT_EQ(screen_->console_bytes, "\x1b[0;37m");
}

TEST_F(DoorTest, PositionCursorOnlyInsideTheScreen) {
  Open(true, "GR");
  struct Case {
    int row, column;
    const char* sent;
  } cases[] = {{26, 1, ""}, {1, 81, ""}, {0, 5, ""}, {3, 12, "\x1b[3;12H"}, {25, 80, "\x1b[25;80H"}};
  for (const auto& c : cases) {
    door_->position_cursor(c.row, c.column);
    EXPECT_EQ(Sent(), c.sent) << c.row << "," << c.column;
  }
}

TEST_F(DoorTest, ClearScreenSendsAFormFeedWithoutAnsi) {
  Open(true, "7E");
  door_->clear_screen();
  EXPECT_EQ(Sent(), "\f");
  EXPECT_EQ(screen_->console_bytes, "\x1b[2J");
}

TEST_F(DoorTest, ClearScreenSendsAnsiWhenTheCallerHasIt) {
  Open(true, "GR");
  door_->clear_screen();
  EXPECT_EQ(Sent(), "\x1b[2J");
  door_->session.leave_flag = true;
  door_->clear_screen();
  EXPECT_EQ(Sent(), "");
}

TEST_F(DoorTest, BackSpaceSendsOneEraseACount) {
  Open();
  door_->back_space(0);
  EXPECT_EQ(Sent(), "");
  door_->back_space(3);
  EXPECT_EQ(Sent(), "\b \b\b \b\b \b");
}

TEST_F(DoorTest, ScreenOffKeepsTextFromTheLocalScreen) {
  Open(true, "NG");
  door_->session.screen_on = false;
  door_->put_text("hello");
  door_->set_colour(3);
  EXPECT_EQ(screen_->plain_text, "");
  EXPECT_EQ(screen_->console_bytes, "\x1b[0;37m");
  EXPECT_EQ(Sent(), "hello");
}

TEST_F(DoorTest, NewlineCountsLines) {
  Open();
  int before = door_->line_counter();
  door_->put_newline();
  door_->put_newline();
  EXPECT_EQ(door_->line_counter(), before + 2);
  EXPECT_EQ(Sent(), "\r\n\r\n");
}

// ---------------------------------------------------------------- input

TEST_F(DoorTest, PressEnterWaitsForEnterAndErasesItsPrompt) {
  Open(true, "NG");
  Type("x\r");
  door_->press_enter();
  std::string erase;
  for (int i = 0; i < 29; ++i) erase += " \b\b";
  EXPECT_EQ(Sent(), std::string(" Press (Enter) to continue: ") + erase);
}

TEST_F(DoorTest, PressEnterErasesWithAnsiWhenTheCallerHasIt) {
  Open(true, "GR");
  Type("\r");
  door_->press_enter();
  std::string erase;
  for (int i = 0; i < 29; ++i) erase += " \x1b[2D";
  EXPECT_EQ(Sent(), std::string(" Press (Enter) to continue: ") + erase);
}

TEST_F(DoorTest, ReadLineEditsAndUpperCases) {
  Open(true, "NG");
  Type("ab\bc\x7f" "d\x01x\r");
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "ADX");
  EXPECT_EQ(Sent(), "ab\b \bc\b \bdx");
}

TEST_F(DoorTest, BackspaceOnAnEmptyLineSendsNothing) {
  Open();
  Type("\b\b\r");
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "");
  EXPECT_EQ(Sent(), "");
}

TEST_F(DoorTest, TheHundredAndTwentyEighthCharacterIsRefusedWithABell) {
  Open();
  Type(std::string(128, 'a') + "\r");
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, std::string(127, 'A'));
  std::string sent = Sent();
  EXPECT_EQ(sent, std::string(127, 'a') + "\a");
}

TEST_F(DoorTest, OneEnterIsOneEnterWhateverTheTerminalSendsAfterCr) {
  Open();
  const char keys[] = "one\r\ntwo\r\0three\r";
  Type(std::string(keys, sizeof keys - 1));
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "ONE");
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "TWO");
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "THREE");
}

TEST_F(DoorTest, ACallersNulAnnouncesAScanCodeAndActsAsEnter) {
  Open();
  Type(std::string("ab\0\x48", 4));
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "AB");
  EXPECT_TRUE(door_->extended_key_pending());
  EXPECT_EQ(door_->extended_key(), 0x48);
}

TEST_F(DoorTest, StackedAnswersComeOutOneByOne) {
  Open();
  Type("abc;def 12\r");
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "ABC;DEF 12");
  std::vector<std::string> tokens;
  while (door_->next_token()) tokens.push_back(door_->token_buffer);
  EXPECT_EQ(tokens, (std::vector<std::string>{"ABC", "DEF", "12"}));
  EXPECT_FALSE(door_->next_token());
}

TEST_F(DoorTest, MorePromptAnswers) {
  Open();
  struct Case {
    const char* answer;
    MoreAnswer result;
  } cases[] = {{"ns\r", MoreAnswer::kNonstop}, {"\r", MoreAnswer::kContinue},
               {"n\r", MoreAnswer::kStop},     {"no\r", MoreAnswer::kStop},
               {"y\r", MoreAnswer::kContinue}, {"x\r", MoreAnswer::kContinue}};
  for (const auto& c : cases) {
    Type(c.answer);
    EXPECT_EQ(door_->more_prompt(), c.result) << c.answer;
  }
}

TEST_F(DoorTest, LocalKeysComeBeforeTheLine) {
  Open();
  Type("line\r");
  keyboard_->push_keys("local\r");
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "LOCAL");
  door_->read_line();
  EXPECT_EQ(door_->command_buffer, "LINE");
}

TEST_F(DoorTest, SysopExitKeyEndsTheSessionWithItsReason) {
  Open();
  keyboard_->push_key(kKeyF8);
  EXPECT_EQ(door_->wait_key(), 1);
  EXPECT_TRUE(door_->session.leave_flag);
  EXPECT_EQ(door_->session.exit_reason, ExitReason::kSysopReturn);
}

TEST_F(DoorTest, F9SwitchesTheLocalScreenOffAndOn) {
  Open();
  keyboard_->push_key(kKeyF9);
  keyboard_->push_key(kKeyF9);
  keyboard_->push_keys("\r");
  door_->wait_key();
  EXPECT_TRUE(door_->session.screen_on);
  EXPECT_NE(screen_->plain_text.find("<Screen Display On>"), std::string::npos);
}

// ---------------------------------------------------------------- show_file

class ShowFileTest : public DoorTest {
 protected:
  std::string Numbered(int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "line " + std::to_string(i) + "\r\n";
    return text;
  }
};

TEST_F(ShowFileTest, SendsTheFileWithTabsAsBlanksUpToCtrlZ) {
  Open(true, "NG");
  testing_support::write_file(dir_.file("a.asc"), "one\ttwo\r\n\x1b[1mbold\x1a" "after");
  EXPECT_EQ(door_->show_file(dir_.file("a.asc")), 0);
  EXPECT_EQ(Sent(), "\r\none two\r\n\x1b[1mbold");
}

TEST_F(ShowFileTest, AMissingFileIsReportedToTheCaller) {
  Open(true, "NG");
  EXPECT_EQ(door_->show_file(dir_.file("none.asc")), 1);
  EXPECT_EQ(Sent(), "\r\nERROR: Unable to open file!\a\r\n");
}

TEST_F(ShowFileTest, PausesWhenAPageIsFull) {
  Open(true, "NG", "60", "10");
  testing_support::write_file(dir_.file("long.asc"), Numbered(25));
  Type("\r\r");
  door_->show_file(dir_.file("long.asc"));
  std::string sent = Sent();
  size_t first_more = sent.find("More: ");
  ASSERT_NE(first_more, std::string::npos);
  EXPECT_NE(sent.find("line 10\r\n"), std::string::npos);
  EXPECT_LT(sent.find("line 10\r\n"), first_more);
  EXPECT_GT(sent.find("line 11\r\n"), first_more);
  EXPECT_NE(sent.find("line 25\r\n"), std::string::npos);
}

TEST_F(ShowFileTest, NonstopEndsThePausing) {
  Open(true, "NG", "60", "10");
  testing_support::write_file(dir_.file("long.asc"), Numbered(45));
  Type("ns\r");
  door_->show_file(dir_.file("long.asc"));
  std::string sent = Sent();
  size_t first = sent.find("More: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(sent.find("More: ", first + 1), std::string::npos);
  EXPECT_NE(sent.find("line 45\r\n"), std::string::npos);
}

TEST_F(ShowFileTest, NoStopsTheFile) {
  Open(true, "NG", "60", "10");
  testing_support::write_file(dir_.file("long.asc"), Numbered(45));
  Type("n\r");
  door_->show_file(dir_.file("long.asc"));
  std::string sent = Sent();
  EXPECT_EQ(sent.find("line 11\r\n"), std::string::npos);
}

// Files larger than one read: what is counted (lines, columns) and cut (Ctrl-Z,
// tabs) carries across the reads, and a line that takes everything gets the file
// in few writes while the sysop's screen, when on, sees all of it too.
TEST_F(ShowFileTest, AFileLargerThanOneReadIsSentWholeInFewWrites) {
  std::string line(78, 'x');
  line += "\r\n";  // 80 bytes
  std::string numbered;
  for (int i = 1; numbered.size() < 300000; ++i) {
    std::string n = std::to_string(i);
    numbered += n + "\t" + line.substr(n.size() + 1);
  }
  std::string expected = numbered;
  std::replace(expected.begin(), expected.end(), '\t', ' ');
  struct Case {
    const char* name;
    bool screen_on;
    size_t line_takes;  // bytes a write
    int most_writes;
  } cases[] = {{"screen off", false, SIZE_MAX, 12},
               {"screen off, the line takes 16 KiB a write", false, 16384, 60},
               {"screen on", true, SIZE_MAX, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_mark_ = 0;
    Open(true, "NG", "60", "0");
    port_->take_per_write(c.line_takes);
    door_->session.screen_on = c.screen_on;
    screen_->plain_text.clear();
    screen_->console_bytes.clear();
    testing_support::write_file(dir_.file("big.asc"), numbered + "\x1a" + "never sent");
    Sent();
    const int writes_before = port_->writes();
    EXPECT_EQ(door_->show_file(dir_.file("big.asc")), 0);
    const std::string sent = Sent();
    EXPECT_TRUE(sent == "\r\n" + expected)
        << sent.size() << " bytes sent, the first difference at "
        << std::mismatch(sent.begin(), sent.end(), ("\r\n" + expected).begin()).first - sent.begin();
    EXPECT_LE(port_->writes() - writes_before, c.most_writes);
    const std::string& local = screen_->console_bytes;
    EXPECT_EQ(local.find(expected) != std::string::npos, c.screen_on) << local.size();
  }
}

TEST_F(ShowFileTest, APageThatSpansTwoReadsPausesAfterItsLastLine) {
  // Pages of 100 lines of 80 bytes: the ninth ends past the first 64 KiB read.
  std::string text;
  for (int i = 1; i <= 1500; ++i) {
    std::string n = "line " + std::to_string(i);
    text += n + std::string(78 - n.size(), '.') + "\r\n";
  }
  Open(true, "NG", "60", "100");
  testing_support::write_file(dir_.file("long.asc"), text);
  Type("\r\r\r\r\r\r\r\rn\r");
  door_->show_file(dir_.file("long.asc"));
  std::string sent = Sent();
  size_t more = 0;
  for (int page = 1; page <= 9; ++page) {
    more = sent.find("More: ", more + 1);
    ASSERT_NE(more, std::string::npos) << page;
  }
  EXPECT_LT(sent.find("line 900."), more);
  EXPECT_EQ(sent.find("line 901."), std::string::npos);
  EXPECT_EQ(sent.find("More: ", more + 1), std::string::npos);
}

TEST_F(ShowFileTest, PageLengthZeroNeverPauses) {
  Open(true, "NG", "60", "0");
  testing_support::write_file(dir_.file("long.asc"), Numbered(100));
  door_->show_file(dir_.file("long.asc"));
  std::string sent = Sent();
  EXPECT_EQ(sent.find("More: "), std::string::npos);
  EXPECT_NE(sent.find("line 100\r\n"), std::string::npos);
}

// ---------------------------------------------------------------- time

TEST_F(DoorTest, MinutesLeftWrapsAtMidnight) {
  clock_.set({2024, 1, 1, 23, 50, 0, 1});
  Open(true, "GR", "30");
  clock_.set({2024, 1, 2, 0, 0, 0, 2});
  EXPECT_EQ(door_->minutes_left(), 20);
}

TEST_F(DoorTest, TimeRunsOutOnlyAtMinusOne) {
  Open(true, "GR", "10");
  clock_.set({2024, 1, 1, 10, 10, 30, 1});
  door_->time_check();
  EXPECT_FALSE(door_->session.leave_flag);
  clock_.set({2024, 1, 1, 10, 11, 0, 1});
  door_->time_check();
  EXPECT_TRUE(door_->session.leave_flag);
  EXPECT_EQ(door_->session.exit_reason, ExitReason::kTimeExpired);
}

// The wall clock running with the monotonic one, from 10:00:00.
class RunningClock : public tamb::Clock {
 public:
  explicit RunningClock(const SteppingTicks& ticks) : ticks_(ticks), start_(ticks.now_ms()) {}
  tamb::LocalTime now() const override {
    int64_t seconds = 10 * 3600 + (ticks_.now_ms() - start_) / 1000;
    return {2024, 1, 1, static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
            static_cast<int>(seconds % 60), 1};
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
  ASSERT_EQ(door.door_open(dir.file("DOOR.SYS")), 0);
  int64_t start = ticks.now_ms();
  ticks.waits = 0;
  EXPECT_EQ(door.wait_key(), 1);
  EXPECT_EQ(door.session.exit_reason, ExitReason::kTimeExpired);
  // One minute left: it runs out as the minute after next begins (10:02:00).
  EXPECT_GE(ticks.now_ms() - start, 120000);
  EXPECT_LT(ticks.now_ms() - start, 121000);
  EXPECT_LE(ticks.waits, 3);
}

// A PCBOARD.SYS record for a local caller, in the long layout unless `short_layout`.
PcboardRecord LocalCaller(bool short_layout = false) {
  PcboardRecord record;
  if (short_layout) {
    record.put(sht::kRate, "LOCA").put(sht::kFullName, "JOHN SMITH").put(sht::kFirstName, "JOHN");
  } else {
    record.put(lay::kBaudText, "Local")
        .put(lay::kFirstName, "JOHN")
        .put(lay::kFullName, "JOHN SMITH")
        .put(lay::kEventTime, "00:00");
  }
  return record;
}

TEST_F(DoorTest, UpcomingEventShortensTheSessionWithAWarning) {
  clock_.set({2024, 1, 1, 13, 30, 0, 1});
  PcboardRecord record = LocalCaller();
  record.put_i16(lay::kTimeLeft, 60)
      .put(lay::kEventTime, "14:00")
      .put_i16(lay::kEventActive, 1)
      .put_i16(lay::kEventSlide, 0);
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  EXPECT_EQ(door_->session.time_left, 30);
}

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
  ASSERT_EQ(door.door_open(dir_.file("PCBOARD.SYS")), 0);
  bool warned_in_twelve = false;
  for (const auto& w : shown->plain_writes) {
    if (w.text == kit_text::kEventWarning) warned_in_twelve = w.attribute == 12;
  }
  EXPECT_TRUE(warned_in_twelve);
}

TEST_F(DoorTest, SlidingEventOrOtherDropFileLeavesTheTime) {
  clock_.set({2024, 1, 1, 13, 30, 0, 1});
  PcboardRecord record = LocalCaller();
  record.put_i16(lay::kTimeLeft, 60)
      .put(lay::kEventTime, "14:00")
      .put_i16(lay::kEventActive, 1)
      .put_i16(lay::kEventSlide, 1);
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  EXPECT_EQ(door_->session.time_left, 60);
}

TEST_F(DoorTest, ShortLayoutTimeComesFromTheTimeAllowedAndTheLogon) {
  clock_.set({2024, 1, 1, 13, 30, 0, 1});
  PcboardRecord record = LocalCaller(true);
  // 45 minutes allowed as a Microsoft Binary Format single of 2700 seconds.
  const char mbf_2700[] = {0x00, static_cast<char>(0xC0), 0x28, static_cast<char>(0x8C)};
  ASSERT_DOUBLE_EQ(mbf_single(reinterpret_cast<const uint8_t*>(mbf_2700)), 2700.0);
  record.put(sht::kAllowedSeconds, std::string_view(mbf_2700, 4)).put(sht::kLogonTime, "13:15");
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  EXPECT_TRUE(door_->session.short_pcboard);
  EXPECT_EQ(door_->session.time_left, 30);
}

TEST_F(DoorTest, PcboardGetsTheCreditsAndTimeLeftBackAtTheEnd) {
  PcboardRecord record = LocalCaller();
  record.put_i16(lay::kTimeLeft, 60).put_i16(lay::kCredits, 5);
  OpenFile("PCBOARD.SYS", record.bytes(), false);
  clock_.set({2024, 1, 1, 10, 20, 0, 1});
  door_->time_check();
  EXPECT_TRUE(door_->door_close().ok());
  std::string after = testing_support::read_file(dir_.file("PCBOARD.SYS"));
  ASSERT_EQ(after.size(), PcboardRecord::kSize);
  EXPECT_EQ(static_cast<uint8_t>(after[lay::kCredits]), 5);
  EXPECT_EQ(static_cast<uint8_t>(after[lay::kCredits + 1]), 0);
  EXPECT_EQ(static_cast<uint8_t>(after[lay::kTimeLeft]), 40);
}

TEST_F(DoorTest, DoorSysIsNeverWrittenBack) {
  Open(false);
  std::string before = testing_support::read_file(dir_.file("DOOR.SYS"));
  EXPECT_TRUE(door_->door_close().ok());
  EXPECT_EQ(testing_support::read_file(dir_.file("DOOR.SYS")), before);
}

// ---------------------------------------------------------------- ticks and the end

TEST_F(DoorTest, IdleCallerHearsBellsThenIsDisconnected) {
  Open();
  Sent();
  EXPECT_EQ(door_->wait_key(), 1);
  EXPECT_EQ(door_->session.exit_reason, ExitReason::kKeyboardTimeout);
  EXPECT_TRUE(door_->line_flags().idle_timeout);
  // Bells at idle minutes 2, 3, 4 and with the disconnect at 5.
  std::string sent = Sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\a'), 4);
  EXPECT_EQ(screen_->beeps, 4);
}

// Only what does something wakes the door: the four bells (the last with the
// disconnect) and the status refresh of a sysop's terminal, about once a minute.
// A line whose carrier raises no event is read twice a second.
TEST_F(DoorTest, AnIdleDoorWakesOnlyForWhatItMustDo) {
  struct Case {
    bool carrier_event;
    bool terminal;
    int min_waits, max_waits;
  } cases[] = {{true, false, 4, 5}, {true, true, 5, 6}, {false, false, 550, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.carrier_event << c.terminal);
    Open();
    port_->set_carrier_is_an_event(c.carrier_event);
    screen_->set_terminal(c.terminal);
    ticks_.set_step(0);
    ticks_.waits = 0;
    size_t drawn = screen_->status_shown.size();
    EXPECT_EQ(door_->wait_key(), 1);
    // The refresh comes every 59 of the kit's seconds, with each idle minute.
    if (c.terminal) {
      EXPECT_GE(screen_->status_shown.size(), drawn + 5);
    }
    EXPECT_EQ(door_->session.exit_reason, ExitReason::kKeyboardTimeout);
    EXPECT_GE(ticks_.waits, c.min_waits);
    EXPECT_LE(ticks_.waits, c.max_waits);
    std::string sent = Sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\a'), 4);
    ticks_.set_step(60);
    sent_mark_ = 0;
  }
}

TEST_F(DoorTest, WaitLastsItsTimeThroughArrivalsAndEndsWithTheSession) {
  Open();
  Type("x");
  int64_t before = ticks_.now_ms();
  EXPECT_TRUE(door_->wait_ms(3000));
  EXPECT_GE(ticks_.now_ms() - before, 3000);
  EXPECT_EQ(door_->get_key(), 'x');  // what arrived meanwhile is kept

  port_->set_dcd(false);
  before = ticks_.now_ms();
  EXPECT_FALSE(door_->wait_ms(60000));
  EXPECT_LT(ticks_.now_ms() - before, 60000);
  EXPECT_EQ(door_->session.exit_reason, ExitReason::kCarrierLost);
  EXPECT_FALSE(door_->wait_ms(10));
}

// A caller whose line takes nothing at all is ended by the keyboard time-out
// (five idle minutes), whatever the door was sending when the line stopped: a
// display file, or the goodbye at the end. Nothing the door does holds it longer,
// and an idle caller on a slow line still gets the whole goodbye.
TEST_F(DoorTest, LineThatTakesNothingEndsWithinTheKeyboardTimeOut) {
  struct Case {
    const char* name;
    size_t file_size;
    bool line_takes_nothing;
  } cases[] = {{"no file", 0, true},
               {"small file", 1000, true},
               {"file larger than every queue", 200000, true},
               {"idle caller on a slow line", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_mark_ = 0;
    Open(true, "NG", "60", "0");
    port_->take_per_write(c.line_takes_nothing ? 0 : 8);
    std::string file;
    while (file.size() < c.file_size) file += "A line of a long display file.\r\n";
    testing_support::write_file(dir_.file("big.asc"), file);
    const int64_t start = ticks_.now_ms();
    if (c.file_size > 0) door_->show_file(dir_.file("big.asc"));
    door_->put_text("Your choice? ");
    door_->wait_key();
    EXPECT_TRUE(door_->door_close().ok());
    const int64_t elapsed_s = (ticks_.now_ms() - start) / 1000;
    // Five idle minutes of 59 idle seconds of 19 ticks each, about 308 s.
    EXPECT_LE(elapsed_s, 320);
    EXPECT_GE(elapsed_s, 300);
    EXPECT_EQ(door_->session.exit_reason, ExitReason::kKeyboardTimeout);
    const bool goodbye = Sent().find("Automatic disconnect, Keyboard Timeout!") != std::string::npos;
    EXPECT_EQ(goodbye, !c.line_takes_nothing);
  }
}

TEST_F(DoorTest, TheSysopsKeysActDuringAWaitAndTheCallersWaitForTheDoor) {
  Open();
  keyboard_->push_keys("y");
  keyboard_->push_key(kKeyF8);
  EXPECT_TRUE(door_->wait_ms(1000)) << "a key of the caller's kind stays queued in front";
  EXPECT_FALSE(door_->session.leave_flag);
  EXPECT_EQ(door_->get_key(), 'y');
  EXPECT_FALSE(door_->wait_ms(60000));
  EXPECT_EQ(door_->session.exit_reason, ExitReason::kSysopReturn);
}

TEST_F(DoorTest, TenCarrierMissesEndTheSession) {
  Open();
  port_->set_dcd(false);
  EXPECT_EQ(door_->wait_key(), 1);
  EXPECT_EQ(door_->session.exit_reason, ExitReason::kCarrierLost);
  EXPECT_TRUE(door_->line_flags().remote_off);
}

TEST_F(DoorTest, GoodbyeForEachReasonReachesCallerAndScreen) {
  for (int reason = 0; reason < 5; ++reason) {
    SCOPED_TRACE(reason);
    sent_mark_ = 0;
    Open(true, "NG");
    door_->session.exit_reason = static_cast<ExitReason>(reason);
    EXPECT_TRUE(door_->door_close().ok());
    std::string expected = std::string("\r\n") + exit_message(static_cast<ExitReason>(reason));
    EXPECT_EQ(Sent(), expected);
    EXPECT_NE(screen_->plain_text.find(exit_message(static_cast<ExitReason>(reason))), std::string::npos);
  }
}

TEST_F(DoorTest, HungUpCallerGetsNoGoodbyeButTheScreenSaysCarrierLost) {
  Open(true, "NG");
  door_->session.screen_on = false;
  port_->hang_up();
  EXPECT_TRUE(door_->door_close().ok());
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(door_->session.exit_reason, ExitReason::kCarrierLost);
  EXPECT_NE(screen_->plain_text.find("\r\n\aCARRIER LOST!!"), std::string::npos);
  EXPECT_GE(screen_->restores, 1);
}

TEST_F(DoorTest, LocalSessionSendsNothingToTheLine) {
  Open(false);
  door_->put_text("hello");
  EXPECT_NE(screen_->plain_text.find("hello"), std::string::npos);
  EXPECT_EQ(port_->written(), "");
}

}  // namespace
}  // namespace doorkit
