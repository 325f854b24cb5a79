#include "doorkit/local_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_screen.h"

namespace doorkit {
namespace {

constexpr int kRows = 25;
constexpr int kColumns = 80;

// The locale variables a screen or keyboard looks at, set for one test and put
// back after it.
class LocaleForTest {
 public:
  explicit LocaleForTest(const char* lang) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("LANG", lang, 1);
  }
  ~LocaleForTest() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"LANG", "LC_ALL", "LC_CTYPE"};
  std::vector<std::optional<std::string>> saved_;
};

// A pty of 80x25 whose slave side is the door's terminal; what the door writes
// there is fed from the master side into a libvterm screen, and keys typed into
// the master arrive at the slave.
class PtyTerminal {
 public:
  PtyTerminal() {
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kColumns;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "no pty";
    vt_ = vterm_new(kRows, kColumns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~PtyTerminal() {
    vterm_free(vt_);
    ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  int slave() const { return slave_; }
  int master() const { return master_; }

  // Takes in everything written to the slave so far and returns those bytes.
  std::string sync() {
    static constexpr std::string_view kMark = "\x1b]7734;sync\a";
    EXPECT_EQ(::write(slave_, kMark.data(), kMark.size()), ssize_t(kMark.size()));
    std::string got;
    while (got.size() < kMark.size() ||
           std::string_view(got).substr(got.size() - kMark.size()) != kMark) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) {
        ADD_FAILURE() << "the terminal's output never arrived";
        break;
      }
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    vterm_input_write(vt_, got.data(), got.size());
    got.resize(got.size() >= kMark.size() ? got.size() - kMark.size() : 0);
    return got;
  }

  // The text of a row (0-based), trailing blanks cut off; non-ASCII shows as '#'.
  std::string row(int r) const {
    std::string text;
    for (int c = 0; c < kColumns; ++c) {
      uint32_t ch = cell(r, c).chars[0];
      text += ch == 0 ? ' ' : ch < 128 ? char(ch) : '#';
    }
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  VTermScreenCell cell(int r, int c) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
    return cell;
  }
  VTermPos cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  bool shows_anywhere(const std::string& text) const {
    for (int r = 0; r < kRows; ++r) {
      if (row(r).find(text) != std::string::npos) return true;
    }
    return false;
  }

  void type(std::string_view bytes) {
    EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  termios slave_modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

std::string numbered_line(int i) {
  return "line " + std::to_string(i);
}

enum class Path { kPlain, kConsole };

void write_path(LocalScreen& screen, Path path, std::string_view text) {
  if (path == Path::kPlain) {
    screen.write_plain(text, 0x07);
  } else {
    screen.write_console(text);
  }
}

class TerminalScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { screen = make_terminal_screen(term.slave()); }
  void write_lines(int count, Path path = Path::kPlain) {
    for (int i = 0; i < count; ++i) write_path(*screen, path, numbered_line(i) + "\r\n");
    screen->flush();
  }
  std::string shown() {
    screen->flush();
    return term.sync();
  }

  LocaleForTest locale{"C.UTF-8"};
  PtyTerminal term;
  std::unique_ptr<LocalScreen> screen;
};

TEST_F(TerminalScreenTest, IsATerminal) {
  EXPECT_TRUE(screen->is_terminal());
}

TEST_F(TerminalScreenTest, PlainPathShowsTextInPcColours) {
  struct Case {
    uint8_t attribute;
    int foreground, background;  // ANSI colour indexes
  } cases[] = {
      {0x07, 7, 0},  {0x01, 4, 0}, {0x06, 3, 0}, {0x1E, 11, 4},
      {0x4F, 15, 1}, {0x0C, 9, 0}, {0x30, 0, 6}, {0x72, 2, 7},
  };
  for (const Case& c : cases) screen->write_plain("x", c.attribute);
  shown();
  for (int i = 0; i < int(std::size(cases)); ++i) {
    SCOPED_TRACE(testing::Message() << "attribute " << int(cases[i].attribute));
    VTermScreenCell cell = term.cell(0, i);
    EXPECT_EQ(cell.chars[0], uint32_t('x'));
    ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.fg));
    ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg));
    EXPECT_EQ(cell.fg.indexed.idx, cases[i].foreground);
    EXPECT_EQ(cell.bg.indexed.idx, cases[i].background);
  }
}

TEST_F(TerminalScreenTest, PlainPathSendsColourOnlyWhenTheAttributeChanges) {
  screen->write_plain("ab", 0x07);
  screen->write_plain("cd", 0x07);
  screen->write_plain("ef", 0x1E);
  screen->write_plain("gh", 0x1E);
  EXPECT_EQ(shown(), "\x1b[0;37;40mabcd\x1b[0;93;44mefgh");
}

TEST_F(TerminalScreenTest, PlainPathKeepsTeletypeControlsAndDropsOthers) {
  screen->write_plain(
      "ab\x1b[2J\x01\x7f"
      "c\bd\r\n",
      0x07);
  // The pty itself turns the line feed into CR LF.
  EXPECT_EQ(shown(), "\x1b[0;37;40mab[2Jc\bd\r\r\n");
  EXPECT_EQ(term.row(0), "ab[2Jd");
}

class StatusScrollTest : public TerminalScreenTest, public ::testing::WithParamInterface<Path> {};

TEST_P(StatusScrollTest, StatusRowsStayAtTheBottomWhileTextScrollsAbove) {
  screen->show_status("Row one", "Row two");
  write_lines(60, GetParam());
  shown();
  EXPECT_EQ(term.row(23), "Row one");
  EXPECT_EQ(term.row(24), "Row two");
  EXPECT_EQ(term.row(0), numbered_line(38));
  EXPECT_EQ(term.row(21), numbered_line(59));
  EXPECT_EQ(term.row(22), "");
  EXPECT_EQ(term.cursor().row, 22);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, StatusScrollTest,
                         ::testing::Values(Path::kPlain, Path::kConsole));

TEST_F(TerminalScreenTest, StatusRowsAreReverseVideoAndCutToTheWidth) {
  const std::string long_row(100, 'S');
  screen->write_plain("hello", 0x07);
  screen->show_status(long_row, "two");
  shown();
  EXPECT_EQ(term.row(23), std::string(kColumns, 'S'));
  EXPECT_EQ(term.row(24), "two");
  VTermScreenCell cell = term.cell(24, 50);
  EXPECT_EQ(cell.bg.indexed.idx, 7);
  EXPECT_EQ(cell.fg.indexed.idx, 0);
  EXPECT_EQ(term.cursor().row, 0) << "the cursor is put back where the text was";
  EXPECT_EQ(term.cursor().col, 5);
  screen->write_plain("!", 0x07);
  shown();
  EXPECT_EQ(term.row(0), "hello!");
  EXPECT_EQ(term.cell(0, 5).bg.indexed.idx, 0) << "text keeps its own colours";
}

TEST_F(TerminalScreenTest, ShowingStatusWithTheCursorOnTheLastRowLiftsTheTextAboveIt) {
  for (int i = 0; i < kRows; ++i) {
    screen->write_plain(numbered_line(i) + (i + 1 < kRows ? "\r\n" : ""), 0x07);
  }
  screen->show_status("Row one", "Row two");
  screen->write_plain("X", 0x07);
  shown();
  EXPECT_EQ(term.row(22), numbered_line(24) + "X");
  EXPECT_EQ(term.row(21), numbered_line(23));
  EXPECT_EQ(term.row(23), "Row one");
  EXPECT_EQ(term.row(24), "Row two");
}

TEST_F(TerminalScreenTest, ConsoleCursorMovesBelowTheWindowLandOnItsBottomRow) {
  screen->show_status("Row one", "Row two");
  screen->write_console("top\x1b[25;1HXYZ\x1b[24;5HW");
  shown();
  EXPECT_EQ(term.row(23), "Row one");
  EXPECT_EQ(term.row(24), "Row two");
  // The first move scrolls the window one line; the second, to another row below
  // it, scrolls it again.
  EXPECT_EQ(term.row(22), "    W");
  EXPECT_EQ(term.row(21), "XYZ");
}

TEST_F(TerminalScreenTest, ConsoleClearScreenKeepsTheStatusRows) {
  screen->show_status("Row one", "Row two");
  write_lines(5, Path::kConsole);
  screen->write_console("\x1b[2J\x1b[Hafter");
  shown();
  EXPECT_EQ(term.row(0), "after");
  EXPECT_EQ(term.row(1), "");
  EXPECT_EQ(term.row(23), "Row one");
  EXPECT_EQ(term.row(24), "Row two");
}

TEST_F(TerminalScreenTest, EscapeSequenceSplitAcrossConsoleWritesTakesEffect) {
  screen->show_status("Row one", "Row two");
  screen->write_console("\x1b[2");
  screen->write_console("5;3");
  screen->write_console("HA");
  shown();
  EXPECT_EQ(term.row(22), "  A");
  EXPECT_EQ(term.row(24), "Row two");
}

TEST_F(TerminalScreenTest, ClearBlanksTheScreenAndKeepsTheStatusRows) {
  screen->show_status("Row one", "Row two");
  write_lines(30);
  screen->clear();
  shown();
  for (int r = 0; r < 23; ++r) EXPECT_EQ(term.row(r), "") << "row " << r;
  EXPECT_EQ(term.row(23), "Row one");
  EXPECT_EQ(term.row(24), "Row two");
  EXPECT_EQ(term.cursor().row, 0);
  EXPECT_EQ(term.cursor().col, 0);
}

enum class Ending { kRestore, kHideStatus, kSuspend, kEmergency };

class StatusEndingTest : public TerminalScreenTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(StatusEndingTest, AfterTheStatusEndsTheWholeScreenScrolls) {
  screen->show_status("Row one", "Row two");
  shown();
  switch (GetParam()) {
    case Ending::kRestore:
      screen->restore();
      break;
    case Ending::kHideStatus:
      screen->hide_status();
      break;
    case Ending::kSuspend:
      screen->suspend();
      break;
    case Ending::kEmergency:
      emergency_restore_terminal();
      break;
  }
  screen->flush();
  // After a suspend the shell writes, not the door.
  for (int i = 0; i < 30; ++i) {
    const std::string line = numbered_line(i) + "\r\n";
    EXPECT_EQ(::write(term.slave(), line.data(), line.size()), ssize_t(line.size()));
  }
  shown();
  EXPECT_EQ(term.row(23), numbered_line(29));
  EXPECT_EQ(term.row(24), "");
  EXPECT_FALSE(term.shows_anywhere("Row one"));
}

INSTANTIATE_TEST_SUITE_P(EveryWay, StatusEndingTest,
                         ::testing::Values(Ending::kRestore, Ending::kHideStatus, Ending::kSuspend,
                                           Ending::kEmergency));

TEST_F(TerminalScreenTest, ResumeSetsTheStatusRowsUpAgain) {
  screen->show_status("Row one", "Row two");
  screen->suspend();
  screen->resume();
  write_lines(40);
  shown();
  EXPECT_EQ(term.row(23), "Row one");
  EXPECT_EQ(term.row(24), "Row two");
  EXPECT_EQ(term.row(21), numbered_line(39));
}

TEST_F(TerminalScreenTest, RestoreResetsColoursAndShowsTheCursorOnce) {
  screen->write_console("\x1b[?25l");
  screen->write_plain("x", 0x1E);
  shown();
  screen->restore();
  const std::string first = shown();
  EXPECT_NE(first.find("\x1b[r"), std::string::npos);
  EXPECT_NE(first.find("\x1b[0m"), std::string::npos);
  EXPECT_NE(first.find("\x1b[?25h"), std::string::npos);
  screen->restore();
  EXPECT_EQ(shown(), "") << "a second restore has nothing left to do";
  screen->write_plain("y", 0x07);
  shown();
  VTermScreenCell cell = term.cell(0, 1);
  EXPECT_EQ(cell.fg.indexed.idx, 7) << "text after a restore gets its colour again";
}

TEST_F(TerminalScreenTest, BeepRingsTheTerminalBell) {
  screen->beep();
  EXPECT_EQ(term.sync(), "\a") << "without waiting for a flush";
}

class Cp437Test : public TerminalScreenTest, public ::testing::WithParamInterface<Path> {};

TEST_P(Cp437Test, Cp437BytesShowAsTheirUnicodeCharacters) {
  write_path(*screen, GetParam(), "\xC4\xB3\xDB\x82");
  shown();
  EXPECT_EQ(term.cell(0, 0).chars[0], 0x2500u);
  EXPECT_EQ(term.cell(0, 1).chars[0], 0x2502u);
  EXPECT_EQ(term.cell(0, 2).chars[0], 0x2588u);
  EXPECT_EQ(term.cell(0, 3).chars[0], 0x00E9u);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Cp437Test, ::testing::Values(Path::kPlain, Path::kConsole));

TEST_F(TerminalScreenTest, Cp437ConversionLeavesEscapeSequencesWhole) {
  screen->write_console("\x1b[1;31m\xC4\x1b[0m\xDB");
  shown();
  VTermScreenCell first = term.cell(0, 0);
  EXPECT_EQ(first.chars[0], 0x2500u);
  EXPECT_TRUE(first.attrs.bold);
  EXPECT_EQ(first.fg.indexed.idx, 1);
  VTermScreenCell second = term.cell(0, 1);
  EXPECT_EQ(second.chars[0], 0x2588u);
  EXPECT_FALSE(second.attrs.bold);
}

TEST(TerminalScreenNotUtf8Test, SendsNoByteAbove127ToATerminalThatIsNotUtf8) {
  LocaleForTest locale("C");
  PtyTerminal term;
  auto screen = make_terminal_screen(term.slave());
  std::string all_high;
  for (int b = 128; b < 256; ++b) all_high += char(b);
  screen->write_plain(all_high, 0x07);
  screen->write_console(all_high);
  screen->show_status(all_high, all_high);
  screen->flush();
  const std::string bytes = term.sync();
  for (char c : bytes) ASSERT_LT(static_cast<unsigned char>(c), 128);
  EXPECT_EQ(term.row(0).size(), size_t(kColumns)) << "one character for each byte";
}

TEST(PipeScreenTest, NonTerminalGetsTheBytesExactly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    auto screen = make_terminal_screen(fds[1]);
    EXPECT_FALSE(screen->is_terminal());
    EXPECT_TRUE(screen->shows_anything()) << "a pipe's reader may be slow";
    screen->write_plain("a\xC4\x01\x1b\r\n", 0x1E);
    screen->write_console("\x1b[2J\xB3");
    screen->show_status("status", "rows");
    screen->clear();
    screen->beep();
    screen->hide_status();
    screen->write_plain(std::string("\0z", 2), 0x07);
    screen->flush();
    screen->restore();
  }
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
  ::close(fds[0]);
  EXPECT_EQ(got, std::string("a\xC4\x01\x1b\r\n\x1b[2J\xB3\0z", 13));
}

TEST(NullScreenTest, IsNoTerminalAndTakesEverything) {
  auto screen = make_null_screen();
  EXPECT_FALSE(screen->is_terminal());
  EXPECT_FALSE(screen->shows_anything()) << "a display waits for nobody";
  screen->write_plain("text", 7);
  screen->show_status("a", "b");
  screen->restore();
  screen->restore();
}

// A keyboard on the pty's slave with a clock that moves only when the test says.
class TerminalKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard = make_terminal_keyboard(term.slave(), clock);
  }
  // The next key word, waiting for the bytes to cross the pty; 0 when none came.
  int next_key() {
    for (int tries = 0; tries < 20; ++tries) {
      if (int key = keyboard->read_key(); key != 0) return key;
      pollfd p{keyboard->poll_fd(), POLLIN, 0};
      ::poll(&p, 1, 250);
    }
    return 0;
  }
  // Waits until typed bytes can be read, without reading them.
  void wait_readable() {
    pollfd p{keyboard->poll_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }

  LocaleForTest locale{"C.UTF-8"};
  PtyTerminal term;
  testing_support::ManualClock clock{1000};
  std::unique_ptr<Keyboard> keyboard;
};

TEST_F(TerminalKeyboardTest, TerminalSequencesBecomePcKeyWords) {
  struct Case {
    const char* bytes;
    int key;
  } cases[] = {
      {"\x1bOP", kKeyF1},
      {"\x1bOQ", kKeyF2},
      {"\x1bOR", kKeyF3},
      {"\x1bOS", kKeyF4},
      {"\x1b[11~", kKeyF1},
      {"\x1b[12~", kKeyF2},
      {"\x1b[13~", kKeyF3},
      {"\x1b[14~", kKeyF4},
      {"\x1b[15~", kKeyF5},
      {"\x1b[17~", kKeyF6},
      {"\x1b[18~", kKeyF7},
      {"\x1b[19~", kKeyF8},
      {"\x1b[20~", kKeyF9},
      {"\x1b[21~", kKeyF10},
      {"\x1b[20;2~", kKeyF9},
      {"\x1b[[A", kKeyF1},
      {"\x1b[[B", kKeyF2},
      {"\x1b[[C", kKeyF3},
      {"\x1b[[D", kKeyF4},
      {"\x1b[[E", kKeyF5},
      {"\x1b[A", kKeyUp},
      {"\x1b[B", kKeyDown},
      {"\x1b[C", kKeyRight},
      {"\x1b[D", kKeyLeft},
      {"\x1bOA", kKeyUp},
      {"\x1b[1;5D", kKeyLeft},
      {"\x1b[H", kKeyHome},
      {"\x1b[4~", kKeyEnd},
      {"\x1b[5~", kKeyPageUp},
      {"\x1b[6~", kKeyPageDown},
      {"\x1b[2~", kKeyInsert},
      {"\x1b[3~", kKeyDelete},
      {"\x1bh", kKeyAltH},
      {"\x1bH", kKeyAltH},
      {"\x1bx", kKeyAltX},
      {"\x1bn", kKeyAltN},
      {"\x1b"
       "a",
       0x1E00},
      {"\x1bz", 0x2C00},
      {"\x1b"
       "1",
       0x7800},
      {"\r", 13},
      {"\n", 10},
      {"\x7f", 127},
      {"\b", 8},
      {"a", 'a'},
      {"\x13", 0x13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    term.type(c.bytes);
    EXPECT_EQ(next_key(), c.key);
    EXPECT_EQ(keyboard->read_key(), 0) << "nothing left over";
  }
}

TEST_F(TerminalKeyboardTest, KeysTypedTogetherComeOneByOne) {
  term.type("\x1bOPa\x1b[Ab\x1bx\r");
  for (int want : {kKeyF1, int('a'), kKeyUp, int('b'), kKeyAltX, 13}) EXPECT_EQ(next_key(), want);
}

TEST_F(TerminalKeyboardTest, LoneEscIsTheEscKeyOnceItsDelayHasPassed) {
  term.type("\x1b");
  wait_readable();
  EXPECT_EQ(keyboard->read_key(), 0);
  clock.now += 49;
  EXPECT_EQ(keyboard->read_key(), 0);
  clock.now += 1;
  EXPECT_EQ(keyboard->read_key(), 27);
  EXPECT_EQ(keyboard->read_key(), 0);
}

TEST_F(TerminalKeyboardTest, EscFollowedInTimeByALetterIsAlt) {
  term.type("\x1b");
  wait_readable();
  EXPECT_EQ(keyboard->read_key(), 0);
  clock.now += 20;
  term.type("x");
  EXPECT_EQ(next_key(), kKeyAltX);
}

TEST_F(TerminalKeyboardTest, SequenceCutShortIsEscThenItsBytes) {
  struct Case {
    const char* bytes;
    std::vector<int> keys;
  } cases[] = {
      {"\x1b[", {27, '['}},
      {"\x1b[1", {27, '[', '1'}},
      {"\x1bO", {0x1800}},  // Esc O alone is Alt-O
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    term.type(c.bytes);
    wait_readable();
    EXPECT_EQ(keyboard->read_key(), 0);
    clock.now += 50;
    for (int want : c.keys) EXPECT_EQ(next_key(), want);
    EXPECT_EQ(keyboard->read_key(), 0);
  }
}

TEST_F(TerminalKeyboardTest, EscBeforeAnotherEscIsAKeyAtOnce) {
  term.type("\x1b\x1b");
  EXPECT_EQ(next_key(), 27);
  EXPECT_EQ(keyboard->read_key(), 0) << "the second may yet start a sequence";
  clock.now += 50;
  EXPECT_EQ(keyboard->read_key(), 27);
}

TEST_F(TerminalKeyboardTest, SequenceWithoutAPcKeyIsDropped) {
  term.type("\x1b[99~\x1b[200~\x1bOj\x1b[[Zz");
  EXPECT_EQ(next_key(), 'z');
}

TEST_F(TerminalKeyboardTest, Utf8CharactersBecomeCp437) {
  term.type(
      "\xC3\xA9\xE2\x94\x80\xE2\x82\xAC"
      "a");
  EXPECT_EQ(next_key(), 0x82);
  EXPECT_EQ(next_key(), 0xC4);
  EXPECT_EQ(next_key(), 'a') << "the euro sign has no CP437 byte";
}

TEST_F(TerminalKeyboardTest, RawModeKeepsSignalsAndRestoreGivesTheModesBack) {
  const termios raw = term.slave_modes();
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_TRUE(raw.c_lflag & ISIG) << "a local Ctrl-C still raises SIGINT";
  EXPECT_FALSE(raw.c_iflag & IXON);
  EXPECT_FALSE(raw.c_iflag & ICRNL);
  EXPECT_TRUE(raw.c_oflag & OPOST) << "the screen's output modes are left alone";
  keyboard->restore();
  const termios after = term.slave_modes();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_TRUE(after.c_iflag & ICRNL);
  keyboard->restore();
  EXPECT_TRUE(term.slave_modes().c_lflag & ICANON);
}

TEST_F(TerminalKeyboardTest, SuspendHandsCookedModesToTheShellAndResumeTakesThemBack) {
  keyboard->suspend();
  EXPECT_TRUE(term.slave_modes().c_lflag & ICANON);
  keyboard->resume();
  EXPECT_FALSE(term.slave_modes().c_lflag & ICANON);
  term.type("k");
  EXPECT_EQ(next_key(), 'k');
}

TEST_F(TerminalKeyboardTest, EmergencyRestoreGivesTheModesBack) {
  emergency_restore_terminal();
  EXPECT_TRUE(term.slave_modes().c_lflag & ICANON);
  EXPECT_TRUE(term.slave_modes().c_lflag & ECHO);
}

TEST(PipeKeyboardTest, EveryByteIsAKeyUntilTheInputEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto keyboard = make_terminal_keyboard(fds[0]);
  EXPECT_EQ(keyboard->poll_fd(), fds[0]);
  EXPECT_EQ(keyboard->read_key(), 0) << "nothing typed yet is not the end";
  const std::string typed("a\x1b[A\r\n\xC4", 7);
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), ssize_t(typed.size()));
  ::close(fds[1]);
  for (int want : std::vector<int>{'a', 27, '[', 'A', 13, 10, 0xC4})
    EXPECT_EQ(keyboard->read_key(), want);
  EXPECT_EQ(keyboard->read_key(), kKeyEndOfInput);
  EXPECT_EQ(keyboard->read_key(), kKeyEndOfInput);
  ::close(fds[0]);
}

TEST(NullKeyboardTest, HasNoDescriptorAndNoKeys) {
  auto keyboard = make_null_keyboard();
  EXPECT_EQ(keyboard->poll_fd(), -1);
  EXPECT_EQ(keyboard->read_key(), 0);
}

TEST(AltKeyTest, LettersAndDigitsHaveTheirPcScanCodes) {
  struct Case {
    char c;
    int key;
  } cases[] = {{'h', kKeyAltH}, {'X', kKeyAltX}, {'n', kKeyAltN}, {'q', 0x1000},
               {'m', 0x3200},   {'0', 0x8100},   {'9', 0x8000},   {'-', 0}};
  for (const Case& c : cases) EXPECT_EQ(alt_key(c.c), c.key) << c.c;
}

bool poll_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(FakeKeyboardTest, DescriptorIsReadableWhileKeysWait) {
  testing_support::FakeKeyboard keyboard;
  EXPECT_FALSE(poll_readable(keyboard.poll_fd()));
  keyboard.push_keys("a\r");
  keyboard.push_key(kKeyF9);
  EXPECT_TRUE(poll_readable(keyboard.poll_fd()));
  EXPECT_EQ(keyboard.read_key(), 'a');
  EXPECT_EQ(keyboard.read_key(), 13);
  EXPECT_EQ(keyboard.read_key(), kKeyF9);
  EXPECT_FALSE(poll_readable(keyboard.poll_fd()));
  EXPECT_EQ(keyboard.read_key(), 0);
}

TEST(FakeKeyboardTest, EndedInputStaysReadableAndEnds) {
  testing_support::FakeKeyboard keyboard;
  keyboard.push_keys("y");
  keyboard.end_input();
  EXPECT_EQ(keyboard.read_key(), 'y');
  EXPECT_TRUE(poll_readable(keyboard.poll_fd()));
  EXPECT_EQ(keyboard.read_key(), kKeyEndOfInput);
  EXPECT_EQ(keyboard.read_key(), kKeyEndOfInput);
}

TEST(FakeScreenTest, RecordsPlainWritesWithTheirAttributes) {
  testing_support::FakeScreen screen;
  screen.write_plain("Hi ", 0x0E);
  screen.write_console("\x1b[2J");
  screen.write_plain("there", 0x07);
  screen.show_status("one", "two");
  using Write = testing_support::FakeScreen::PlainWrite;
  EXPECT_EQ(screen.plain_writes, (std::vector<Write>{{"Hi ", 0x0E}, {"there", 0x07}}));
  EXPECT_EQ(screen.plain_text, "Hi there");
  EXPECT_EQ(screen.shown, "Hi \x1b[2Jthere");
  EXPECT_TRUE(screen.status_visible);
  EXPECT_EQ(screen.status_shown.back().row_2, "two");
}

}  // namespace
}  // namespace doorkit
