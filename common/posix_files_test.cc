#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/files.h"
#include "testing/faulty_files.h"
#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::FaultyFiles;
using testing_support::read_file;
using testing_support::TempDir;
using Call = FaultyFiles::Call;

// The real Files keeps libc's contract: -1 and errno, and what it did is on disk.
TEST(PosixFilesTest, MakesTheCallsWithLibcsContract) {
  TempDir dir;
  Files& files = posix_files();
  const std::string path = dir.file("a");
  EXPECT_EQ(files.open(dir.file("none"), O_RDONLY | O_CLOEXEC, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = files.open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(files.write(fd, "hello", 5), 5);
  EXPECT_EQ(files.pwrite(fd, "J", 1, 0), 1);
  EXPECT_EQ(files.sync(fd, Files::Sync::kData), 0);
  char got[8] = {};
  EXPECT_EQ(files.pread(fd, got, sizeof got, 1), 4);
  EXPECT_EQ(std::string(got), "ello");
  EXPECT_EQ(files.truncate(fd, 2), 0);
  struct stat st {};
  ASSERT_EQ(files.fstat(fd, st), 0);
  EXPECT_EQ(st.st_size, 2);
  // The lock is the open file description's: a second open cannot take it.
  EXPECT_EQ(files.lock(fd, F_WRLCK, 0, 1, false), 0);
  const int other = files.open(path, O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(files.lock(other, F_WRLCK, 0, 1, false), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  EXPECT_EQ(files.close(other), 0);
  EXPECT_EQ(files.close(fd), 0);
  EXPECT_EQ(files.link(path, dir.file("b")), 0);
  EXPECT_EQ(files.rename(dir.file("b"), dir.file("c")), 0);
  EXPECT_EQ(files.remove(path), 0);
  EXPECT_EQ(files.lstat(path, st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_file(dir.file("c")), "Je");
}

// Which call the fake fails: the Nth of its kind, on a path when one is given,
// once or from then on; a short write takes part of what it is given.
TEST(FaultyFilesTest, FailsTheChosenCallAndPassesTheRest) {
  struct Case {
    const char* what;
    // The fault's fields, as FaultyFiles::Fault has them (a table of plain
    // values: GCC 12 at -O2 takes a table of strings for uninitialized).
    Call call;
    int nth;
    int error;
    const char* path;
    bool from_then_on;
    long short_to;
    // Results of five one-byte writes: to a, b, a, b, a.
    std::vector<int> results;
  } cases[] = {
      {"the 2nd write", Call::kWrite, 2, EIO, "", false, -1, {1, -1, 1, 1, 1}},
      {"the 2nd write on a", Call::kWrite, 2, EIO, "/a", false, -1, {1, 1, -1, 1, 1}},
      {"from the 2nd write on a", Call::kWrite, 2, ENOSPC, "/a", true, -1, {1, 1, -1, 1, -1}},
      {"the 1st write short", Call::kWrite, 1, EIO, "", false, 0, {0, 1, 1, 1, 1}},
      {"a pwrite", Call::kPwrite, 1, EIO, "", false, -1, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FaultyFiles files;
    const FaultyFiles::Fault fault{c.call, c.nth, c.error, c.path, c.from_then_on, c.short_to};
    files.arm(fault);
    const int a = files.open(dir.file("a"), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int b = files.open(dir.file("b"), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<int> results;
    for (int fd : {a, b, a, b, a}) {
      errno = 0;
      results.push_back(static_cast<int>(files.write(fd, "x", 1)));
      if (results.back() < 0) {
        EXPECT_EQ(errno, c.error);
      }
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(files.calls(Call::kWrite), 5);
    EXPECT_EQ(files.calls(Call::kWrite, "/a"), 3);
    EXPECT_EQ(files.close(a), 0);
    EXPECT_EQ(files.close(b), 0);
  }
}

// A clean run's changes that no sync made durable are named.
TEST(FaultyFilesTest, NamesChangesNoSyncMadeDurable) {
  TempDir dir;
  FaultyFiles files;
  const int fd = files.open(dir.file("a"), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(files.write(fd, "x", 1), 1);
  EXPECT_EQ(files.not_made_durable(), std::vector<std::string>{"write " + dir.file("a")});
  ASSERT_EQ(files.sync(fd, Files::Sync::kAll), 0);
  ASSERT_EQ(files.close(fd), 0);
  ASSERT_EQ(files.rename(dir.file("a"), dir.file("b")), 0);
  EXPECT_EQ(files.not_made_durable().size(), 1u);
  const int d = files.open(dir.path() + "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  ASSERT_GE(d, 0);
  ASSERT_EQ(files.sync(d, Files::Sync::kAll), 0);
  ASSERT_EQ(files.close(d), 0);
  EXPECT_EQ(files.not_made_durable(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamb
