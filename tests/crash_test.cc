// Killing the doors in the middle of their rewrites: velan marking and purging,
// mobra cancelling, each on a reservation file of tens of thousands of records so
// that a rewrite takes long enough to be hit. Every kill is SIGKILL at a seeded
// random moment. After each one the file must hold exactly the old or the new
// records, never a mixture or a torn record, and the next run must work even
// with the killed run's temporary file left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/caller.h"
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
    tamb::ConfigBytes bytes = tamb::encode_config(config_);
    write_file(dir_.file("velan.cfg"), std::string(bytes.begin(), bytes.end()));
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

}  // namespace
