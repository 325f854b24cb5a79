// Killing the doors in the middle of their rewrites: velan marking and purging,
// mobra cancelling. Aimed kills: strace stops the door with SIGKILL on entering a
// chosen system call of each rewrite (the temporary file written but not flushed,
// flushed but not renamed, renamed but the directory not flushed, between the
// two rewrites), its log shows where each kill landed, and the file must be in
// the state that point implies. Random kills: SIGKILL at seeded moments on files
// of tens of thousands of records, so that a rewrite takes long enough to be hit.
// After every kill the file holds exactly the old or the new records, never a
// mixture or a torn record, and the next run works even with the killed run's
// temporary file left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/site_config.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::file_exists;
using testing_support::LineKind;
using testing_support::on_path;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecord = tamb::kReservationRecordSize;
constexpr int kOthers = 30000;  // enough that one rewrite takes a while
constexpr auto kBudget = std::chrono::seconds(20);  // per door
constexpr int kMaxKills = 200;                      // per door
constexpr char kPressEnter[] = " Press (Enter) to continue: ";

std::string Bytes(const tamb::ReservationRecord& r) {
  tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

tamb::ReservationRecord Reservation(const char* holder, const char* date, int hour,
                                    char status = 'P') {
  tamb::ReservationRecord r;
  r.status = status;
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  return r;
}

std::string DoorSys(const char* com) {
  std::vector<std::string> lines = {
      com, "38400", "8", "2", "38400", "Y", "N", "Y", "Y", "John Smith", "Town", "555", "555",
      "secret", "50", "10", "01-01-24", "3600", "60", "NG", "24", "N", "1", "1", "12-31-99",
      "1", "X", "0", "0", "0", "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// faketime runs the program as its child, so a kill of the Caller's process would
// miss the door; the library is preloaded instead and the door is the process.
std::vector<std::string> FakeTimeEnv(const char* moment) {
  return {"TERM=dumb", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1",
          std::string("FAKETIME=@") + moment};
}

// Which of the states the file is in; -1 for none of them.
int StateOf(const std::string& file, const std::vector<std::string>& states) {
  for (size_t i = 0; i < states.size(); ++i)
    if (file == states[i]) return static_cast<int>(i);
  return -1;
}

class CrashTest : public ::testing::Test {
 protected:
  CrashTest() {
    config_.grace_period = 600;
    config_.max_reservations = 5;
    config_.permanent_security = 999999;
    config_.multinode = 'Y';
    config_.lock_held = ' ';
    tamb::set_text(config_.files_path, dir_.path() + "/");
    tamb::set_text(config_.time_zone, "EST");
    testing_support::write_config(dir_.file("velan.cfg"), config_);
  }

  std::unique_ptr<Caller> Launch(const char* program, const char* com, const char* moment) {
    write_file(dir_.file("DOOR.SYS"), DoorSys(com));
    CallerOptions options;
    options.argv = {program, dir_.file("velan.cfg"), dir_.file("resv.dat"), dir_.file("DOOR.SYS")};
    options.cwd = dir_.path();
    options.env = FakeTimeEnv(moment);
    options.line = LineKind::kPipe;
    return std::make_unique<Caller>(options);
  }

  // A milliseconds delay in [0, span_ms] from the seeded generator.
  int Delay(double span_ms) {
    std::uniform_real_distribution<double> d(0, span_ms);
    return static_cast<int>(d(random_) * 1000);  // in microseconds
  }

  void KillAfter(Caller& c, int delay_us) {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(c.pid(), SIGKILL);
    c.wait_exit(5000);
  }

  TempDir dir_;
  tamb::ConfigRecord config_;
  std::mt19937 random_{20240101};
};

// velan at 10:05 honours John Smith's 10:00 reservation (a rewrite that marks
// it) and then purges the passed ones (a second rewrite): three states in all.
TEST_F(CrashTest, VelanKilledWhileMarkingOrPurgingLeavesOldOrNewRecords) {
  const long mine = kOthers / 2 + 1;
  std::string before = Bytes(tamb::header_record()), marked = before, purged = before;
  for (long i = 1; i <= kOthers + 1; ++i) {
    tamb::ReservationRecord r = i == mine ? Reservation("john smith", "20240101", 10)
                                : i % 3 == 0 ? Reservation("Mary Jones", "20231231", 9)
                                             : Reservation("Mary Jones", "20240105", 9);
    before += Bytes(r);
    if (i == mine) r.status = 'I';
    marked += Bytes(r);
    if (i % 3 != 0 || i == mine) purged += Bytes(r);
  }
  const std::vector<std::string> states = {before, marked, purged};
  const std::string resv = dir_.file("resv.dat");

  // One whole run, to know how long a kill may wait.
  write_file(resv, before);
  auto started = Clock::now();
  {
    auto velan = Launch(VELAN_BIN, "COM0:", "2024-01-01 10:05:00");
    velan->type("\r\r\r\r");
    ASSERT_EQ(velan->wait_exit(60000), 0) << velan->received();
  }
  const double run_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  ASSERT_EQ(read_file(resv), purged);

  int kills = 0, temp_left = 0;
  int seen[3] = {0, 0, 0};
  const auto deadline = Clock::now() + kBudget;
  while (kills < kMaxKills && Clock::now() < deadline) {
    write_file(resv, before);
    {
      auto velan = Launch(VELAN_BIN, "COM0:", "2024-01-01 10:05:00");
      velan->type("\r\r\r\r");
      KillAfter(*velan, Delay(run_ms * 1.1));
    }
    ++kills;
    const std::string after = read_file(resv);
    ASSERT_TRUE(file_exists(resv)) << "kill " << kills;
    ASSERT_EQ(after.size() % kRecord, 0u) << "kill " << kills;
    const int state = StateOf(after, states);
    ASSERT_GE(state, 0) << "kill " << kills << ": the file is neither old nor new, "
                        << after.size() / kRecord << " records";
    ++seen[state];
    if (file_exists(dir_.file("velan.tmp"))) ++temp_left;

    // The next logon must work whatever the killed one left behind.
    auto again = Launch(VELAN_BIN, "COM0:", "2024-01-01 10:05:00");
    again->type("\r\r\r\r");
    ASSERT_EQ(again->wait_exit(60000), 0) << "after kill " << kills << ": " << again->received();
    ASSERT_EQ(read_file(resv), purged) << "after kill " << kills;
    ASSERT_FALSE(file_exists(dir_.file("velan.tmp"))) << "after kill " << kills;
  }
  std::printf("velan: %d kills (run %.0f ms); left unchanged %d, marked %d, purged %d; "
              "velan.tmp left by %d\n",
              kills, run_ms, seen[0], seen[1], seen[2], temp_left);
  EXPECT_GE(kills, 10);
}

// mobra cancels John Smith's reservation in the middle of the file: two states.
TEST_F(CrashTest, MobraKilledWhileCancellingLeavesOldOrNewRecords) {
  const long mine = kOthers / 2 + 1;
  std::string before = Bytes(tamb::header_record()), cancelled = before;
  for (long i = 1; i <= kOthers + 1; ++i) {
    tamb::ReservationRecord r = i == mine ? Reservation("John Smith", "20240105", 10)
                                          : Reservation("Mary Jones", "20240105", 9);
    before += Bytes(r);
    if (i != mine) cancelled += Bytes(r);
  }
  const std::vector<std::string> states = {before, cancelled};
  const std::string resv = dir_.file("resv.dat");
  const std::string place = std::to_string(mine + 1);  // places count from 1

  // Starts mobra and brings it to the cancel question.
  auto to_cancel_question = [&]() {
    auto mobra = Launch(MOBRA_BIN, "COM1:", "2024-01-01 10:00:00");
    EXPECT_TRUE(mobra->expect(kPressEnter, 30000)) << mobra->received();
    mobra->type("\r");
    EXPECT_TRUE(mobra->expect("Your choice? ", 30000)) << mobra->received();
    mobra->type("C\r");
    EXPECT_TRUE(mobra->expect("Which reservation do you wish to cancel? ", 30000))
        << mobra->received();
    return mobra;
  };
  auto cancel_to_the_end = [&](Caller& mobra) {
    mobra.type(place + "\r");
    EXPECT_TRUE(mobra.expect("1 reservation(s) deleted.", 30000)) << mobra.received();
    EXPECT_TRUE(mobra.expect(kPressEnter, 30000));
    mobra.type("\r");
    EXPECT_TRUE(mobra.expect("Your choice? ", 30000));
    mobra.type("E\r");
    EXPECT_EQ(mobra.wait_exit(30000), 0) << mobra.received();
  };

  write_file(resv, before);
  double cancel_ms = 0;
  {
    auto mobra = to_cancel_question();
    ASSERT_FALSE(HasFailure());
    auto started = Clock::now();
    mobra->type(place + "\r");
    ASSERT_TRUE(mobra->expect("1 reservation(s) deleted.", 30000)) << mobra->received();
    cancel_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    mobra->type("\r");
    ASSERT_TRUE(mobra->expect("Your choice? ", 30000));
    mobra->type("E\r");
    ASSERT_EQ(mobra->wait_exit(30000), 0);
  }
  ASSERT_EQ(read_file(resv), cancelled);

  int kills = 0, temp_left = 0;
  int seen[2] = {0, 0};
  const auto deadline = Clock::now() + kBudget;
  while (kills < kMaxKills && Clock::now() < deadline) {
    write_file(resv, before);
    {
      auto mobra = to_cancel_question();
      ASSERT_FALSE(HasFailure()) << "kill " << kills;
      mobra->type(place + "\r");
      KillAfter(*mobra, Delay(cancel_ms * 1.6));
    }
    ++kills;
    const std::string after = read_file(resv);
    ASSERT_TRUE(file_exists(resv)) << "kill " << kills;
    ASSERT_EQ(after.size() % kRecord, 0u) << "kill " << kills;
    const int state = StateOf(after, states);
    ASSERT_GE(state, 0) << "kill " << kills << ": the file is neither old nor new, "
                        << after.size() / kRecord << " records";
    ++seen[state];
    if (file_exists(dir_.file("mobra.tmp"))) ++temp_left;

    // The next caller cancels (or finds nothing left to cancel) as if nothing happened.
    if (state == 0) {
      auto again = to_cancel_question();
      ASSERT_FALSE(HasFailure()) << "after kill " << kills;
      cancel_to_the_end(*again);
      ASSERT_FALSE(HasFailure()) << "after kill " << kills;
    } else {
      auto again = Launch(MOBRA_BIN, "COM1:", "2024-01-01 10:00:00");
      ASSERT_TRUE(again->expect(kPressEnter, 30000)) << again->received();
      again->type("\r");
      ASSERT_TRUE(again->expect("Your choice? ", 30000));
      again->type("E\r");
      ASSERT_EQ(again->wait_exit(30000), 0) << "after kill " << kills;
    }
    ASSERT_EQ(read_file(resv), cancelled) << "after kill " << kills;
  }
  std::printf("mobra: %d kills (cancel %.0f ms); left unchanged %d, cancelled %d; "
              "mobra.tmp left by %d\n",
              kills, cancel_ms, seen[0], seen[1], temp_left);
  EXPECT_GE(kills, 10);
}

// ------------------------------------------------------------------ aimed kills

// One system call of an `strace -f` log: "PID name(arguments) = result".
struct TracedCall {
  std::string name;
  std::string line;
};

// The calls of the traced program's first process, in order.
std::vector<TracedCall> ReadTrace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::ifstream in(path);
  std::string line, first_pid;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    size_t start = line.find_first_not_of(' ', space);
    if (start == std::string::npos) continue;
    std::string pid = line.substr(0, space);
    if (first_pid.empty()) first_pid = pid;
    if (pid != first_pid) continue;
    size_t open = line.find('(', start);
    std::string name = line.substr(start, open == std::string::npos ? 0 : open - start);
    if (name.empty() || name.find_first_of(" +-<") != std::string::npos) continue;
    calls.push_back({name, line});
  }
  return calls;
}

// Whether a call of the log touches `path`, named or through a descriptor (-y).
bool Touches(const TracedCall& call, const std::string& path) {
  return call.line.find('"' + path + '"') != std::string::npos ||
         call.line.find('<' + path + '>') != std::string::npos;
}

// A moment of a rewrite to kill the door at: on entering the `occurrence`-th call
// (from 1) of `syscall` that touches `path`; the file is then left in `state`.
// strace counts only the calls that touch the path (-P), so calls elsewhere,
// whose number may vary from run to run, cannot move the aim.
struct KillPoint {
  std::string what;
  std::string syscall;
  std::string path;
  int occurrence;
  int state;
};

// The points of every rewrite through `temp` in `directory`, from a whole run's
// trace. Rewrite k (from 0) moves the file from state k to state k + 1.
std::vector<KillPoint> PointsOf(const std::vector<TracedCall>& calls, const std::string& temp,
                                const std::string& directory) {
  std::vector<KillPoint> points;
  std::map<std::string, int> seen;
  auto at = [&](const TracedCall& c, const std::string& path, std::string what, int state) {
    points.push_back({std::move(what), c.name, path, seen[c.name + " " + path], state});
  };
  int rewrite = 0, writes = 0;
  for (const TracedCall& c : calls) {
    for (const std::string& path : {temp, directory})
      if (Touches(c, path)) ++seen[c.name + " " + path];
    const std::string n = "rewrite " + std::to_string(rewrite + 1);
    if (c.name == "write" && Touches(c, temp) && ++writes == 2)
      at(c, temp, n + ": temporary file partly written", rewrite);
    if (c.name == "unlink" && Touches(c, temp) && rewrite > 0)
      at(c, temp, "between rewrites " + std::to_string(rewrite) + " and " + n.substr(8), rewrite);
    if (c.name == "openat" && Touches(c, temp))
      at(c, temp, n + ": before the temporary file is made", rewrite);
    if (c.name == "fsync" && Touches(c, temp))
      at(c, temp, n + ": temporary file written, not flushed", rewrite);
    if (c.name == "rename" && Touches(c, temp)) {
      at(c, temp, n + ": flushed and closed, not renamed", rewrite);
      ++rewrite;
      writes = 0;
    }
    if (c.name == "fsync" && Touches(c, directory) && rewrite > 0)
      at(c, directory, "rewrite " + std::to_string(rewrite) + ": renamed, directory not flushed",
         rewrite);
  }
  return points;
}

// The door under strace, its log in `log`; with a point, killed there.
std::vector<std::string> Traced(const std::string& log, const char* moment,
                                const KillPoint* point, std::vector<std::string> door) {
  // LeakSanitizer cannot run under ptrace; the other checks of a sanitizer build can.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> argv = {
      "strace", "-f", "-qq", "-y", "-o", log,
      "-E", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1",
      "-E", std::string("FAKETIME=@") + moment,
      "-E", std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0"};
  if (point) {
    argv.insert(argv.end(), {"-P", point->path, "-e",
                             "inject=" + point->syscall + ":signal=KILL:when=" +
                                 std::to_string(point->occurrence)});
  }
  argv.insert(argv.end(), door.begin(), door.end());
  return argv;
}

// True when the log shows the door killed by SIGKILL on entering the aimed call:
// its last call, entered and never left ("= ?").
bool Landed(const std::string& log, const KillPoint& point) {
  std::vector<TracedCall> calls = ReadTrace(log);
  if (calls.empty()) return false;
  const TracedCall& last = calls.back();
  const auto n = std::count_if(calls.begin(), calls.end(), [&](const TracedCall& c) {
    return c.name == point.syscall && Touches(c, point.path);
  });
  const std::string unfinished = " = ?";
  return last.name == point.syscall && Touches(last, point.path) && n == point.occurrence &&
         last.line.size() > unfinished.size() &&
         last.line.compare(last.line.size() - unfinished.size(), unfinished.size(), unfinished) ==
             0 &&
         read_file(log).find("+++ killed by SIGKILL +++") != std::string::npos;
}

class AimedCrashTest : public CrashTest {
 protected:
  void SetUp() override {
    if (!on_path("strace")) {
      SKIP_UNLESS_CI("strace is not installed (scripts/setup installs it)");
    }
  }

  // Runs `drive` on the door once whole under strace, then once killed at every
  // point of every rewrite; after each kill the file must be in the point's state
  // and `finish` (an untraced run) must bring it to the last state.
  template <typename Drive, typename Finish>
  void KillAtEveryPoint(const char* program, const char* com, const char* moment,
                        const char* temp, const std::vector<std::string>& states,
                        size_t rewrites, Drive drive, Finish finish) {
    const std::string resv = dir_.file("resv.dat");
    const std::string log = dir_.file("strace.log");
    write_file(dir_.file("DOOR.SYS"), DoorSys(com));
    const std::vector<std::string> door = {program, dir_.file("velan.cfg"), resv,
                                           dir_.file("DOOR.SYS")};
    // Every traced run starts from the same files, so that it makes the same calls.
    auto run = [&](const KillPoint* point) {
      write_file(resv, states.front());
      for (const char* left : {temp, "tamb.log", "tamb.lck"}) ::unlink(dir_.file(left).c_str());
      CallerOptions options;
      options.argv = Traced(log, moment, point, door);
      options.cwd = dir_.path();
      options.env = {"TERM=dumb"};
      options.line = LineKind::kPipe;
      auto caller = std::make_unique<Caller>(options);
      drive(*caller, point != nullptr);
      return caller;
    };

    { ASSERT_EQ(run(nullptr)->wait_exit(30000), 0); }
    ASSERT_EQ(read_file(resv), states.back()) << "the whole run";
    char* real = ::realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string directory = real;
    std::free(real);
    const std::vector<KillPoint> points =
        PointsOf(ReadTrace(log), directory + "/" + temp, directory);
    // Per rewrite: before the temporary file, partly written, written, flushed,
    // renamed; and one point between each two rewrites.
    ASSERT_EQ(points.size(), rewrites * 5 + (rewrites - 1)) << read_file(log);

    std::map<std::string, int> landed;
    for (const KillPoint& point : points) {
      SCOPED_TRACE(point.what);
      {
        auto killed = run(&point);
        killed->wait_exit(30000);
      }
      if (Landed(log, point)) ++landed[point.what];
      EXPECT_EQ(StateOf(read_file(resv), states), point.state)
          << "killed at: " << (ReadTrace(log).empty() ? "" : ReadTrace(log).back().line);
      finish();
      ASSERT_EQ(StateOf(read_file(resv), states), static_cast<int>(states.size()) - 1)
          << "the run after the kill";
      ASSERT_FALSE(file_exists(dir_.file(temp))) << "the run after the kill";
    }
    for (const KillPoint& point : points) {
      EXPECT_EQ(landed[point.what], 1) << point.what << " (" << point.syscall << " #"
                                       << point.occurrence << ")";
      std::printf("%s: %s (%s #%d on %s): %d kill landed\n", program, point.what.c_str(),
                  point.syscall.c_str(), point.occurrence, point.path.c_str(),
                  landed[point.what]);
    }
  }
};

// velan at 10:05 honours John Smith's 10:00 reservation (a rewrite that marks
// it) and then purges the passed ones (a second rewrite): three states.
TEST_F(AimedCrashTest, VelanKilledAtEachPointOfMarkingAndPurgingLeavesThatPointsRecords) {
  // More records than one block of the rewrite's writes (64), even once purged.
  std::string before = Bytes(tamb::header_record()), marked = before, purged = before;
  for (int i = 1; i <= 150; ++i) {
    tamb::ReservationRecord r = i == 4   ? Reservation("john smith", "20240101", 10)
                                : i % 3 == 0 ? Reservation("Mary Jones", "20231231", 9)
                                             : Reservation("Mary Jones", "20240105", 9);
    before += Bytes(r);
    if (i == 4) r.status = 'I';
    marked += Bytes(r);
    if (i % 3 != 0 || i == 4) purged += Bytes(r);
  }
  auto drive = [](Caller& velan, bool) { velan.type("\r\r\r\r"); };
  auto finish = [&]() {
    auto velan = Launch(VELAN_BIN, "COM0:", "2024-01-01 10:05:00");
    velan->type("\r\r\r\r");
    EXPECT_EQ(velan->wait_exit(30000), 0) << velan->received();
  };
  KillAtEveryPoint(VELAN_BIN, "COM0:", "2024-01-01 10:05:00", "velan.tmp",
                   {before, marked, purged}, 2, drive, finish);
}

// mobra cancels John Smith's reservation: one rewrite, two states.
TEST_F(AimedCrashTest, MobraKilledAtEachPointOfCancellingLeavesThatPointsRecords) {
  std::string before = Bytes(tamb::header_record()), cancelled = before;
  for (int i = 1; i <= 100; ++i) {
    tamb::ReservationRecord r = i == 3 ? Reservation("John Smith", "20240105", 10)
                                       : Reservation("Mary Jones", "20240105", 9);
    before += Bytes(r);
    if (i != 3) cancelled += Bytes(r);
  }
  // Menu, cancel place 4 (the header is place 1), and out again unless killed.
  auto drive = [](Caller& mobra, bool killed) {
    ASSERT_TRUE(mobra.expect(kPressEnter, 30000)) << mobra.received();
    mobra.type("\r");
    ASSERT_TRUE(mobra.expect("Your choice? ", 30000)) << mobra.received();
    mobra.type("C\r");
    ASSERT_TRUE(mobra.expect("Which reservation do you wish to cancel? ", 30000));
    mobra.type("4\r");
    if (killed) return;
    ASSERT_TRUE(mobra.expect("1 reservation(s) deleted.", 30000)) << mobra.received();
    mobra.type("\r");
    ASSERT_TRUE(mobra.expect("Your choice? ", 30000));
    mobra.type("E\r");
  };
  // The next caller cancels, or finds it cancelled and leaves.
  auto finish = [&]() {
    auto mobra = Launch(MOBRA_BIN, "COM1:", "2024-01-01 10:00:00");
    if (read_file(dir_.file("resv.dat")) == before) {
      drive(*mobra, false);
    } else {
      ASSERT_TRUE(mobra->expect(kPressEnter, 30000)) << mobra->received();
      mobra->type("\r");
      ASSERT_TRUE(mobra->expect("Your choice? ", 30000)) << mobra->received();
      mobra->type("E\r");
    }
    EXPECT_EQ(mobra->wait_exit(30000), 0) << mobra->received();
  };
  KillAtEveryPoint(MOBRA_BIN, "COM1:", "2024-01-01 10:00:00", "mobra.tmp",
                   {before, cancelled}, 1, drive, finish);
}

}  // namespace
