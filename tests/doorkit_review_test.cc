// The door kit end to end, byte for byte: testdoor on a pipe pair as the caller's
// line, under libfaketime for the clock, with drop files built here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/caller.h"
#include "testing/pcboard_record.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::LineKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace lay = doorkit::pcboard_sys::long_layout;

// A long-layout PCBOARD.SYS of a remote caller on COM1 with ANSI colour.
testing_support::PcboardRecord RemoteCaller() {
  testing_support::PcboardRecord record;
  record.put(lay::kGraphics, "Y")
      .put(lay::kBaudText, "38400")
      .put(lay::kFirstName, "JOHN")
      .put(lay::kFullName, "JOHN SMITH");
  record.put(lay::kLayoutMark, ":").put(lay::kComPort, "1");
  return record;
}

int I16At(const std::string& bytes, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                              (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

std::unique_ptr<Caller> RunTestdoor(const TempDir& dir, const std::string& drop,
                                    const std::string& at) {
  CallerOptions options;
  options.argv = {TESTDOOR_BIN, dir.file(drop)};
  options.cwd = dir.path();
  options.faketime = at;
  options.line = LineKind::kPipe;
  return std::make_unique<Caller>(options);
}

// An event due before the caller's time runs out: the warning comes in bright red
// after a line end, and the door's own text follows in that colour (nothing sets
// the colour back in between); the minutes left and the credits go back to the
// file at the end.
TEST(DoorKitReviewTest, EventWarningLeavesItsColourOnAndTheRecordGoesBack) {
  TempDir dir;
  testing_support::PcboardRecord record = RemoteCaller();
  record.put_i16(lay::kCredits, 5)
      .put_i16(lay::kTimeLeft, 60)
      .put(lay::kEventTime, "14:00")
      .put_i16(lay::kEventActive, 1)
      .put_i16(lay::kEventSlide, 0);
  write_file(dir.file("PCBOARD.SYS"), record.bytes());
  auto door = RunTestdoor(dir, "PCBOARD.SYS", "2024-01-01 13:30:00");
  ASSERT_TRUE(door->expect("Say: ")) << door->received();
  EXPECT_EQ(door->received(),
            "\r\n\x1b[1;31mWarning, Time adjusted due to upcoming event!\r\n"
            "Hello JOHN SMITH\r\nSay: ");
  door->type("\r");
  ASSERT_TRUE(door->expect("Returning to system, Please wait...      \r\n"));
  EXPECT_EQ(door->wait_exit(), 0);
  std::string after = read_file(dir.file("PCBOARD.SYS"));
  ASSERT_EQ(after.size(), testing_support::PcboardRecord::kSize);
  EXPECT_EQ(I16At(after, lay::kCredits), 5);
  EXPECT_EQ(I16At(after, lay::kTimeLeft), 30);
}

}  // namespace
