/*
 * Runs MessageOutput against a fake door that logs its calls in order, so that a test can compare
 * the exact sequence of texts, line ends, prompts and counter resets. The fixture points
 * files_path at a temporary directory, where a test may place a display file. The constructor's
 * last argument selects the booking door, the only mode in which the line count is acted on.
 */
#include "common/message_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Records the door kit calls as one line of events each.
class FakeDoorText : public DoorText {
 public:
  void put_text(std::string_view text) override { events.push_back("text:" + std::string(text)); }
  // Counts as the DoorText contract asks: put_line_text reads the counter right after this call,
  // and paging would never trigger if it stood still.
  void put_newline() override {
    events.push_back("newline");
    ++counter;
  }
  void press_enter() override { events.push_back("press_enter"); }
  // Reports success without opening the path, so a display file's content plays no part in these
  // tests.
  int show_file(const std::string& path) override {
    events.push_back("show_file:" + path);
    return 0;
  }
  int line_counter() const override { return counter; }
  void set_line_counter(int value) override {
    events.push_back("reset");
    counter = value;
  }

  std::vector<std::string> events;
  int counter = 0;
};

class MessageOutputTest : public ::testing::Test {
 protected:
  // The slash is needed because display_path joins path and name without adding a separator.
  MessageOutputTest() { set_text(config.files_path, dir.path() + "/"); }
  TempDir dir;
  ConfigRecord config;
  FakeDoorText door;
};

TEST_F(MessageOutputTest, PresentDisplayFileIsShownThenAnEmptyLineAndThePrompt) {
  write_file(dir.file("vewel.asc"), "\x1b[1mWelcome\r\n");
  MessageOutput out(door, config, false);
  EXPECT_EQ(out.show_display("vewel"), 1);
  EXPECT_EQ(door.events, (std::vector<std::string>{"show_file:" + dir.file("vewel.asc"),
                                                    "newline", "press_enter"}));
}

TEST_F(MessageOutputTest, MissingDisplayFileWritesNothing) {
  MessageOutput out(door, config, true);
  EXPECT_EQ(out.show_display("mobrain"), 0);
  EXPECT_TRUE(door.events.empty());
}

// The object keeps a reference to config, so files_path may change after construction and the next
// call sees it. An empty path leaves just the name and ".asc".
TEST_F(MessageOutputTest, DisplayPathIsFilesPathNameAndAsc) {
  MessageOutput out(door, config, false);
  EXPECT_EQ(out.display_path("othres"), dir.path() + "/othres.asc");
  set_text(config.files_path, "C:\\TAMB\\");
  EXPECT_EQ(out.display_path("velanin"), "C:\\TAMB\\velanin.asc");
  set_text(config.files_path, "");
  EXPECT_EQ(out.display_path("velanout"), "velanout.asc");
}

TEST_F(MessageOutputTest, PutLineFormatsAndEndsTheLine) {
  MessageOutput out(door, config, false);
  // The precision in %.2ld pads with zeros: 9 becomes 09 and 5 becomes 05.
  out.put_line("Reserved for %s at %.2ld:%.2ld", "John Smith", 9L, 5L);
  EXPECT_EQ(door.events,
            (std::vector<std::string>{"text:Reserved for John Smith at 09:05", "newline"}));
}

TEST_F(MessageOutputTest, LongLinesAreCutAt259Characters) {
  MessageOutput out(door, config, false);
  // Each route cuts in its own way: put_line through its 260-byte buffer, terminator included, and
  // put_line_text through substr.
  const std::string long_name(400, 'n');
  out.put_line("%s", long_name.c_str());
  out.put_line_text(long_name);
  // Each line logs a text and a newline, so the two texts sit at 0 and 2.
  ASSERT_EQ(door.events.size(), 4u);
  EXPECT_EQ(door.events[0], "text:" + std::string(259, 'n'));
  EXPECT_EQ(door.events[2], "text:" + std::string(259, 'n'));
}

TEST_F(MessageOutputTest, BookingDoorPausesAfterThe24thLineWhilePaging) {
  MessageOutput out(door, config, true);
  out.paging = Paging::kOn;
  // The door resets once the counter exceeds 23: after 23 lines it is exactly 23 and nothing
  // happens, and the next line makes it 24.
  for (int i = 0; i < 23; ++i) out.put_line("line %d", i);
  EXPECT_EQ(std::count(door.events.begin(), door.events.end(), "press_enter"), 0);
  out.put_line("line 24");
  ASSERT_GE(door.events.size(), 2u);
  EXPECT_EQ(door.events[door.events.size() - 2], "reset");
  EXPECT_EQ(door.events.back(), "press_enter");
  EXPECT_EQ(door.counter, 0);
  // Counting restarts from 0, so another 24 lines bring exactly one more prompt, this time through
  // put_line_text.
  for (int i = 0; i < 24; ++i) out.put_line_text("again");
  EXPECT_EQ(std::count(door.events.begin(), door.events.end(), "press_enter"), 2);
}

TEST_F(MessageOutputTest, BookingDoorResetsTheCountWithoutPromptWhenNotPaging) {
  // Paging is left at its default, kOff, which drops the prompt but not the reset.
  MessageOutput out(door, config, true);
  for (int i = 0; i < 24; ++i) out.put_line("line %d", i);
  EXPECT_EQ(door.events.back(), "reset");
  EXPECT_EQ(door.counter, 0);
  EXPECT_EQ(std::count(door.events.begin(), door.events.end(), "press_enter"), 0);
}

TEST_F(MessageOutputTest, LogonCheckNeverTouchesTheLineCount) {
  MessageOutput out(door, config, false);
  // Paging is on and 30 lines pass the limit of 23, yet put_line_text returns before looking at
  // either when the door is not the booking door.
  out.paging = Paging::kOn;
  for (int i = 0; i < 30; ++i) out.put_line("line %d", i);
  EXPECT_EQ(door.counter, 30);
  EXPECT_EQ(std::count(door.events.begin(), door.events.end(), "press_enter"), 0);
}

}  // namespace
}  // namespace tamb
