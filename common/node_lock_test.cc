#include "common/node_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Asks from another process, through its own open of the file, whether byte 0 is
// write-locked.
bool locked_seen_from_child(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(3);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) _exit(4);
    _exit(fl.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == 1) << "child failed with " << code;
  return code == 1;
}

// Another node: a child process that holds byte 0 until the test ends.
class OtherNode {
 public:
  explicit OtherNode(const std::string& path) {
    int ready[2], done[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      char ok = (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      while (read(done[0], &c, 1) < 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
  }
  ~OtherNode() {
    close(done_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

class NodeLockTest : public ::testing::Test {
 protected:
  NodeLockTest() {
    config.multinode = 'Y';
    config.lock_held = ' ';
    set_text(config.files_path, dir.path() + "/");
  }

  NodeLock::Fatal recording_fatal() {
    return [this](int status, const std::string& message) {
      statuses.push_back(status);
      messages.push_back(message);
    };
  }
  NodeLock::Pause counting_pause() {
    return [this] { ++pauses; };
  }
  std::string lock_path() const { return dir.file("tamb.lck"); }

  TempDir dir;
  ConfigRecord config;
  std::vector<int> statuses;
  std::vector<std::string> messages;
  int pauses = 0;
};

TEST_F(NodeLockTest, SingleNodeSystemCreatesAndLocksNothing) {
  config.multinode = 'N';
  NodeLock lock(config, recording_fatal(), counting_pause());
  lock.lock_node();
  EXPECT_EQ(lock.depth(), 0);
  lock.unlock_node();
  EXPECT_FALSE(file_exists(lock_path()));
  EXPECT_EQ(config.lock_held, ' ');
  EXPECT_TRUE(statuses.empty());
}

TEST_F(NodeLockTest, CreatesTheLockFileHoldingVelantrix) {
  NodeLock lock(config, recording_fatal(), counting_pause());
  ::testing::internal::CaptureStdout();
  lock.lock_node();
  std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(said, lock_path() + " does not exist, creating...\n");
  EXPECT_EQ(read_file(lock_path()), "Velantrix");
  lock.unlock_node();
  EXPECT_EQ(read_file(lock_path()), "Velantrix");
}

TEST_F(NodeLockTest, ExistingLockFileIsNeitherAnnouncedNorRewritten) {
  write_file(lock_path(), "x");
  NodeLock lock(config, recording_fatal(), counting_pause());
  ::testing::internal::CaptureStdout();
  lock.lock_node();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  lock.unlock_node();
  EXPECT_EQ(read_file(lock_path()), "x");
}

TEST_F(NodeLockTest, NestedTakesOpenAndLockOnceAndTheLastGiveBackReleases) {
  write_file(lock_path(), "Velantrix");
  NodeLock lock(config, recording_fatal(), counting_pause());
  const int before = open_descriptors();

  lock.lock_node();
  const int16_t handle = config.lock_handle;
  EXPECT_EQ(open_descriptors(), before + 1);
  EXPECT_EQ(config.lock_held, 'Y');
  lock.lock_node();
  EXPECT_EQ(lock.depth(), 2);
  EXPECT_EQ(open_descriptors(), before + 1);
  EXPECT_EQ(config.lock_handle, handle);
  EXPECT_TRUE(locked_seen_from_child(lock_path()));

  lock.unlock_node();
  EXPECT_EQ(lock.depth(), 1);
  EXPECT_TRUE(locked_seen_from_child(lock_path()));

  lock.unlock_node();
  EXPECT_EQ(lock.depth(), 0);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(locked_seen_from_child(lock_path()));
  EXPECT_EQ(config.lock_held, 'Y');  // kept: the lock has been set up in this run
  EXPECT_EQ(pauses, 0);
}

TEST_F(NodeLockTest, GiveBackWithoutTakeDoesNothing) {
  NodeLock lock(config, recording_fatal(), counting_pause());
  lock.unlock_node();
  EXPECT_EQ(lock.depth(), 0);
  EXPECT_FALSE(file_exists(lock_path()));
}

TEST_F(NodeLockTest, ExtraGiveBackDoesNotStopTheNextTakeFromLocking) {
  write_file(lock_path(), "Velantrix");
  NodeLock lock(config, recording_fatal(), counting_pause());
  lock.lock_node();
  lock.unlock_node();
  lock.unlock_node();
  EXPECT_EQ(lock.depth(), 0);
  lock.lock_node();
  EXPECT_TRUE(locked_seen_from_child(lock_path()));
  lock.unlock_node();
}

TEST_F(NodeLockTest, GivesUpWithStatus2AfterTenTriesWhenAnotherNodeHoldsIt) {
  write_file(lock_path(), "Velantrix");
  OtherNode other(lock_path());
  NodeLock lock(config, recording_fatal(), counting_pause());
  const int before = open_descriptors();
  lock.lock_node();
  ASSERT_EQ(statuses, std::vector<int>{2});
  EXPECT_EQ(messages[0], "Unable to apply a DOS lock!\n");
  EXPECT_EQ(pauses, 10);
  EXPECT_EQ(open_descriptors(), before);  // the handle is closed first
  EXPECT_EQ(lock.depth(), 0);
}

TEST_F(NodeLockTest, TakesTheLockOnceTheOtherNodeLetsGoBetweenTries) {
  write_file(lock_path(), "Velantrix");
  auto other = std::make_unique<OtherNode>(lock_path());
  NodeLock lock(config, recording_fatal(), [&] {
    if (++pauses == 3) other.reset();
  });
  lock.lock_node();
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(lock.depth(), 1);
  lock.unlock_node();
}

TEST_F(NodeLockTest, LockFileThatCannotBeCreatedEndsWithStatus1) {
  set_text(config.files_path, dir.path() + "/missing-directory/");
  NodeLock lock(config, recording_fatal(), counting_pause());
  ::testing::internal::CaptureStdout();
  lock.lock_node();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(statuses, std::vector<int>{1});
  EXPECT_EQ(messages[0], "Unable to create the lock file " + dir.path() +
                             "/missing-directory/tamb.lck\n");
}

TEST_F(NodeLockTest, LockFileThatCannotBeOpenedEndsWithStatus3) {
  ASSERT_EQ(mkdir(lock_path().c_str(), 0755), 0);  // even root cannot open it for writing
  NodeLock lock(config, recording_fatal(), counting_pause());
  lock.lock_node();
  ASSERT_EQ(statuses, std::vector<int>{3});
  EXPECT_EQ(messages[0], "Unable to open " + lock_path() + "\n");
}

TEST_F(NodeLockTest, DefaultFailureTellsTheSysopAndExits) {
  ASSERT_EQ(mkdir(lock_path().c_str(), 0755), 0);
  EXPECT_EXIT(
      {
        NodeLock lock(config);
        lock.lock_node();
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tamb
