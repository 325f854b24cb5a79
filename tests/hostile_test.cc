// Both doors against a hostile line: random bytes, very long lines, escape
// sequences and telnet commands at every prompt, and a caller who hangs up at
// each prompt in turn. The door never crashes, keeps answering, ends soon after a
// hang-up, and leaves the reservation file and the configuration intact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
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
using testing_support::LineKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecord = tamb::kReservationRecordSize;
constexpr char kPressEnter[] = " Press (Enter) to continue: ";
constexpr char kMenu[] = "Your choice? ";
constexpr int kHangUpBoundMs = 10000;

std::string Bytes(const tamb::ReservationRecord& r) {
  tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

tamb::ReservationRecord Reservation(const char* holder, const char* date, int hour, int minute) {
  tamb::ReservationRecord r;
  r.status = 'P';
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600 + minute * 60;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  return r;
}

std::string DoorSys() {
  std::vector<std::string> lines = {
      "COM1:", "2400", "8", "1", "19200", "Y", "Y", "Y", "Y", "John Smith", "Springfield",
      "555-1234", "555-1234", "SECRET", "40", "10", "03/01/24", "3600", "60", "GR", "23", "N",
      "1", "1", "12/31/99", "1", "Z", "0", "0", "0", "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// One step of a caller's way through a door: the prompt it waits for and the
// answer that takes it on.
struct Step {
  const char* prompt;
  const char* answer;
};

// mobra from the welcome through a booking, a listing and a cancel to the exit.
const std::vector<Step> kMobraWay = {
    {kPressEnter, "\r"},
    {kMenu, "R\r"},
    {"(MM/DD/YY): ", "03/05/24\r"},
    {"(HH:MM): ", "10:30\r"},
    {"Is this information correct (N/y)? ", "y"},
    {kPressEnter, "\r"},
    {kMenu, "L\r"},
    {"(Y/A)? ", "A\r"},
    {kPressEnter, "\r"},
    {kMenu, "C\r"},
    {"Which reservation do you wish to cancel? ", "2\r"},
    {kPressEnter, "\r"},
    {kMenu, "E\r"},
};

// velan's logons: one with nothing reserved, one shortened by another caller's
// coming reservation, one denied by another caller's active one.
struct Logon {
  const char* name;
  const char* moment;
  std::vector<Step> way;
};
const std::vector<Logon> kLogons = {
    {"regular", "2024-03-02 08:00:00", {{kPressEnter, "\r"}}},
    {"shortened", "2024-03-02 09:45:00",
     {{"shortened", ""}, {kPressEnter, "\r"}, {kPressEnter, "\r"}}},
    {"denied", "2024-03-02 10:05:00", {{"Please try back after", ""}, {kPressEnter, "\r"}}},
};

// One door's own directory: configuration, drop file and reservation file.
class Site {
 public:
  Site() {
    config_.grace_period = 600;
    config_.max_reservations = 5;
    config_.permanent_security = 999999;
    config_.multinode = 'Y';
    config_.lock_held = ' ';
    tamb::set_text(config_.files_path, dir_.path() + "/");
    tamb::set_text(config_.time_zone, "EST");
    tamb::ConfigBytes bytes = tamb::encode_config(config_);
    config_bytes_ = std::string(bytes.begin(), bytes.end());
    write_file(dir_.file("DOOR.SYS"), DoorSys());
    write_file(dir_.file("velan.cfg"), config_bytes_);
    write_file(dir_.file("resv.dat"), Bytes(tamb::header_record()) +
                                          Bytes(Reservation("John Smith", "20240310", 9, 0)) +
                                          Bytes(Reservation("Mary Jones", "20240302", 10, 0)));
  }

  std::unique_ptr<Caller> Launch(const char* program, const char* moment) {
    CallerOptions options;
    options.argv = {program, dir_.file("velan.cfg"), dir_.file("resv.dat"), dir_.file("DOOR.SYS")};
    options.cwd = dir_.path();
    // faketime would run the door as its child and hold the line open after the
    // door drops it; the library is preloaded instead.
    options.env = {"TERM=dumb", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1",
                   std::string("FAKETIME=@") + moment};
    options.line = LineKind::kPipe;
    // Starting a program forks and sets the environment for the child: one at a time.
    static std::mutex launching;
    std::lock_guard<std::mutex> hold(launching);
    return std::make_unique<Caller>(options);
  }

  // The files the door may change are still whole; the configuration is untouched.
  void ExpectFilesIntact(const std::string& when) {
    const std::string resv = read_file(dir_.file("resv.dat"));
    EXPECT_EQ(resv.size() % kRecord, 0u) << when;
    EXPECT_EQ(resv.substr(0, kRecord), Bytes(tamb::header_record())) << when;
    EXPECT_EQ(read_file(dir_.file("velan.cfg")), config_bytes_) << when;
  }

  std::string Reservations() const { return read_file(dir_.file("resv.dat")); }

 private:
  TempDir dir_;
  tamb::ConfigRecord config_;
  std::string config_bytes_;
};

// The slowest end after a hang-up so far, in milliseconds.
std::atomic<int> slowest_hang_up_ms{0};

// Hangs up and waits for the door to end on its own: status 0, no signal.
void HangUpAndExpectExit(Caller& door, const std::string& when) {
  door.hang_up();
  const auto start = Clock::now();
  EXPECT_EQ(door.wait_exit(kHangUpBoundMs), 0) << when << "\n" << door.sysop_output();
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  int seen = slowest_hang_up_ms.load();
  while (ms > seen && !slowest_hang_up_ms.compare_exchange_weak(seen, ms)) {
  }
}

// The tail of what a caller received, for failure messages.
std::string Tail(const Caller& c) {
  const std::string& r = c.received();
  return r.substr(r.size() > 1500 ? r.size() - 1500 : 0);
}

// A door takes some five seconds to notice a dead line (ten carrier readings),
// so cases run side by side, a few at a time.
void RunCases(int count, const std::function<void(int)>& run_case) {
  constexpr int kAtOnce = 8;
  for (int first = 0; first < count; first += kAtOnce) {
    std::vector<std::thread> wave;
    for (int i = first; i < count && i < first + kAtOnce; ++i) wave.emplace_back(run_case, i);
    for (auto& t : wave) t.join();
  }
}

TEST(HostileTest, MobraEndsSoonAfterAHangUpAtEveryPrompt) {
  RunCases(static_cast<int>(kMobraWay.size()), [](int at) {
    Site site;
    auto mobra = site.Launch(MOBRA_BIN, "2024-03-02 10:00:00");
    for (int i = 0; i < at; ++i) {
      ASSERT_TRUE(mobra->expect(kMobraWay[i].prompt)) << i << "\n" << Tail(*mobra);
      mobra->type(kMobraWay[i].answer);
    }
    ASSERT_TRUE(mobra->expect(kMobraWay[at].prompt)) << at << "\n" << Tail(*mobra);
    HangUpAndExpectExit(*mobra, "hung up at mobra prompt " + std::to_string(at));
    site.ExpectFilesIntact("after the hang-up at mobra prompt " + std::to_string(at));
  });
  std::printf("mobra: hung up at %zu prompts, slowest end %d ms\n", kMobraWay.size(),
              slowest_hang_up_ms.load());
}

TEST(HostileTest, VelanEndsSoonAfterAHangUpAtEveryPrompt) {
  // Each logon is hung up before any prompt, then at each one.
  std::vector<std::pair<const Logon*, size_t>> cases;
  for (const Logon& logon : kLogons)
    for (size_t at = 0; at <= logon.way.size(); ++at) cases.push_back({&logon, at});
  RunCases(static_cast<int>(cases.size()), [&](int c) {
    const Logon& logon = *cases[c].first;
    const size_t at = cases[c].second;
    Site site;
    auto velan = site.Launch(VELAN_BIN, logon.moment);
    for (size_t i = 0; i < at; ++i) {
      ASSERT_TRUE(velan->expect(logon.way[i].prompt)) << logon.name << " " << i << "\n"
                                                      << Tail(*velan);
      velan->type(logon.way[i].answer);
    }
    HangUpAndExpectExit(*velan, std::string(logon.name) + " hung up at " + std::to_string(at));
    site.ExpectFilesIntact(std::string(logon.name) + " after the hang-up at " + std::to_string(at));
  });
  std::printf("velan: %zu hang-ups, slowest end %d ms\n", cases.size(), slowest_hang_up_ms.load());
}

// Junk typed before each answer; the backspaces clear what the line editor kept,
// so the real answer that follows still takes the caller on. None of it holds Y,
// N or an Enter, which the confirmation question takes as answers.
struct Junk {
  const char* name;
  std::string bytes;
};
std::vector<Junk> Junks() {
  std::string erase(130, '\b');
  std::string escapes = "\x1b[A\x1b[B\x1b[1;5D\x1bOP\x1b[2J\x1b[6c\x1b]0;title\x07\x1b[?25l\x1b";
  std::string telnet = "\xff\xfb\x01\xff\xfd\x03\xff\xfa\x18\x01\xff\xf0\xff\xf4\xff\xff\xff\xf6";
  return {
      {"a very long line", std::string(4000, 'x') + erase},
      {"escape sequences", escapes + erase},
      {"telnet commands", telnet + erase},
  };
}

TEST(HostileTest, MobraKeepsAnsweringWithJunkAtEveryPrompt) {
  const std::vector<Junk> junks = Junks();
  RunCases(static_cast<int>(junks.size()), [&](int j) {
    const Junk& junk = junks[j];
    Site site;
    auto mobra = site.Launch(MOBRA_BIN, "2024-03-02 10:00:00");
    for (size_t i = 0; i < kMobraWay.size(); ++i) {
      ASSERT_TRUE(mobra->expect(kMobraWay[i].prompt, 15000))
          << junk.name << " before prompt " << i << "\n" << Tail(*mobra);
      mobra->type(junk.bytes);
      mobra->type(kMobraWay[i].answer);
    }
    EXPECT_EQ(mobra->wait_exit(kHangUpBoundMs), 0) << junk.name;
    site.ExpectFilesIntact(junk.name);
    // The booking and the cancel went through the junk: one record in, one out.
    EXPECT_EQ(site.Reservations().size(), 3 * kRecord) << junk.name;
  });
}

TEST(HostileTest, VelanKeepsAnsweringWithJunkAtEveryPrompt) {
  const std::vector<Junk> junks = Junks();
  const int count = static_cast<int>(junks.size() * kLogons.size());
  RunCases(count, [&](int c) {
    const Junk& junk = junks[c / kLogons.size()];
    const Logon& logon = kLogons[c % kLogons.size()];
    Site site;
    auto velan = site.Launch(VELAN_BIN, logon.moment);
    for (const Step& step : logon.way) {
      ASSERT_TRUE(velan->expect(step.prompt, 15000)) << junk.name << " " << logon.name << "\n"
                                                     << Tail(*velan);
      velan->type(junk.bytes);
      velan->type(step.answer);
    }
    EXPECT_EQ(velan->wait_exit(kHangUpBoundMs), 0) << junk.name << " " << logon.name;
    site.ExpectFilesIntact(std::string(junk.name) + " " + logon.name);
  });
}

// Random bytes, NULs and line ends included, in bursts; then the caller resumes
// held output, presses Enter, and hangs up.
TEST(HostileTest, DoorsSurviveRandomBytesAndEndAfterTheHangUp) {
  constexpr int kRuns = 24;
  std::atomic<int> answered{0};
  std::atomic<size_t> bytes_sent{0};
  RunCases(kRuns, [&](int run) {
    std::mt19937 random(19920305 + run);
    const bool booking = run % 2 == 0;
    Site site;
    auto door = booking ? site.Launch(MOBRA_BIN, "2024-03-02 10:00:00")
                        : site.Launch(VELAN_BIN, kLogons[run / 2 % kLogons.size()].moment);
    for (int burst = 0; burst < 12; ++burst) {
      std::string bytes(std::uniform_int_distribution<int>(1, 200)(random), '\0');
      for (char& c : bytes)
        c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
      door->type(bytes);
      bytes_sent += bytes.size();
      door->expect("\x01\x02\x03", 20);  // take in the output meanwhile
    }
    // Still there? Then it answers an Enter (after Ctrl-Q, in case output is held).
    if (!door->wait_line_closed(200)) {
      const size_t before = door->received().size();
      door->type("\x11\r");
      door->expect("\x01\x02\x03", 3000);
      if (door->received().size() > before)
        ++answered;
      else if (!door->wait_line_closed(0))
        ADD_FAILURE() << "run " << run << ": the door stopped answering\n" << Tail(*door);
    }
    HangUpAndExpectExit(*door, "random bytes, run " + std::to_string(run));
    site.ExpectFilesIntact("random bytes, run " + std::to_string(run));
  });
  std::printf("random bytes: %d runs, %zu bytes, %d doors still answering at the end, "
              "slowest end after a hang-up %d ms\n",
              kRuns, bytes_sent.load(), answered.load(), slowest_hang_up_ms.load());
}

}  // namespace
