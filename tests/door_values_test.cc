// Values a door works out and hands on, each shown changing what happens end to
// end: the daily flag and the caller's level that mobra passes to the access
// windows, the minutes left that velan reads from the drop file and weighs
// against the next reservation. The checks themselves have their own unit
// tests; these show the doors pass them the right values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "common/time_bank.h"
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

constexpr char kPressEnter[] = " Press (Enter) to continue: ";
constexpr char kMenu[] = "Your choice? ";
constexpr char kRefused[] = "Your security level denies your reservation for this time.";

int32_t At(int hour, int minute) {
  return hour * 3600 + minute * 60;
}

std::string Bytes(const tamb::ReservationRecord& r) {
  tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// DOOR.SYS of John Smith on node 2, remote on COM1 or local on COM0.
std::string DoorSys(const char* com, int level, int minutes_left) {
  const std::vector<std::string> lines = {
      com,        "2400",      "8",   "2",   "19200", "Y",  "Y",        "Y",
      "Y",        "John Smith", "Town", "555", "555",   "SECRET", std::to_string(level),
      "10",       "03/01/24",  std::to_string(minutes_left * 60),   std::to_string(minutes_left),
      "NG",       "23",        "N",   "1",   "1",     "12/31/99", "1",  "Z",
      "0",        "0",         "0",   "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

class DoorValuesTest : public ::testing::Test {
 protected:
  DoorValuesTest() {
    config_.grace_period = 600;
    config_.max_reservations = 5;
    config_.multinode = 'Y';
    config_.lock_held = ' ';
    tamb::set_text(config_.files_path, dir_.path() + "/");
    tamb::set_text(config_.time_zone, "EST");
  }
  std::unique_ptr<Caller> Launch(const char* program, const char* moment) {
    testing_support::write_config(dir_.file("velan.cfg"), config_);
    CallerOptions options;
    options.argv = {program, dir_.file("velan.cfg"), dir_.file("resv.dat"),
                    dir_.file("DOOR.SYS")};
    options.cwd = dir_.path();
    options.faketime = moment;
    options.line = LineKind::kPipe;
    options.env = {"TERM=dumb"};
    return std::make_unique<Caller>(options);
  }
  size_t Records() const {
    return read_file(dir_.file("resv.dat")).size() / tamb::kReservationRecordSize;
  }

  TempDir dir_;
  tamb::ConfigRecord config_;
};

// A Saturday window 18:00-23:00 for level 50. Callers from level 40 may book
// daily. The door's moment is a Wednesday, so a daily booking meets the
// Saturday window only through the daily flag, and a stale weekday cannot.
TEST_F(DoorValuesTest, MobraPassesTheDailyFlagAndTheCallersLevelToTheAccessWindows) {
  struct Case {
    int level;
    bool daily;
    const char* date;  // for a dated booking
    const char* time;
    bool refused;
  } cases[] = {
      {40, true, "", "20:00", true},          {50, true, "", "20:00", false},
      {40, true, "", "17:59", false},         {49, false, "03/02/24", "20:00", true},
      {50, false, "03/02/24", "20:00", false}, {40, false, "03/06/24", "20:00", false},
  };
  config_.permanent_security = 40;
  config_.window_count = 1;
  config_.window_day[0] = 6;
  config_.window_start[0] = At(18, 0);
  config_.window_stop[0] = At(23, 0);
  config_.window_level[0] = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + (c.daily ? " daily " : " dated ") + c.time);
    write_file(dir_.file("resv.dat"), Bytes(tamb::header_record()));
    write_file(dir_.file("DOOR.SYS"), DoorSys("COM1:", c.level, 60));
    auto mobra = Launch(MOBRA_BIN, "2024-03-06 10:00:00");
    ASSERT_TRUE(mobra->expect(kPressEnter)) << mobra->received();
    mobra->type("\r");
    ASSERT_TRUE(mobra->expect(kMenu)) << mobra->received();
    mobra->type("R\r");
    ASSERT_TRUE(mobra->expect("Is this reservation to be repeated daily (N/y)?"));
    mobra->type(c.daily ? "Y\r" : "N\r");
    if (!c.daily) {
      ASSERT_TRUE(mobra->expect("(MM/DD/YY): ")) << mobra->received();
      mobra->type(std::string(c.date) + "\r");
    }
    ASSERT_TRUE(mobra->expect("(HH:MM): ")) << mobra->received();
    mobra->type(std::string(c.time) + "\r");
    ASSERT_TRUE(mobra->expect("Is this information correct (N/y)? ")) << mobra->received();
    mobra->type("y");
    ASSERT_EQ(mobra->expect_first({kRefused, kPressEnter}), c.refused ? 0 : 1)
        << mobra->received();
    if (!c.refused) mobra->type("\r");
    ASSERT_TRUE(mobra->expect(kMenu)) << mobra->received();
    mobra->type("E\r");
    EXPECT_EQ(mobra->wait_exit(), 0);
    EXPECT_EQ(Records(), c.refused ? 1u : 2u);
  }
}

// Mary Jones holds 11:00; John Smith logs on at 10:15:30, 45 minutes before it.
// Only the minutes the drop file gives decide whether his session is cut, and
// what is cut is banked.
TEST_F(DoorValuesTest, VelanWeighsTheDropFilesMinutesLeftAgainstTheNextReservation) {
  struct Case {
    int minutes_left;
    int banked;  // 0: not shortened
  } cases[] = {{60, 15}, {46, 1}, {45, 0}, {10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes_left);
    tamb::ReservationRecord r;
    r.status = 'P';
    tamb::set_text(r.date, "20240101");
    r.start_seconds = At(11, 0);
    tamb::set_text(r.holder, "Mary Jones");
    tamb::set_text(r.booked_by, "Mary Jones");
    write_file(dir_.file("resv.dat"), Bytes(tamb::header_record()) + Bytes(r));
    write_file(dir_.file("DOOR.SYS"), DoorSys("COM0:", 50, c.minutes_left));
    ::unlink(dir_.file("bank.2").c_str());
    auto velan = Launch(VELAN_BIN, "2024-01-01 10:15:30");
    velan->type("\r\r\r");
    EXPECT_EQ(velan->wait_exit(), 0) << velan->received();
    EXPECT_EQ(velan->received().find("your session has been shortened to 45 minutes") !=
                  std::string::npos,
              c.banked > 0)
        << velan->received();
    tamb::BankRecord bank;
    ASSERT_EQ(tamb::read_bank(dir_.file("bank.2"), bank).ok(), c.banked > 0);
    if (c.banked > 0) {
      EXPECT_EQ(bank.minutes, c.banked);
    }
  }
}

}  // namespace
