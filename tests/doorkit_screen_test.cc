// The door kit's local screen on a real terminal: testdoor as a local session in
// a tmux pane of 80 x 25, run from a shell in the pane. While the door runs, its
// two status rows stay at rows 24 and 25 and only the window above them scrolls;
// after it ends, by the caller's Enter or by a signal, the terminal is as it was:
// the whole screen scrolls again and the terminal modes are the shell's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::command_output;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::shell_quoted;
using testing_support::TempDir;
using testing_support::wait_for;
using testing_support::write_file;

constexpr int kRows = 25;

// A tmux server of our own with one 80 x 25 pane running a plain shell.
class Tmux {
 public:
  explicit Tmux(const std::string& cwd) {
    static int count = 0;
    socket_ = "velantrix-kit-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    std::string shell = "cd " + shell_quoted(cwd) + " && PS1='$ ' exec sh";
    run("-f /dev/null new-session -d -x 80 -y 25 " + shell_quoted(shell));
    run("set-option -g remain-on-exit on");
    socket_path_ = run("display -p '#{socket_path}'");
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
  }
  ~Tmux() {
    run("kill-server");
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string run(const std::string& arguments) const {
    return command_output("env -u TMUX tmux -L " + socket_ + " " + arguments);
  }
  // Types a line into the pane's shell.
  void type_line(const std::string& text) const {
    run("send-keys -l " + shell_quoted(text));
    run("send-keys Enter");
  }
  void press(const std::string& key) const { run("send-keys " + key); }
  // The visible pane, one entry per row, trailing blanks cut.
  std::vector<std::string> screen() const {
    std::string text = run("capture-pane -p");
    std::vector<std::string> rows;
    size_t start = 0;
    while (start < text.size() && rows.size() < kRows) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string row = text.substr(start, end - start);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
      start = end + 1;
    }
    rows.resize(kRows);
    return rows;
  }
  std::string screen_text() const {
    std::string all;
    for (const auto& row : screen()) all += row + "\n";
    return all;
  }
  // Last row of the scroll region, counted from 0.
  int scroll_region_lower() const {
    return std::atoi(run("display -p '#{scroll_region_lower}'").c_str());
  }

 private:
  std::string socket_;
  std::string socket_path_;
};

std::string DoorSysLocal() {
  // Page length 0: the file runs straight through, without More prompts.
  std::vector<std::string> lines = {
      "COM0:",    "38400",      "8",    "2",   "38400", "Y",      "N",   "Y",
      "Y",        "John Smith", "Town", "555", "555",   "secret", "50",  "10",
      "01-01-24", "3600",       "60",   "GR",  "0",     "N",      "1",   "1",
      "12-31-99", "1",          "X",    "0",   "0",     "0",      "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class ScreenTest : public ::testing::Test {
 protected:
  ScreenTest() : tmux_(dir_.path()) {
    write_file(dir_.file("DOOR.SYS"), DoorSysLocal());
    std::string file;
    for (int i = 1; i <= 60; ++i) {
      char line[40];
      std::snprintf(line, sizeof line, "File line %02d\r\n", i);
      file += line;
    }
    write_file(dir_.file("long.txt"), file);
  }

  // Runs testdoor from the pane's shell; the shell notes the terminal's modes
  // before and after, and the door's exit status.
  void StartDoor() {
    ASSERT_TRUE(wait_for([&] { return tmux_.screen_text().find('$') != std::string::npos; }))
        << tmux_.screen_text();
    // Written aside and moved, so the file appears only once it is whole.
    tmux_.type_line("stty -g > modes.tmp; mv modes.tmp modes.before; clear");
    ASSERT_TRUE(wait_for([&] { return file_exists(dir_.file("modes.before")); }));
    tmux_.type_line("sh -c 'echo $$ > door.pid; exec " + std::string(TESTDOOR_BIN) +
                    " DOOR.SYS show long.txt wait'; echo door-exit=$? > door.exit;"
                    " stty -g > modes.tmp; mv modes.tmp modes.after");
    ASSERT_TRUE(wait_for([&] { return tmux_.screen_text().find("Waiting:") != std::string::npos; }))
        << tmux_.screen_text();
    pid_ = std::atoi(read_file(dir_.file("door.pid")).c_str());
    ASSERT_GT(pid_, 0);
  }

  void ExpectStatusRowsBelowScrolledText() {
    std::vector<std::string> rows = tmux_.screen();
    std::string all = tmux_.screen_text();
    EXPECT_TRUE(StartsWith(rows[23], " John Smith")) << all;
    EXPECT_NE(rows[23].find("Node 2"), std::string::npos) << all;
    EXPECT_NE(rows[23].find("Local"), std::string::npos) << all;
    EXPECT_TRUE(StartsWith(rows[24], " Testdoor")) << all;
    // 60 lines and the prompt went through a window of 23 rows.
    EXPECT_EQ(all.find("File line 01"), std::string::npos) << all;
    EXPECT_EQ(rows[21], "File line 60") << all;
    EXPECT_EQ(rows[22], "Waiting:") << all;
    EXPECT_EQ(tmux_.scroll_region_lower(), 22) << "the window ends above the status rows";
  }

  // The door has gone and the pane's shell has the terminal back as it was.
  void ExpectTerminalRestored() {
    ASSERT_TRUE(wait_for([&] { return file_exists(dir_.file("modes.after")); }))
        << tmux_.screen_text();
    EXPECT_EQ(read_file(dir_.file("door.exit")), "door-exit=0\n");
    EXPECT_EQ(read_file(dir_.file("modes.after")), read_file(dir_.file("modes.before")))
        << "the keyboard's modes were not given back";
    EXPECT_EQ(tmux_.scroll_region_lower(), kRows - 1) << "the scroll region is still set";
    // Output from the shell now scrolls the whole screen, down to the last rows.
    tmux_.type_line("seq 101 140");
    ASSERT_TRUE(wait_for([&] { return tmux_.screen()[23] == "140"; })) << tmux_.screen_text();
    std::vector<std::string> rows = tmux_.screen();
    EXPECT_EQ(rows[22], "139");
    EXPECT_EQ(rows[24], "$");
    EXPECT_EQ(tmux_.screen_text().find("Testdoor"), std::string::npos) << tmux_.screen_text();
  }

  TempDir dir_;
  Tmux tmux_;
  pid_t pid_ = -1;
};

TEST_F(ScreenTest, StatusRowsStayAtTheBottomWhileTheFileScrollsAndTheTerminalComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartDoor());
  ExpectStatusRowsBelowScrolledText();
  tmux_.press("x");
  ASSERT_TRUE(wait_for([&] { return tmux_.screen_text().find("Say:") != std::string::npos; }))
      << tmux_.screen_text();
  EXPECT_TRUE(StartsWith(tmux_.screen()[23], " John Smith")) << tmux_.screen_text();
  tmux_.press("Enter");
  ASSERT_TRUE(wait_for([&] {
    return tmux_.screen_text().find("Returning to system, Please wait...") != std::string::npos;
  })) << tmux_.screen_text();
  ExpectTerminalRestored();
}

// A signal to the door at its prompt: the session ends in order, with the
// goodbye, and puts the terminal back.
class SignalScreenTest : public ScreenTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalScreenTest, SignalAtThePromptEndsTheSessionInOrderAndRestoresTheTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartDoor());
  ExpectStatusRowsBelowScrolledText();
  ASSERT_GT(pid_, 1);  // never a process group, never every process
  ASSERT_EQ(kill(pid_, GetParam()), 0);
  ASSERT_TRUE(wait_for([&] {
    return tmux_.screen_text().find("Returning to system, Please wait...") != std::string::npos;
  })) << tmux_.screen_text();
  ExpectTerminalRestored();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalScreenTest, ::testing::Values(SIGINT, SIGHUP, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case SIGINT:
                               return std::string("Sigint");
                             case SIGHUP:
                               return std::string("Sighup");
                             default:
                               return std::string("Sigterm");
                           }
                         });

// Ctrl-C typed on the local keyboard is Ctrl-Break: the same orderly end.
TEST_F(ScreenTest, CtrlCOnTheLocalKeyboardEndsTheSessionInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartDoor());
  tmux_.press("C-c");
  ASSERT_TRUE(wait_for([&] {
    return tmux_.screen_text().find("Returning to system, Please wait...") != std::string::npos;
  })) << tmux_.screen_text();
  ExpectTerminalRestored();
}

}  // namespace
