/*
 * Queues keys on a fake keyboard and a fake line, calls Input, then compares the returned key or
 * answer, the buffers it fills and the bytes the port was sent. The first fixture wires Input to
 * its loop by hand and records the loop's callbacks; the later ones go through a whole door and
 * cover editing, prompts and paged files. Keys are queued before the call that reads them, because
 * those calls go on waiting until they get their Enter or the session ends.
 */
#include "doorkit/input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "doorkit/local_screen.h"
#include "testing/fake_clock.h"
#include "testing/fake_port.h"
#include "testing/fake_screen.h"
#include "testing/open_door.h"

namespace doorkit {
namespace {

using testing_support::FakeKeyboard;
using testing_support::FakePort;
using testing_support::ManualClock;

// Input on a fake line and keyboard, what the loop dispatches for it recorded.
class InputTest : public ::testing::Test {
 protected:
  // The port is moved into line_, so the raw pointer is taken first; the tests feed and read the
  // port through it.
  InputTest() {
    auto port = std::make_unique<FakePort>();
    port->set_carrier_is_an_event(true);
    port_ = port.get();
    line_.open_port(std::move(port), 1);
    loop_.set_local(nullptr, &keyboard_);
    loop_.start();
    EventLoop::Handlers handlers;
    handlers.time_check = [this] { ++looks_; };
    handlers.console_key = [this](int key) {
      sysop_keys_.push_back(key);
      // True means the console took the key, and poll_keyboard then reports no key. F1 gets false
      // and goes on to the door.
      return key == kKeyF8;
    };
    loop_.set_handlers(handlers);
  }
  // This body runs before the members are destroyed, so the loop stops while the line, keyboard
  // and handlers' data still exist.
  ~InputTest() override { loop_.stop(); }

  // Members are built in this order, and each later one is given references to earlier ones: the
  // clock, state and line come before the loop, and Input comes after all it uses.
  ManualClock clock_{1000};
  SessionState state_;
  SerialDriver line_{state_};
  FakePort* port_ = nullptr;
  FakeKeyboard keyboard_;
  EventLoop loop_{clock_, state_, line_};
  Output output_{state_, line_};
  Input input_{state_, line_, loop_, output_};
  int looks_ = 0;
  std::vector<int> sysop_keys_;
};

TEST_F(InputTest, TheSysopsKeysComeFirstAndHisConsoleKeysAreTakenOut) {
  port_->feed("ab");
  keyboard_.push_key(kKeyF8);
  keyboard_.push_key(kKeyF1);
  keyboard_.push_keys("x");
  std::vector<int> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(input_.wait_key());
  // F8 is the console's: that look gives the line's next byte instead. F1 is
  // no console key and reaches the door as a key; then the rest of the keyboard,
  // then the line.
  EXPECT_EQ(keys, (std::vector<int>{'a', kKeyF1, 'x', 'b'}));
  EXPECT_EQ(sysop_keys_, (std::vector<int>{kKeyF8, kKeyF1}));
  EXPECT_TRUE(input_.extended_key_pending());
  // A local extended key has a zero low byte and its scan code in the byte above, which is the
  // part Input keeps.
  EXPECT_EQ(input_.extended_key(), kKeyF1 >> 8);
  EXPECT_GE(looks_, 4) << "the time limit and the refresh are looked at before each key";
}

TEST_F(InputTest, ALineEndsWithEnterEchoedAndUpperCased) {
  port_->feed("ab\bc;d\r\n");
  input_.read_line();
  EXPECT_EQ(input_.command_buffer, "AC;D");
  // The echo goes out as typed, since read_line upper-cases only after the line has ended. The
  // backspace rubs out the b with "\b \b", and Enter itself is not echoed.
  EXPECT_EQ(port_->written(), "ab\b \bc;d");
  ASSERT_TRUE(input_.next_token());
  EXPECT_EQ(input_.token_buffer, "AC");
  ASSERT_TRUE(input_.next_token());
  EXPECT_EQ(input_.token_buffer, "D");
  EXPECT_FALSE(input_.next_token());
}

// ---------------------------------------------------------------- in an open door

// The same part in a session door_open brought up from a drop file, driven as a
// door drives it.
using testing_support::OpenDoorTest;
class InputInADoorTest : public OpenDoorTest {};

TEST_F(InputInADoorTest, PressEnterWaitsForEnterAndErasesItsPrompt) {
  Open(true, "NG");
  // The x is read and dropped without an echo; only Enter ends the wait.
  Type("x\r");
  door_->input().press_enter();
  std::string erase;
  // The prompt has 28 characters and the wipe takes 29 steps. Each step writes a blank and goes
  // back two, a net move of one to the left, so the first blank lands just after the prompt and
  // the other 28 cover it from its end.
  for (int i = 0; i < 29; ++i) erase += " \b\b";
  EXPECT_EQ(Sent(), std::string(" Press (Enter) to continue: ") + erase);
}

TEST_F(InputInADoorTest, PressEnterErasesWithAnsiWhenTheCallerHasIt) {
  Open(true, "GR");
  Type("\r");
  door_->input().press_enter();
  std::string erase;
  // The same 29 steps, with the cursor sequence for two columns left in place of two backspaces.
  for (int i = 0; i < 29; ++i) erase += " \x1b[2D";
  EXPECT_EQ(Sent(), std::string(" Press (Enter) to continue: ") + erase);
}

TEST_F(InputInADoorTest, ReadLineEditsAndUpperCases) {
  Open(true, "NG");
  // The literal is split because a hex escape takes in every hex digit after it, and the d would
  // join \x7f. The buffer goes ab, a, ac, a, ad, adx: both 0x08 and 0x7F delete, and 0x01 is
  // dropped as a control character.
  Type(
      "ab\bc\x7f"
      "d\x01x\r");
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "ADX");
  EXPECT_EQ(Sent(), "ab\b \bc\b \bdx");
}

TEST_F(InputInADoorTest, BackspaceOnAnEmptyLineSendsNothing) {
  Open();
  Type("\b\b\r");
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "");
  // Input rubs out only what is in its buffer, so backspaces here cannot eat into a prompt shown
  // before the answer.
  EXPECT_EQ(Sent(), "");
}

TEST_F(InputInADoorTest, TheHundredAndTwentyEighthCharacterIsRefusedWithABell) {
  Open();
  Type(std::string(128, 'a') + "\r");
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, std::string(127, 'A'));
  std::string sent = Sent();
  // With 127 characters held, one more would pass the limit, so the last a is answered by the bell
  // and is neither stored nor echoed.
  EXPECT_EQ(sent, std::string(127, 'a') + "\a");
}

TEST_F(InputInADoorTest, OneEnterIsOneEnterWhateverTheTerminalSendsAfterCr) {
  Open();
  // A leftover LF would be dropped by input_line as a control character, but a NUL reaching
  // poll_line would make the t of "three" a scan code and end that line empty. The NUL after CR
  // therefore has to be gone before poll_line reads.
  const char keys[] = "one\r\ntwo\r\0three\r";
  // The explicit length keeps the NUL inside the text and leaves out the one that ends the
  // literal.
  Type(std::string(keys, sizeof keys - 1));
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "ONE");
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "TWO");
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "THREE");
}

TEST_F(InputInADoorTest, ACallersNulAnnouncesAScanCodeAndActsAsEnter) {
  Open();
  // The length is given because the text would otherwise end at its NUL. That NUL makes poll_line
  // hold the next byte, 0x48, as the extended key and return 13 in its place.
  Type(std::string("ab\0\x48", 4));
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "AB");
  EXPECT_TRUE(door_->input().extended_key_pending());
  EXPECT_EQ(door_->input().extended_key(), 0x48);
}

TEST_F(InputInADoorTest, StackedAnswersComeOutOneByOne) {
  Open();
  Type("abc;def 12\r");
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "ABC;DEF 12");
  std::vector<std::string> tokens;
  while (door_->input().next_token()) tokens.push_back(door_->input().token_buffer);
  EXPECT_EQ(tokens, (std::vector<std::string>{"ABC", "DEF", "12"}));
  // Once the tokens run out, next_token stays false until another line is read.
  EXPECT_FALSE(door_->input().next_token());
}

TEST_F(InputInADoorTest, MorePromptAnswers) {
  Open();
  // "ns" also begins with N, so more_prompt has to test for it before the N that stops. Other
  // answers, such as y or x, continue.
  struct Case {
    const char* answer;
    MoreAnswer result;
  } cases[] = {{"ns\r", MoreAnswer::kNonstop}, {"\r", MoreAnswer::kContinue},
               {"n\r", MoreAnswer::kStop},     {"no\r", MoreAnswer::kStop},
               {"y\r", MoreAnswer::kContinue}, {"x\r", MoreAnswer::kContinue}};
  for (const auto& c : cases) {
    Type(c.answer);
    EXPECT_EQ(door_->input().more_prompt(), c.result) << c.answer;
  }
}

TEST_F(InputInADoorTest, LocalKeysComeBeforeTheLine) {
  Open();
  Type("line\r");
  keyboard_->push_keys("local\r");
  // Both sources hold a full line here. Each look tries the keyboard first, so the caller's bytes
  // wait until the local Enter has been read.
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "LOCAL");
  door_->input().read_line();
  EXPECT_EQ(door_->input().command_buffer, "LINE");
}

class ShowFileTest : public OpenDoorTest {
 protected:
  std::string Numbered(int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "line " + std::to_string(i) + "\r\n";
    return text;
  }
};

TEST_F(ShowFileTest, SendsTheFileWithTabsAsBlanksUpToCtrlZ) {
  Open(true, "NG");
  // Split again for the hex escape: the a of "after" would join \x1a.
  testing_support::write_file(dir_.file("a.asc"),
                              "one\ttwo\r\n\x1b[1mbold\x1a"
                              "after");
  EXPECT_EQ(door_->input().show_file(dir_.file("a.asc")), 0);
  // The first CR LF is show_file's own. The tab becomes a single blank, not a move to a tab stop,
  // and the escape sequence passes unchanged.
  EXPECT_EQ(Sent(), "\r\none two\r\n\x1b[1mbold");
}

TEST_F(ShowFileTest, AMissingFileIsReportedToTheCaller) {
  Open(true, "NG");
  EXPECT_EQ(door_->input().show_file(dir_.file("none.asc")), 1);
  EXPECT_EQ(Sent(), "\r\nERROR: Unable to open file!\a\r\n");
}

TEST_F(ShowFileTest, PausesWhenAPageIsFull) {
  Open(true, "NG", "60", "10");
  testing_support::write_file(dir_.file("long.asc"), Numbered(25));
  Type("\r\r");
  door_->input().show_file(dir_.file("long.asc"));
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
  door_->input().show_file(dir_.file("long.asc"));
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
  door_->input().show_file(dir_.file("long.asc"));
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
    // Every line stays 80 bytes whatever its number: for 7 it is one digit, a tab and the last 78
    // bytes of the pattern. As 65536 is no multiple of 80, lines straddle the reads.
    numbered += n + "\t" + line.substr(n.size() + 1);
  }
  std::string expected = numbered;
  std::replace(expected.begin(), expected.end(), '\t', ' ');
  struct Case {
    const char* name;
    bool screen_on;
    size_t line_takes;  // bytes a write
    // The 300000 bytes take five reads of 64 KiB, so five large sends with the screen off. At 16
    // KiB a write they need at least 19, and with the screen on, pieces of 2000 bytes come to 151.
    // The limits leave some room above these.
    int most_writes;
  } cases[] = {{"screen off", false, SIZE_MAX, 12},
               {"screen off, the line takes 16 KiB a write", false, 16384, 60},
               {"screen on", true, SIZE_MAX, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_mark_ = 0;
    Open(true, "NG", "60", "0");
    port_->take_per_write(c.line_takes);
    door_->state().screen_on = c.screen_on;
    screen_->plain_text.clear();
    screen_->console_bytes.clear();
    testing_support::write_file(dir_.file("big.asc"), numbered + "\x1a" + "never sent");
    Sent();
    const int writes_before = port_->writes();
    EXPECT_EQ(door_->input().show_file(dir_.file("big.asc")), 0);
    const std::string sent = Sent();
    EXPECT_TRUE(sent == "\r\n" + expected)
        << sent.size() << " bytes sent, the first difference at "
        << std::mismatch(sent.begin(), sent.end(), ("\r\n" + expected).begin()).first -
               sent.begin();
    EXPECT_LE(port_->writes() - writes_before, c.most_writes);
    const std::string& local = screen_->console_bytes;
    // One check for both ways: the whole text is on the console when the screen is on and absent
    // when it is off.
    EXPECT_EQ(local.find(expected) != std::string::npos, c.screen_on) << local.size();
  }
}

TEST_F(ShowFileTest, APageThatSpansTwoReadsPausesAfterItsLastLine) {
  // Pages of 100 lines of 80 bytes: the ninth ends past the first 64 KiB read.
  std::string text;
  for (int i = 1; i <= 1500; ++i) {
    std::string n = "line " + std::to_string(i);
    // Padded to 78 characters, a line is 80 bytes with its CR LF and stays under the 81 columns at
    // which show_file counts another line.
    text += n + std::string(78 - n.size(), '.') + "\r\n";
  }
  Open(true, "NG", "60", "100");
  testing_support::write_file(dir_.file("long.asc"), text);
  Type("\r\r\r\r\r\r\r\rn\r");
  door_->input().show_file(dir_.file("long.asc"));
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
  // No key is queued, so a pause here would find no answer.
  door_->input().show_file(dir_.file("long.asc"));
  std::string sent = Sent();
  EXPECT_EQ(sent.find("More: "), std::string::npos);
  EXPECT_NE(sent.find("line 100\r\n"), std::string::npos);
}

}  // namespace
}  // namespace doorkit
