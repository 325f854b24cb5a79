// Sixteen nodes on one multinode reservation file: each node's caller logs on
// through velan and books and cancels through mobra, over pipes, for a bounded
// time. Afterwards every confirmed booking is in the file or was cancelled by its
// own caller, no record is torn, every log line is whole, and the node lock was
// never seen failing to guard a change.
//
// How the lock is checked from outside: a checker thread keeps trying to take
// the lock itself (F_OFD_SETLK on byte 0 of tamb.lck, never waiting). Whenever it
// gets it, no door can be inside a locked section, so nothing may change while
// the checker holds it: no velan.tmp or mobra.tmp exists (rewrites happen under
// the lock), the reservation file is whole and keeps its size and contents, and
// the log keeps its size and ends with a line end (appends and log lines are
// written under the lock). A door that changed a file without the lock would be
// caught changing it under the checker's hold.
//
// Every try of the checker is also a sample of who holds the lock, taken with
// every door stopped (SIGSTOP) so that the sample is one moment: each door's
// descriptors of tamb.lck (/proc/<pid>/fdinfo lists the locks, of any kind, held
// through each) show at most one holder, door or checker, and whether doors
// waited. (The kernel's /proc/locks is no such moment: other programs' locks
// change it while it is read, and it can show one lock twice.) The run must have samples of both,
// and of doors waiting while the checker held it; otherwise it proved nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/site_config.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::file_exists;
using testing_support::LineKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 16;
// A bound on each wait for the door, far above what a healthy node needs.
constexpr int kPatience = 15000;
constexpr auto kRunTime = std::chrono::seconds(20);
constexpr int kMaxRoundsPerNode = 80;
constexpr int kOldRecords = 300;  // passed reservations the logons purge
constexpr size_t kRecord = tamb::kReservationRecordSize;
constexpr char kMoment[] = "2024-03-02 10:00:00";  // a Saturday
constexpr char kPressEnter[] = " Press (Enter) to continue: ";
constexpr char kMenu[] = "Your choice? ";

std::string Bytes(const tamb::ReservationRecord& r) {
  tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string NodeCaller(int node) {
  return "Node " + std::to_string(node) + " Caller";
}

std::string DoorSys(const std::string& caller) {
  std::vector<std::string> lines = {
      "COM1:",    "2400", "8",           "1",        "19200",    "Y",      "Y",   "Y",
      "Y",        caller, "Springfield", "555-1234", "555-1234", "SECRET", "40",  "10",
      "03/01/24", "3600", "60",          "NG",       "23",       "N",      "1",   "1",
      "12/31/99", "1",    "Z",           "0",        "0",        "0",      "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// A booking as the file holds it: date text and start second.
using Booking = std::pair<std::string, int32_t>;

struct NodeReport {
  std::vector<Booking> confirmed;
  int deleted = 0;
  int logons = 0;
  int lock_failures = 0;  // exit status 2: the lock stayed taken for ten tries
  int sessions = 0;
  int refused_cancels = 0;
  std::vector<std::string> problems;
};

class StressTest : public ::testing::Test {
 protected:
  StressTest() {
    config_.grace_period = 600;
    config_.max_reservations = 6;
    config_.permanent_security = 999999;
    config_.multinode = 'Y';
    config_.lock_held = ' ';
    config_.node_count = kNodes;
    tamb::set_text(config_.files_path, dir_.path() + "/");
    tamb::set_text(config_.time_zone, "EST");
    testing_support::write_config(dir_.file("velan.cfg"), config_);

    std::string file = Bytes(tamb::header_record());
    for (int i = 0; i < kOldRecords; ++i) {
      tamb::ReservationRecord r;
      r.status = 'P';
      tamb::set_text(r.date, "20240301");
      r.start_seconds = (i % 24) * 3600;
      tamb::set_text(r.holder, "Old Caller");
      file += Bytes(r);
    }
    write_file(dir_.file("resv.dat"), file);
    for (int n = 1; n <= kNodes; ++n) {
      ::mkdir(NodeDir(n).c_str(), 0755);
      write_file(NodeDir(n) + "/DOOR.SYS", DoorSys(NodeCaller(n)));
    }
  }

  std::string NodeDir(int node) const { return dir_.file("node" + std::to_string(node)); }

  std::unique_ptr<Caller> Launch(int node, const char* program) {
    CallerOptions options;
    options.argv = {program, dir_.file("velan.cfg"), dir_.file("resv.dat"),
                    NodeDir(node) + "/DOOR.SYS"};
    if (std::string(program) == VELAN_BIN) options.argv.push_back("-n" + std::to_string(node));
    options.cwd = NodeDir(node);
    // The library rather than the faketime wrapper: a wrapper killed at a time-out
    // leaves its semaphore behind for a later wrapper of the same pid to trip over.
    options.env = {"LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1",
                   std::string("FAKETIME=@") + kMoment};
    options.line = LineKind::kPipe;
    // The checker stops the doors; stopped in the test's own group, they would be
    // hung up by the kernel should that group lose its last parent outside it.
    options.own_process_group = true;
    // Starting a program sets the environment for the child and forks: one at a time.
    std::lock_guard<std::mutex> hold(launch_mutex_);
    auto caller = std::make_unique<Caller>(options);
    std::lock_guard<std::mutex> track(doors_mutex_);
    doors_.insert(caller->pid());
    return caller;
  }
  void Ended(const Caller& door) {
    std::lock_guard<std::mutex> track(doors_mutex_);
    doors_.erase(door.pid());
  }
  std::set<pid_t> Doors() {
    std::lock_guard<std::mutex> track(doors_mutex_);
    return doors_;
  }

  void Logon(int node, NodeReport& report) {
    auto velan = Launch(node, VELAN_BIN);
    velan->type("\r\r\r\r\r\r");
    const int status = velan->wait_exit(30000);
    Ended(*velan);
    ++report.logons;
    if (status == 2) {
      ++report.lock_failures;
    } else if (status != 0) {
      report.problems.push_back("velan ended with " + std::to_string(status) + ": " +
                                velan->sysop_output());
    }
  }

  // One mobra session: some bookings, perhaps a cancel, then E.
  void Session(int node, std::mt19937& random, NodeReport& report) {
    auto mobra = Launch(node, MOBRA_BIN);
    struct Untrack {
      StressTest* test;
      Caller* door;
      ~Untrack() {
        door->wait_exit(15000);
        test->Ended(*door);
      }
    } untrack{this, mobra.get()};
    Caller& talk = *mobra;
    ++report.sessions;
    auto problem = [&](const std::string& what) {
      report.problems.push_back("node " + std::to_string(node) + ": " + what + "; last: " +
                                talk.last_match() + " | sysop: " + mobra->sysop_output());
    };
    auto ended_by_lock = [&]() {
      // The only way out of a session in the middle: a lock that stayed taken.
      if (mobra->wait_exit(15000) == 2) {
        ++report.lock_failures;
        return true;
      }
      return false;
    };
    if (!talk.expect(kPressEnter, kPatience)) {
      if (!ended_by_lock()) problem("no welcome");
      return;
    }
    // Listings stop every 24 lines for Enter.
    auto to_menu = [&]() {
      for (int pages = 0; pages < 20; ++pages) {
        mobra->type("\r");
        int r = talk.expect_first({kMenu, kPressEnter}, kPatience);
        if (r != 1) return r == 0;
      }
      return false;
    };
    if (!to_menu()) {
      if (!ended_by_lock()) problem("no menu");
      return;
    }
    const int bookings = std::uniform_int_distribution<int>(0, 3)(random);
    for (int b = 0; b < bookings; ++b) {
      const int day = std::uniform_int_distribution<int>(2, 9)(random);
      const int hour = day == 2 && b == 0 ? 10 : std::uniform_int_distribution<int>(0, 23)(random);
      const int minute = day == 2 && b == 0 ? 0 : std::uniform_int_distribution<int>(0, 59)(random);
      char date[16], time[16], stored[16];
      std::snprintf(date, sizeof date, "03/%02d/24", day);
      std::snprintf(time, sizeof time, "%02d:%02d", hour, minute);
      std::snprintf(stored, sizeof stored, "202403%02d", day);
      mobra->type("R\r");
      int r =
          talk.expect_first({"(MM/DD/YY): ", "maximum number of pending reservations"}, kPatience);
      if (r == 1) {
        if (!talk.expect(kMenu, kPatience)) problem("no menu after the limit");
        break;
      }
      if (r != 0) {
        if (!ended_by_lock()) problem("no date question");
        return;
      }
      mobra->type(std::string(date) + "\r");
      if (!talk.expect("(HH:MM): ", kPatience)) return problem("no time question");
      mobra->type(std::string(time) + "\r");
      if (!talk.expect("Is this information correct (N/y)? ", kPatience))
        return problem("no confirmation");
      mobra->type("y");
      r = talk.expect_first({"Sorry, your reservation could not be saved.", kPressEnter},
                            kPatience);
      if (r < 0) {
        if (!ended_by_lock()) problem("no answer to the booking");
        return;
      }
      if (r == 1) report.confirmed.push_back({stored, hour * 3600 + minute * 60});
      if (r == 0 && !talk.expect(kPressEnter, kPatience))
        return problem("no pause after the refusal");
      mobra->type("\r");
      if (!talk.expect(kMenu, kPatience)) return problem("no menu after the booking");
    }
    if (std::uniform_int_distribution<int>(0, 2)(random) == 0) {
      mobra->type("C\r");
      int r;
      std::string listing;
      for (int pages = 0;; ++pages) {
        r = talk.expect_first({"Which reservation do you wish to cancel? ", kMenu, kPressEnter},
                              kPatience);
        listing += talk.last_match();
        if (r != 2 || pages == 20) break;
        mobra->type("\r");
      }
      if (r == 0) {
        // Choose one of the places the listing showed.
        std::vector<std::string> places;
        static const std::regex place(R"(\((\d+)\) )");
        for (std::sregex_iterator it(listing.begin(), listing.end(), place), end; it != end; ++it)
          places.push_back((*it)[1]);
        std::string choice =
            places.empty()
                ? "1"
                : places[std::uniform_int_distribution<size_t>(0, places.size() - 1)(random)];
        mobra->type(choice + "\r");
        r = talk.expect_first({kPressEnter, kMenu}, kPatience);
        static const std::regex deleted(R"((\d+) reservation\(s\) deleted\.)");
        std::smatch m;
        const std::string answer = talk.last_match();
        if (std::regex_search(answer, m, deleted)) {
          report.deleted += std::stoi(m[1]);
          if (m[1] == "0") ++report.refused_cancels;
        } else {
          ++report.refused_cancels;  // the place went out of range meanwhile
        }
        if (r == 0) {
          mobra->type("\r");
          if (!talk.expect(kMenu, kPatience)) return problem("no menu after the cancel");
        } else if (r < 0) {
          if (!ended_by_lock()) problem("no answer to the cancel");
          return;
        }
      } else if (r < 0) {
        if (!ended_by_lock()) problem("no cancel question");
        return;
      }
    }
    mobra->type("E\r");
    const int status = mobra->wait_exit(15000);
    if (status == 2) {
      ++report.lock_failures;
    } else if (status != 0) {
      problem("mobra ended with " + std::to_string(status));
    }
  }

  TempDir dir_;
  tamb::ConfigRecord config_;
  std::mutex launch_mutex_;
  std::mutex doors_mutex_;
  std::set<pid_t> doors_;  // started and not yet seen to end
};

std::string RealPath(const char* path) {
  char* real = ::realpath(path, nullptr);
  std::string result = real ? real : path;
  std::free(real);
  return result;
}

// The state letter of /proc/<pid>/stat ('T' stopped, 'Z' ended), or 0 when gone.
char StateOf(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// Stops every door and waits until each is stopped or has ended.
bool Freeze(const std::set<pid_t>& doors) {
  for (pid_t pid : doors) ::kill(pid, SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : doors) {
    for (;;) {
      const char state = StateOf(pid);
      if (state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 0) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return true;
}

void Thaw(const std::set<pid_t>& doors) {
  for (pid_t pid : doors) ::kill(pid, SIGCONT);
}

// Who holds tamb.lck at one moment, and who waits for it.
struct LockSample {
  int door_holders = 0;  // door descriptors of the file that hold a lock
  int door_waiters = 0;  // door descriptors of the file that hold none
};

LockSample SampleLock(const std::string& lock_path, const std::set<pid_t>& doors) {
  LockSample sample;
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return sample;
  for (pid_t pid : doors) {
    // A child not yet turned into the door still has the test's descriptors (the
    // checker's among them): its program is looked at before its descriptors.
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
    const std::string program = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
    if (program != RealPath(VELAN_BIN) && program != RealPath(MOBRA_BIN)) continue;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat target {};
      if (::stat((fds + "/" + entry->d_name).c_str(), &target) != 0 ||
          target.st_ino != st.st_ino || target.st_dev != st.st_dev)
        continue;
      const std::string info =
          read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
      if (info.find("\nlock:") != std::string::npos) {
        ++sample.door_holders;
      } else {
        ++sample.door_waiters;
      }
    }
    ::closedir(dir);
  }
  return sample;
}

// One look while holding the lock; "" when all is well.
std::string CheckUnderLock(const std::string& dir) {
  const std::string resv = dir + "/resv.dat", log = dir + "/tamb.log";
  struct stat r1 {
  }, r2{}, l1{}, l2{};
  if (file_exists(dir + "/velan.tmp")) return "velan.tmp exists while the lock is free";
  if (file_exists(dir + "/mobra.tmp")) return "mobra.tmp exists while the lock is free";
  if (::stat(resv.c_str(), &r1) != 0) return "the reservation file is missing";
  const bool had_log = ::stat(log.c_str(), &l1) == 0;
  const std::string contents = read_file(resv);
  if (contents.size() % kRecord != 0) return "the reservation file has a torn record";
  if (contents.empty() || contents[0] != 'H') return "the reservation file lost its header";
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (::stat(resv.c_str(), &r2) != 0 || r2.st_ino != r1.st_ino || r2.st_size != r1.st_size ||
      read_file(resv) != contents)
    return "the reservation file changed while the lock was free";
  if (had_log) {
    if (::stat(log.c_str(), &l2) != 0 || l2.st_size != l1.st_size)
      return "the log grew while the lock was free";
    const std::string text = read_file(log);
    if (text.empty() || text.back() != '\n')
      return "the log ends in the middle of a line while the lock was free";
  }
  return "";
}

TEST_F(StressTest, SixteenNodesBookCancelAndLogOnWithoutLosingAnything) {
  // The lock file exists before the checker opens it.
  {
    auto first = Launch(1, VELAN_BIN);
    first->type("\r\r\r\r");
    ASSERT_EQ(first->wait_exit(30000), 0) << first->received();
  }

  std::atomic<bool> done{false};
  int lock_samples = 0;
  // Samples: all; a door holding the lock; a door holding it with others waiting;
  // doors waiting while the checker holds it.
  int samples = 0, door_held = 0, door_held_others_waiting = 0, waited_for_checker = 0;
  std::vector<std::string> lock_problems;
  auto problem = [&](const std::string& what) {
    if (lock_problems.size() < 10) lock_problems.push_back(what);
  };
  std::thread checker([&] {
    const std::string lock_path = dir_.file("tamb.lck");
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      lock_problems.push_back("cannot open tamb.lck");
      return;
    }
    // One sample with every door stopped, so that no hand-over of the lock can
    // happen half-way through reading the doors' tables; no door can start
    // meanwhile either. `take` also tries to take the lock for the checker.
    auto sample = [&](bool take, bool checker_holds) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      std::unique_lock<std::mutex> no_launch(launch_mutex_);
      const std::set<pid_t> doors = Doors();
      const bool frozen = Freeze(doors);
      const bool mine = checker_holds || (take && ::fcntl(fd, F_OFD_SETLK, &fl) == 0);
      const LockSample look = SampleLock(lock_path, doors);
      Thaw(doors);
      no_launch.unlock();
      if (!frozen) problem("a door did not stop for a sample");
      ++samples;
      if (look.door_holders > 1)
        problem(std::to_string(look.door_holders) + " doors hold tamb.lck at once");
      if (mine && look.door_holders > 0)
        problem("a door holds tamb.lck while the checker holds it");
      if (!mine && look.door_holders > 0) {
        ++door_held;
        if (look.door_waiters > 0) ++door_held_others_waiting;
      }
      if (checker_holds && look.door_waiters > 0) ++waited_for_checker;
      return mine;
    };
    auto last_hold = Clock::now();
    while (!done.load()) {
      // A cheap look first: a door holding the lock is sampled at once, and the
      // checker takes the lock itself every 25 ms.
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      probe.l_start = 0;
      probe.l_len = 1;
      const bool door_holds = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
      const bool checkers_turn = Clock::now() - last_hold >= std::chrono::milliseconds(25);
      if (!door_holds && !checkers_turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!sample(checkers_turn, false)) continue;
      // Held by the checker: nothing may change, and doors that want the lock
      // meanwhile wait for it.
      ++lock_samples;
      std::string under_lock = CheckUnderLock(dir_.path());
      if (!under_lock.empty()) problem(under_lock);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sample(false, true);
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      ::fcntl(fd, F_OFD_SETLK, &fl);
      last_hold = Clock::now();
    }
    ::close(fd);
  });

  std::vector<NodeReport> reports(kNodes);
  const auto deadline = Clock::now() + kRunTime;
  std::vector<std::thread> nodes;
  for (int n = 1; n <= kNodes; ++n) {
    nodes.emplace_back([&, n] {
      std::mt19937 random(1000 + n);
      NodeReport& report = reports[n - 1];
      for (int round = 0; round < kMaxRoundsPerNode && Clock::now() < deadline; ++round) {
        if (std::uniform_int_distribution<int>(0, 1)(random) == 0)
          Logon(n, report);
        else
          Session(n, random, report);
      }
    });
  }
  for (auto& t : nodes) t.join();
  done = true;
  checker.join();

  // A last logon purges whatever passed reservations are left.
  {
    auto last = Launch(1, VELAN_BIN);
    last->type("\r\r\r\r\r\r");
    ASSERT_EQ(last->wait_exit(30000), 0) << last->received();
  }

  for (const auto& p : lock_problems) ADD_FAILURE() << "lock check: " << p;
  int logons = 0, sessions = 0, confirmed = 0, deleted = 0, lock_failures = 0, refused = 0;
  for (const auto& r : reports) {
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    logons += r.logons;
    sessions += r.sessions;
    confirmed += static_cast<int>(r.confirmed.size());
    deleted += r.deleted;
    lock_failures += r.lock_failures;
    refused += r.refused_cancels;
  }

  const std::string file = read_file(dir_.file("resv.dat"));
  ASSERT_EQ(file.size() % kRecord, 0u) << "torn record";
  ASSERT_GE(file.size(), kRecord);
  EXPECT_EQ(Bytes(tamb::decode_reservation(reinterpret_cast<const uint8_t*>(file.data()))),
            Bytes(tamb::header_record()));
  std::map<std::string, std::multiset<Booking>> found;
  for (size_t at = kRecord; at < file.size(); at += kRecord) {
    tamb::ReservationRecord r =
        tamb::decode_reservation(reinterpret_cast<const uint8_t*>(file.data() + at));
    const std::string holder(tamb::text_of(r.holder));
    EXPECT_NE(holder, "Old Caller") << "a passed reservation was not purged";
    EXPECT_TRUE(r.status == 'P' || r.status == 'I') << "status " << r.status;
    found[holder].insert({std::string(tamb::text_of(r.date)), r.start_seconds});
  }
  // Each caller's records are exactly its confirmed bookings less as many as it
  // cancelled: nothing lost, nothing invented.
  for (int n = 1; n <= kNodes; ++n) {
    const NodeReport& r = reports[n - 1];
    std::multiset<Booking> booked(r.confirmed.begin(), r.confirmed.end());
    const auto& have = found[NodeCaller(n)];
    for (const auto& b : have)
      EXPECT_GE(booked.count(b), have.count(b))
          << NodeCaller(n) << " has a record it never booked: " << b.first << " " << b.second;
    EXPECT_EQ(have.size() + static_cast<size_t>(r.deleted), booked.size())
        << NodeCaller(n) << ": confirmed " << booked.size() << ", cancelled " << r.deleted
        << ", found " << have.size();
    found.erase(NodeCaller(n));
  }
  for (const auto& [holder, records] : found)
    ADD_FAILURE() << records.size() << " records of an unknown holder '" << holder << "'";

  // Every log line whole and well formed.
  const std::string log = read_file(dir_.file("tamb.log"));
  static const std::regex line(R"(\d\d/\d\d/\d\d \| \d\d:\d\d:\d\d \| [^\r\n]*)");
  size_t lines = 0, start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "the log ends in the middle of a line";
    const std::string text = log.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(text, line)) << "malformed log line: " << text;
    ++lines;
    start = end + 2;
  }
  std::printf(
      "stress: %d nodes, %d logons, %d mobra sessions, %d bookings confirmed, "
      "%d cancelled (%d cancels refused or out of range), %d lock give-ups, "
      "%zu log lines, %d lock samples (%d held by the checker, %d by a door, %d by a door "
      "with others waiting, %d with doors waiting for the checker), %zu records left\n",
      kNodes, logons, sessions, confirmed, deleted, refused, lock_failures, lines, samples,
      lock_samples, door_held, door_held_others_waiting, waited_for_checker,
      file.size() / kRecord);
  EXPECT_GT(lock_samples, 0);
  EXPECT_GT(door_held, 0);
  EXPECT_GT(door_held_others_waiting, 0);
  EXPECT_GT(waited_for_checker, 0);
  EXPECT_GT(confirmed, 0);
}

}  // namespace
