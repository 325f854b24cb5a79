#include "doorkit/pcboard_sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "doorkit/drop_files.h"
#include "testing/pcboard_record.h"
#include "testing/temp_dir.h"

namespace doorkit {
namespace {

namespace lay = pcboard_sys::long_layout;
namespace sht = pcboard_sys::short_layout;
using testing_support::PcboardRecord;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

int I16At(const std::string& bytes, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                              (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

PcboardRecord LongCaller() {
  PcboardRecord record;
  record.put(lay::kFirstName, "JOHN").put(lay::kFullName, "JOHN SMITH");
  record.put(lay::kEventTime, "00:00").put_i16(lay::kCredits, 3);
  return record;
}

PcboardRecord ShortCaller() {
  PcboardRecord record;
  record.put(sht::kRate, "LOCA").put(sht::kFullName, "JANE DOE").put(sht::kFirstName, "JANE");
  record.put_i16(sht::kCredits, 3);
  return record;
}

class PcboardSysTest : public ::testing::Test {
 protected:
  void Open(const std::string& bytes) {
    path_ = dir_.file("PCBOARD.SYS");
    write_file(path_, bytes);
    s_.drop_format = DropFormat::kPcboard;
    ASSERT_EQ(open_pcboard_sys(path_, s_), kDoorOk);
    ASSERT_GE(s_.pcboard_fd, 0);
  }
  void TearDown() override {
    if (s_.pcboard_fd >= 0) ::close(s_.pcboard_fd);
  }

  TempDir dir_;
  std::string path_;
  DoorSession s_;
};

// The credits the door was given back at the start, plus those it earned, go to
// the layout's own offset; every other byte goes back as it was read.
TEST_F(PcboardSysTest, WriteBackStoresTheCreditsAtTheLayoutsOffsetAndNothingElse) {
  struct Case {
    const char* layout;
    PcboardRecord record;
    size_t credits_at;
    bool short_layout;
  } cases[] = {
      {"long", LongCaller(), lay::kCredits, false},
      {"short", ShortCaller(), sht::kCredits, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.layout);
    s_ = DoorSession{};
    Open(c.record.bytes());
    EXPECT_EQ(s_.short_pcboard, c.short_layout);
    s_.saved_credits = 3;
    s_.time_credits = 4;
    ASSERT_TRUE(write_back_pcboard_sys(s_).ok());
    EXPECT_EQ(s_.pcboard_fd, -1);
    EXPECT_EQ(s_.saved_credits, 7);
    EXPECT_EQ(s_.time_credits, 0);
    const std::string after = read_file(path_);
    std::string expected = c.record.put_i16(c.credits_at, 7).bytes();
    EXPECT_EQ(after, expected);
  }
}

TEST_F(PcboardSysTest, TimeLeftIsKeptInTheLongLayoutOnly) {
  Open(LongCaller().bytes());
  keep_pcboard_time_left(s_, 42);
  ASSERT_TRUE(write_back_pcboard_sys(s_).ok());
  EXPECT_EQ(I16At(read_file(path_), lay::kTimeLeft), 42);

  s_ = DoorSession{};
  const std::string before = ShortCaller().bytes();
  Open(before);
  keep_pcboard_time_left(s_, 42);
  s_.saved_credits = s_.time_credits;  // as door_open keeps them
  s_.time_credits = 0;
  ASSERT_TRUE(write_back_pcboard_sys(s_).ok());
  EXPECT_EQ(read_file(path_), before);
}

// A write that fails is told, naming the file; the file is closed all the same.
TEST_F(PcboardSysTest, FailedWriteBackIsReportedAndTheFileClosed) {
  Open(LongCaller().bytes());
  ::close(s_.pcboard_fd);
  s_.pcboard_fd = ::open(path_.c_str(), O_RDONLY);  // pwrite fails: EBADF
  ASSERT_GE(s_.pcboard_fd, 0);
  const int fd = s_.pcboard_fd;
  const tamb::FileStatus status = write_back_pcboard_sys(s_);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.action(), "write");
  EXPECT_EQ(status.path(), path_);
  EXPECT_EQ(status.error_number(), EBADF);
  EXPECT_EQ(s_.pcboard_fd, -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_EQ(read_file(path_), LongCaller().bytes());
}

TEST_F(PcboardSysTest, OtherDropFilesAndAClosedFileAreNotWritten) {
  DoorSession s;
  s.drop_format = DropFormat::kDoorSys;
  s.pcboard_fd = 12345;  // never used: not PCBOARD.SYS
  EXPECT_TRUE(write_back_pcboard_sys(s).ok());
  EXPECT_EQ(s.pcboard_fd, 12345);
  s.drop_format = DropFormat::kPcboard;
  s.pcboard_fd = -1;
  s.time_credits = 5;
  EXPECT_TRUE(write_back_pcboard_sys(s).ok());
  EXPECT_EQ(s.time_credits, 5);
}

}  // namespace
}  // namespace doorkit
