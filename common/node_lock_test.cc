#include "common/node_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

  // Takes the lock; a failure for good is kept as the program would end with
  // it: its exit status and its text.
  bool take(NodeLock& lock) {
    const FileStatus status = lock.lock_node();
    if (ends_program(status)) {
      statuses.push_back(lock_exit_status(status));
      messages.push_back(lock_failure_text(status));
    }
    return status.ok();
  }
  // Waits on a fake clock: each wait moves it on by the time asked for, runs
  // `during_wait`, and reports the session as ending once `ending` is set.
  NodeLock::Waiter fake_waiter() {
    return [this](int ms) {
      waits.push_back(ms);
      now_ms += ms;
      if (during_wait) during_wait();
      return !ending;
    };
  }
  NodeLock::Ticks fake_ticks() {
    return [this] { return now_ms; };
  }
  std::unique_ptr<NodeLock> make_lock() {
    return std::make_unique<NodeLock>(config, fake_waiter(), fake_ticks());
  }
  std::string lock_path() const { return dir.file("tamb.lck"); }

  TempDir dir;
  ConfigRecord config;
  std::vector<int> statuses;
  std::vector<std::string> messages;
  std::vector<int> waits;
  int64_t now_ms = 0;
  bool ending = false;
  std::function<void()> during_wait;
};

TEST_F(NodeLockTest, SingleNodeSystemCreatesAndLocksNothing) {
  config.multinode = 'N';
  NodeLock lock(config, fake_waiter(), fake_ticks());
  take(lock);
  EXPECT_EQ(lock.depth(), 0);
  lock.unlock_node();
  EXPECT_FALSE(file_exists(lock_path()));
  EXPECT_EQ(config.lock_held, ' ');
  EXPECT_TRUE(statuses.empty());
}

TEST_F(NodeLockTest, CreatesTheLockFileHoldingVelantrix) {
  NodeLock lock(config, fake_waiter(), fake_ticks());
  ::testing::internal::CaptureStdout();
  take(lock);
  std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(said, lock_path() + " does not exist, creating...\n");
  EXPECT_EQ(read_file(lock_path()), "Velantrix");
  lock.unlock_node();
  EXPECT_EQ(read_file(lock_path()), "Velantrix");
}

TEST_F(NodeLockTest, ExistingLockFileIsNeitherAnnouncedNorRewritten) {
  write_file(lock_path(), "x");
  NodeLock lock(config, fake_waiter(), fake_ticks());
  ::testing::internal::CaptureStdout();
  take(lock);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  lock.unlock_node();
  EXPECT_EQ(read_file(lock_path()), "x");
}

TEST_F(NodeLockTest, NestedTakesOpenAndLockOnceAndTheLastGiveBackReleases) {
  write_file(lock_path(), "Velantrix");
  NodeLock lock(config, fake_waiter(), fake_ticks());
  const int before = open_descriptors();

  take(lock);
  const int16_t handle = config.lock_handle;
  EXPECT_EQ(open_descriptors(), before + 1);
  EXPECT_EQ(config.lock_held, 'Y');
  take(lock);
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
  EXPECT_TRUE(waits.empty());
}

TEST_F(NodeLockTest, GiveBackWithoutTakeDoesNothing) {
  NodeLock lock(config, fake_waiter(), fake_ticks());
  lock.unlock_node();
  EXPECT_EQ(lock.depth(), 0);
  EXPECT_FALSE(file_exists(lock_path()));
}

TEST_F(NodeLockTest, ExtraGiveBackDoesNotStopTheNextTakeFromLocking) {
  write_file(lock_path(), "Velantrix");
  NodeLock lock(config, fake_waiter(), fake_ticks());
  take(lock);
  lock.unlock_node();
  lock.unlock_node();
  EXPECT_EQ(lock.depth(), 0);
  take(lock);
  EXPECT_TRUE(locked_seen_from_child(lock_path()));
  lock.unlock_node();
}

TEST_F(NodeLockTest, GivesUpWithStatus2AfterTenSecondsWhenAnotherNodeHoldsIt) {
  write_file(lock_path(), "Velantrix");
  OtherNode other(lock_path());
  auto lock = make_lock();
  const int before = open_descriptors();
  EXPECT_FALSE(take(*lock));
  ASSERT_EQ(statuses, std::vector<int>{2});
  EXPECT_EQ(messages[0], "Unable to apply a DOS lock!\n");
  EXPECT_EQ(now_ms, NodeLock::kPatienceMs);  // the last wait ends at the bound
  EXPECT_EQ(open_descriptors(), before);     // the handle is closed first
  EXPECT_EQ(lock->depth(), 0);
  // Many short waits, never none (that would spin), and not all alike, so that
  // nodes which failed together spread out; but no more than some hundreds, as
  // each try is a round trip to the server on a network share.
  EXPECT_GT(waits.size(), 100u);
  EXPECT_LT(waits.size(), 1000u);
  EXPECT_GE(*std::min_element(waits.begin(), waits.end()), 1);
  EXPECT_GT(std::set<int>(waits.begin(), waits.end()).size(), 1u);
}

// A lock let go after `at` ms of waiting is taken within 2 ms or an eighth of
// that time, never more than 25 ms late: many nodes meeting at the lock take it
// in turn with little time lost, and a long wait still tries only every 25 ms.
TEST_F(NodeLockTest, TakesTheLockSoonAfterTheOtherNodeLetsGo) {
  write_file(lock_path(), "Velantrix");
  for (int64_t at : {1, 5, 12, 40, 100, 200, 2500, 9990}) {
    SCOPED_TRACE(at);
    now_ms = 0;
    waits.clear();
    auto other = std::make_unique<OtherNode>(lock_path());
    during_wait = [&] {
      if (other && now_ms >= at) other.reset();
    };
    auto lock = make_lock();
    EXPECT_TRUE(take(*lock));
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(other, nullptr);
    EXPECT_LE(now_ms - at, std::clamp<int64_t>(at / 8, 2, 25));
    EXPECT_EQ(lock->depth(), 1);
    EXPECT_TRUE(locked_seen_from_child(lock_path()));
    lock->unlock_node();
    during_wait = nullptr;
  }
}

TEST_F(NodeLockTest, SessionThatEndsWhileWaitingGivesUpWithoutTakingOrEnding) {
  write_file(lock_path(), "Velantrix");
  auto other = std::make_unique<OtherNode>(lock_path());
  during_wait = [&] { ending = waits.size() == 3; };
  auto lock = make_lock();
  const int before = open_descriptors();
  {
    NodeLockGuard guard(*lock);
    EXPECT_FALSE(guard.held());
    EXPECT_TRUE(guard.status().session_ended());
  }
  EXPECT_TRUE(lock->failure().ok());
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_TRUE(statuses.empty());  // no exit status: the session ends in order
  EXPECT_EQ(lock->depth(), 0);
  EXPECT_EQ(open_descriptors(), before);
  other.reset();
  EXPECT_FALSE(locked_seen_from_child(lock_path()));
  // The next take locks for real: the failed one left no count behind.
  ending = false;
  EXPECT_TRUE(take(*lock));
  EXPECT_TRUE(locked_seen_from_child(lock_path()));
  lock->unlock_node();
}

TEST_F(NodeLockTest, EndingSessionStillTakesAFreeLockWithoutWaiting) {
  write_file(lock_path(), "Velantrix");
  ending = true;
  auto lock = make_lock();
  NodeLockGuard guard(*lock);
  EXPECT_TRUE(guard.held());
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(locked_seen_from_child(lock_path()));
}

TEST_F(NodeLockTest, LockFileThatCannotBeCreatedEndsWithStatus1) {
  set_text(config.files_path, dir.path() + "/missing-directory/");
  NodeLock lock(config, fake_waiter(), fake_ticks());
  ::testing::internal::CaptureStdout();
  take(lock);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(statuses, std::vector<int>{1});
  EXPECT_EQ(messages[0], "Unable to create the lock file " + dir.path() +
                             "/missing-directory/tamb.lck\n");
}

TEST_F(NodeLockTest, LockFileThatCannotBeOpenedEndsWithStatus3) {
  ASSERT_EQ(mkdir(lock_path().c_str(), 0755), 0);  // even root cannot open it for writing
  NodeLock lock(config, fake_waiter(), fake_ticks());
  take(lock);
  ASSERT_EQ(statuses, std::vector<int>{3});
  EXPECT_EQ(messages[0], "Unable to open " + lock_path() + "\n");
}

// A failure for good is the program's end: the lock tells it and returns, and
// every later take returns it at once, touching nothing.
TEST_F(NodeLockTest, AFailureForGoodIsReturnedAndEveryLaterTakeReturnsIt) {
  ASSERT_EQ(mkdir(lock_path().c_str(), 0755), 0);
  NodeLock lock(config, fake_waiter(), fake_ticks());
  const FileStatus first = lock.lock_node();
  EXPECT_EQ(first.op(), FileOp::kOpen);
  EXPECT_EQ(lock_exit_status(first), 3);
  ASSERT_EQ(rmdir(lock_path().c_str()), 0);
  write_file(lock_path(), "Velantrix");
  const FileStatus again = lock.lock_node();
  EXPECT_EQ(again.message(), first.message());
  EXPECT_EQ(lock.failure().message(), first.message());
  EXPECT_FALSE(locked_seen_from_child(lock_path()));
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace tamb

namespace tamb {
namespace {

int thread_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// The door's way of waiting: the take blocks on a helper thread, and the wait
// is a poll on the descriptor it wakes. Each wait is recorded with whether the
// descriptor woke it; `wait_cap_ms` keeps a test's real waits short while the
// fake clock moves on by what was asked.
class BlockingNodeLockTest : public NodeLockTest {
 protected:
  NodeLock::LockWaiter poll_waiter() {
    return [this](int fd, int ms) {
      waits.push_back(ms);
      struct pollfd p {fd, POLLIN, 0};
      const int woke = ::poll(&p, 1, std::min(ms, wait_cap_ms));
      woken.push_back(woke > 0);
      if (woke <= 0) now_ms += advance_whole ? ms : std::min(ms, wait_cap_ms);
      if (during_wait) during_wait();
      return !ending;
    };
  }
  std::unique_ptr<NodeLock> make_blocking_lock() {
    auto lock = make_lock();
    lock->set_lock_waiter(poll_waiter());
    return lock;
  }
  std::vector<bool> woken;
  int wait_cap_ms = 5000;
  bool advance_whole = true;  // a wait that times out moves the clock by all it asked
};

// The other node lets go while the door waits: the kernel hands the lock over
// and the helper wakes the wait, with no try of its own.
TEST_F(BlockingNodeLockTest, LockLetGoIsHandedOverAndWakesTheWait) {
  write_file(lock_path(), "Velantrix");
  const int threads = thread_count();
  auto other = std::make_unique<OtherNode>(lock_path());
  auto lock = make_blocking_lock();
  // A child that lets the other node go once the door waits.
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    other.reset();
  });
  EXPECT_TRUE(take(*lock));
  letting_go.join();
  EXPECT_TRUE(statuses.empty());
  ASSERT_FALSE(woken.empty());
  EXPECT_TRUE(woken.back()) << "the hand-over ended the wait, not its time";
  EXPECT_EQ(lock->depth(), 1);
  EXPECT_TRUE(locked_seen_from_child(lock_path()));
  lock->unlock_node();
  EXPECT_FALSE(locked_seen_from_child(lock_path()));
  EXPECT_EQ(thread_count(), threads);  // the helper is joined once the lock is let go
}

// A hang-up while waiting cancels the helper: nothing is taken, then or later,
// and the next take locks for real.
TEST_F(BlockingNodeLockTest, SessionEndingCancelsTheHelperWithoutTaking) {
  write_file(lock_path(), "Velantrix");
  const int threads = thread_count();
  auto other = std::make_unique<OtherNode>(lock_path());
  wait_cap_ms = 20;
  advance_whole = false;
  during_wait = [&] { ending = waits.size() == 2; };
  auto lock = make_blocking_lock();
  const int before = open_descriptors();
  {
    NodeLockGuard guard(*lock);
    EXPECT_FALSE(guard.held());
    EXPECT_TRUE(guard.status().session_ended());
  }
  EXPECT_TRUE(lock->failure().ok());
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(lock->depth(), 0);
  EXPECT_EQ(open_descriptors(), before);  // the lock's and the wake-up's closed
  EXPECT_EQ(thread_count(), threads);
  other.reset();
  EXPECT_FALSE(locked_seen_from_child(lock_path()));
  ending = false;
  during_wait = nullptr;
  EXPECT_TRUE(take(*lock));
  EXPECT_TRUE(locked_seen_from_child(lock_path()));
  lock->unlock_node();
}

// Held for good: at the ten seconds the helper is cancelled and the take ends
// with status 2 and the DOS text, as the tries do.
TEST_F(BlockingNodeLockTest, TenSecondsCancelTheHelperWithStatus2) {
  write_file(lock_path(), "Velantrix");
  const int threads = thread_count();
  OtherNode other(lock_path());
  wait_cap_ms = 20;
  auto lock = make_blocking_lock();
  const int before = open_descriptors();
  EXPECT_FALSE(take(*lock));
  ASSERT_EQ(statuses, std::vector<int>{2});
  EXPECT_EQ(messages[0], "Unable to apply a DOS lock!\n");
  EXPECT_GE(now_ms, NodeLock::kPatienceMs);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), NodeLock::kPatienceMs);  // one wait for the whole bound
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(lock->depth(), 0);
}

// A free lock is taken at once: no helper, no wait.
TEST_F(BlockingNodeLockTest, FreeLockIsTakenWithoutAHelper) {
  write_file(lock_path(), "Velantrix");
  auto lock = make_blocking_lock();
  EXPECT_TRUE(take(*lock));
  EXPECT_TRUE(waits.empty());
  lock->unlock_node();
}

}  // namespace
}  // namespace tamb
