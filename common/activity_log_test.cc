#include "common/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/faulty_files.h"
#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

LocalTime at(int year, int month, int day, int hour, int minute, int second) {
  LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

// A clock that notes how deep the node lock is when the line's time is read.
class WatchingClock : public Clock {
 public:
  WatchingClock(LocalTime t, const NodeLock& lock) : t_(t), lock_(lock) {}
  LocalTime now() const override {
    depths.push_back(lock_.depth());
    return t_;
  }
  mutable std::vector<int> depths;

 private:
  LocalTime t_;
  const NodeLock& lock_;
};

class ActivityLogTest : public ::testing::Test {
 protected:
  ActivityLogTest()
      : lock(config),
        clock(at(1992, 3, 5, 14, 7, 9), lock),
        log(config, lock, clock, [this](const FileStatus& s) { failures.push_back(s.message()); }) {
    config.multinode = 'Y';
    set_text(config.files_path, dir.path() + "/");
    ::testing::internal::CaptureStdout();  // the lock file's creation notice
  }
  ~ActivityLogTest() override { ::testing::internal::GetCapturedStdout(); }

  TempDir dir;
  ConfigRecord config;
  NodeLock lock;
  WatchingClock clock;
  ActivityLog log;
  std::vector<std::string> failures;
};

TEST_F(ActivityLogTest, WritesDateTimeAndTextEndingInCrLf) {
  log.write_log("John Smith, reservation honored");
  EXPECT_EQ(read_file(dir.file("tamb.log")),
            "03/05/92 | 14:07:09 | John Smith, reservation honored\r\n");
  EXPECT_EQ(log.path(), dir.file("tamb.log"));
}

TEST_F(ActivityLogTest, AppendsToALogOfLfLinesWithoutTouchingThem) {
  const std::string older =
      "01/02/92 | 10:00:00 | Mary Jones, reservation honored\n"
      "01/02/92 | 10:01:00 | no line end at all";
  write_file(dir.file("tamb.log"), older);
  log.write_log("John Smith, reservation honored");
  EXPECT_EQ(read_file(dir.file("tamb.log")),
            older + "03/05/92 | 14:07:09 | John Smith, reservation honored\r\n");
}

TEST_F(ActivityLogTest, KeepsEachTextAsItStandsNeverAsAFormat) {
  const std::vector<std::string> texts = {
      "User John Smith, flags changed: ",  // the trailing blank stays
      "100% sure %s %d %n",                // never a format
      "",
  };
  std::string expected;
  for (const std::string& text : texts) {
    log.write_log(text);
    expected += "03/05/92 | 14:07:09 | " + text + "\r\n";
  }
  EXPECT_EQ(read_file(dir.file("tamb.log")), expected);
}

// Names come from drop files and data files: a line end in one would start a
// line of its own making, an escape sequence would act on the sysop's terminal.
TEST_F(ActivityLogTest, ControlBytesInATextAreStoredAsQuestionMarksAndCp437Stays) {
  struct Case {
    std::string text;
    std::string stored;
  } cases[] = {
      {"Eve\r\n03/05/92 | 14:07:09 | Forged", "Eve??03/05/92 | 14:07:09 | Forged"},
      {"Eve\nX", "Eve?X"},
      {"lone\rCR", "lone?CR"},
      {"\x1b]0;title\x07 \x1b[8mhidden\x1b[0m \x1b" "c", "?]0;title? ?[8mhidden?[0m ?c"},
      {std::string("nul\0tab\tdel\x7f", 12), "nul?tab?del?"},
      {"Jos\x82 M\x81ller \xb0\xdb\xff", "Jos\x82 M\x81ller \xb0\xdb\xff"},
  };
  std::string expected;
  for (const Case& c : cases) {
    log.write_log(c.text);
    expected += "03/05/92 | 14:07:09 | " + c.stored + "\r\n";
  }
  EXPECT_EQ(read_file(dir.file("tamb.log")), expected);
}

TEST_F(ActivityLogTest, ReadsTheTimeUnderTheNodeLockAndGivesItBack) {
  ASSERT_TRUE(lock.lock_node().ok());  // a caller that already holds it: the lock nests
  log.write_log("a");
  EXPECT_EQ(lock.depth(), 1);
  lock.unlock_node();
  log.write_log("b");
  EXPECT_EQ(clock.depths, (std::vector<int>{2, 1}));
  EXPECT_EQ(lock.depth(), 0);
}

TEST_F(ActivityLogTest, LogThatCannotBeOpenedIsReportedAndReleasesTheLock) {
  ASSERT_EQ(mkdir(dir.file("tamb.log").c_str(), 0755), 0);
  log.write_log("John Smith, reservation honored");
  EXPECT_EQ(failures, std::vector<std::string>{dir.file("tamb.log") + " is not a regular file"});
  EXPECT_EQ(lock.depth(), 0);
}

TEST_F(ActivityLogTest, SessionEndingWhileAnotherNodeHoldsTheLockWritesNothing) {
  write_file(dir.file("tamb.lck"), "Velantrix");
  int other = ::open(dir.file("tamb.lck").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock hold {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  hold.l_len = 1;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &hold), 0);
  lock.set_waiter([](int) { return false; });
  log.write_log("John Smith, reservation honored");
  ::close(other);
  EXPECT_FALSE(file_exists(dir.file("tamb.log")));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(lock.depth(), 0);
}

TEST(ActivityLogCwdTest, EmptyFilesPathWritesInTheCurrentDirectory) {
  TempDir dir;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ConfigRecord config;
  config.multinode = 'Y';
  {
    NodeLock lock(config);
    FixedClock clock(at(2000, 12, 31, 23, 59, 58));
    ActivityLog log(config, lock, clock, {});
    ::testing::internal::CaptureStdout();
    log.write_log("x");
    ::testing::internal::GetCapturedStdout();
  }
  std::string content = read_file(dir.file("tamb.log"));
  bool lock_here = file_exists(dir.file("tamb.lck"));
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(content, "12/31/00 | 23:59:58 | x\r\n");
  EXPECT_TRUE(lock_here);
}

TEST(LogPrefixTest, UsesTwoDigitFieldsWithLeadingZeros) {
  struct Case {
    LocalTime time;
    const char* prefix;
  } cases[] = {
      {at(1992, 3, 5, 14, 7, 9), "03/05/92 | 14:07:09 | "},
      {at(2000, 1, 1, 0, 0, 0), "01/01/00 | 00:00:00 | "},
      {at(2024, 12, 31, 23, 59, 59), "12/31/24 | 23:59:59 | "},
      {at(2105, 7, 4, 9, 5, 1), "07/04/05 | 09:05:01 | "},
  };
  for (const Case& c : cases) EXPECT_EQ(log_prefix(c.time), c.prefix);
}

// The log's append through the faulty Files: every call fails in turn and each
// write comes back short. A line that cannot be written whole is cut back off,
// so the log holds its old lines and nothing of the new one.
TEST(ActivityLogFaults, ALineIsAppendedWholeOrCutBackOff) {
  struct Node {
    explicit Node(const std::string& dir) : lock(config) {
      config.multinode = 'Y';
      set_text(config.files_path, dir + "/");
      write_file(dir + "/tamb.lck", "Velantrix");
      write_file(dir + "/tamb.log", "01/02/92 | 10:00:00 | An older line\r\n");
    }
    ConfigRecord config;
    NodeLock lock;
    WatchingClock clock{at(1992, 3, 5, 14, 7, 9), lock};
  };
  std::unique_ptr<Node> node;
  testing_support::WriteProtocol append;
  append.prepare = [&](Files&, const std::string& dir) { node = std::make_unique<Node>(dir); };
  append.run = [&](Files& files, const std::string&) {
    FileStatus failed;
    int reports = 0;
    ActivityLog log(
        node->config, node->lock, node->clock,
        [&](const FileStatus& s) {
          failed = s;
          ++reports;
        },
        files);
    log.write_log("John Smith made a reservation");
    EXPECT_LE(reports, 1);
    return failed;
  };
  // The line was written whole, but the close that followed failed: what the
  // kernel could not tell is reported, the line stays.
  append.also_left = [](const testing_support::DirectoryState& left,
                        const testing_support::DirectoryState&,
                        const testing_support::DirectoryState& done, const FileStatus& status) {
    return left == done && status.op() == FileOp::kClose;
  };
  // Log lines are not synced: each follows a change that was.
  append.synced = false;
  EXPECT_GT(testing_support::sweep_write_protocol(append), 5);
}

}  // namespace
}  // namespace tamb
