#include "booking/booking_door.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/booking_fixture.h"
#include "testing/fake_booking_kit.h"
#include "testing/temp_dir.h"

namespace booking {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The whole menu through the kit seam: a caller, John Smith at security 50, on a
// board whose files are in a temporary directory; the farewell display exists.
class BookingDoorTest : public ::testing::Test {
 protected:
  BookingDoorTest() {
    config_.grace_period = 600;
    config_.max_reservations = 3;
    config_.permanent_security = 999999;
    tamb::set_text(config_.files_path, dir_.path() + "/");
    write_file(dir_.file("mobraout.asc"), "Bye\r\n");
  }

  void Records(const std::vector<tamb::ReservationRecord>& records) {
    std::vector<tamb::ReservationRecord> all = {tamb::header_record()};
    all.insert(all.end(), records.begin(), records.end());
    write_file(resv(), file_bytes(all));
  }

  // Runs the door with the caller typing `typed`; the transcript is in seen_.
  BookingOutcome Run(std::vector<std::string> typed, const std::string& caller = "John Smith") {
    ScriptedKit kit(std::move(typed));
    BookingDoor door(kit, BookingCaller{caller, "Sysop Sam", false, "50"}, config_, resv());
    BookingOutcome outcome = door.run();
    seen_ = kit.transcript;
    unanswered_ = kit.unanswered();
    return outcome;
  }

  bool Seen(const std::string& text) const { return seen_.find(text) != std::string::npos; }
  bool Farewell() const { return Seen("<File " + dir_.file("mobraout.asc") + ">"); }
  std::string resv() const { return dir_.file("resv.dat"); }
  std::string Log() const { return read_file(dir_.file("tamb.log")); }

  TempDir dir_;
  tamb::ConfigRecord config_;
  std::string seen_;
  size_t unanswered_ = 0;
};

TEST_F(BookingDoorTest, EveryWayOutShowsTheFarewellAndEndsWithStatusZero) {
  struct Case {
    const char* what;
    std::vector<std::string> typed;
  } cases[] = {
      {"E at the menu", {"E"}},
      {"Enter at the menu", {""}},
      {"Enter at the date", {"R", ""}},
      {"Enter at the time", {"R", "01/15/24", ""}},
      {"Enter at the confirmation", {"R", "01/15/24", "10:00", ""}},
      {"the caller hangs up", {"L"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BookingOutcome outcome = Run(c.typed);
    EXPECT_EQ(outcome.end, BookingEnd::kLeft);
    EXPECT_TRUE(outcome.lock_failure.ok());
    EXPECT_TRUE(Farewell()) << seen_;
    EXPECT_EQ(unanswered_, 0u);
    EXPECT_EQ(read_records(resv()).size(), 1u) << "nothing was booked";
  }
}

TEST_F(BookingDoorTest, GreetsAndListsTheCallersOwnBeforeTheMenu) {
  Records({reservation("John Smith", "20240115", "10:00"), reservation("Mary Jones", "20240116", "11:00")});
  Run({"E"});
  size_t welcome = seen_.find("Welcome to the Mobrasta.");
  size_t own = seen_.find("You have the following reservations:");
  size_t menu = seen_.find("Select an option: ");
  ASSERT_NE(welcome, std::string::npos) << seen_;
  ASSERT_NE(own, std::string::npos) << seen_;
  ASSERT_NE(menu, std::string::npos) << seen_;
  EXPECT_LT(welcome, own);
  EXPECT_LT(own, menu);
  EXPECT_TRUE(Seen("Reservation records for John Smith"));
  EXPECT_FALSE(Seen("Mary Jones")) << seen_;
}

TEST_F(BookingDoorTest, MakingAReservationStoresItLogsItAndCountsIt) {
  config_.max_reservations = 1;
  BookingOutcome outcome = Run({"R", "01/15/24", "10:00", "Y", "R", "E"});
  EXPECT_EQ(outcome.end, BookingEnd::kLeft);
  std::vector<tamb::ReservationRecord> records = read_records(resv());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].status, 'P');
  EXPECT_EQ(tamb::text_of(records[1].date), "20240115");
  EXPECT_EQ(records[1].start_seconds, 10 * 3600);
  EXPECT_EQ(tamb::text_of(records[1].holder), "John Smith");
  EXPECT_EQ(tamb::text_of(records[1].booked_by), "John Smith");
  EXPECT_NE(Log().find("John Smith has reserved this board "), std::string::npos) << Log();
  // The second R finds the one just made counted against the limit.
  EXPECT_TRUE(Seen("Sorry, you have the maximum number of pending reservations (1)")) << seen_;
}

// The limit at the maximum and on both sides of it, with the caller's pending
// reservations recounted by the listing at start-up: one at 00:00 counts, one
// whose start lies before the day's first second does not.
TEST_F(BookingDoorTest, TheLimitRefusesAtTheMaximumAndAboveCountingTheDaysFirstSecond) {
  config_.max_reservations = 2;
  tamb::ReservationRecord before_midnight = reservation("John Smith", "20240114", "00:00");
  before_midnight.start_seconds = -1;
  struct Case {
    const char* what;
    std::vector<tamb::ReservationRecord> own;
    int refused_with;  // 0: the date is asked
  } cases[] = {
      {"one below", {reservation("John Smith", "20240115", "10:00")}, 0},
      {"at the maximum",
       {reservation("John Smith", "20240115", "10:00"),
        reservation("John Smith", "20240116", "11:00")},
       2},
      {"above it",
       {reservation("John Smith", "20240115", "10:00"),
        reservation("John Smith", "20240116", "11:00"),
        reservation("John Smith", "20240117", "12:00")},
       3},
      {"at the maximum with one at 00:00",
       {reservation("John Smith", "20240115", "00:00"),
        reservation("John Smith", "20240116", "11:00")},
       2},
      {"one below, with a start before the day",
       {before_midnight, reservation("John Smith", "20240116", "11:00")},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records(c.own);
    Run({"R", "", "E"});
    const std::string sorry = "Sorry, you have the maximum number of pending reservations (" +
                              std::to_string(c.refused_with) + ")";
    EXPECT_EQ(Seen("Sorry, you have the maximum"), c.refused_with > 0) << seen_;
    if (c.refused_with > 0) {
      EXPECT_TRUE(Seen(sorry)) << seen_;
    }
    EXPECT_EQ(Seen("Enter the date that you wish"), c.refused_with == 0) << seen_;
  }
}

// Only a caller at or above the permanent level is asked about a daily booking.
TEST_F(BookingDoorTest, TheDailyQuestionFromThePermanentLevelUp) {
  const struct {
    int32_t permanent;
    bool asked;
  } cases[] = {{49, true}, {50, true}, {51, false}};  // the caller is at 50
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permanent);
    config_.permanent_security = c.permanent;
    Run({"R", "N", "", "E"});
    EXPECT_EQ(Seen("Is this reservation to be repeated daily (N/y)?"), c.asked) << seen_;
  }
}

TEST_F(BookingDoorTest, WrongAnswersAreAskedAgainWithTheirMessage) {
  struct Case {
    std::vector<std::string> typed;
    const char* message;
  } cases[] = {
      {{"X", "E"}, "You must select one of E, R, C, or L!"},
      {{"R", "1/15/24", ""}, "The date must be entered in MM/DD/YY format, including the slashes!"},
      {{"R", "02/30/24", ""}, "Invalid date, try again"},
      {{"R", "01/15/24", "1000", ""}, "The time must be entered in HH:MM format, including the colon!"},
      {{"R", "01/15/24", "24:00", ""}, "The hour portion must be 00 to 23 inclusive!"},
      {{"R", "01/15/24", "10:60", ""}, "The minute portion must be 00 to 59 inclusive!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Run(c.typed);
    EXPECT_TRUE(Seen(c.message)) << seen_;
    EXPECT_TRUE(Farewell());
  }
}

TEST_F(BookingDoorTest, AnsweringNoAsksForTheDateAgain) {
  Run({"R", "01/15/24", "10:00", "N", "01/16/24", "11:00", "Y", "E"});
  std::vector<tamb::ReservationRecord> records = read_records(resv());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(tamb::text_of(records[1].date), "20240116");
  EXPECT_EQ(records[1].start_seconds, 11 * 3600);
}

// The confirmation is one key, read as it is typed: "n" and "y" answer as well.
TEST_F(BookingDoorTest, TheConfirmationTakesEitherCase) {
  Run({"R", "01/15/24", "10:00", "n", "01/16/24", "11:00", "y", "E"});
  std::vector<tamb::ReservationRecord> records = read_records(resv());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(tamb::text_of(records[1].date), "20240116");
  EXPECT_EQ(records[1].start_seconds, 11 * 3600);
}

// Another caller's reservation is listed by its place and time, not its holder.
TEST_F(BookingDoorTest, ListingShowsTheCallersOwnOrAll) {
  Records({reservation("John Smith", "20240115", "10:00"), reservation("Mary Jones", "20240116", "11:00")});
  struct Case {
    const char* answer;
    bool others_shown;
  } cases[] = {{"Y", false}, {"", false}, {"A", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Run({"L", c.answer, "E"});
    size_t menu = seen_.find("Your choice? L");
    ASSERT_NE(menu, std::string::npos) << seen_;
    std::string listing = seen_.substr(menu);
    EXPECT_NE(listing.find("(2)      Date: 01/15/2024 at: 10:00"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("(3)      Date: 01/16/2024 at: 11:00") != std::string::npos,
              c.others_shown)
        << listing;
    EXPECT_EQ(listing.find("Mary Jones"), std::string::npos) << listing;
  }
}

TEST_F(BookingDoorTest, CancellingTakesOnlyTheCallersOwn) {
  Records({reservation("Mary Jones", "20240116", "11:00"), reservation("John Smith", "20240115", "10:00")});
  struct Case {
    const char* place;
    const char* message;
    size_t records_left;
    bool logged;
  } cases[] = {
      {"3", "1 reservation(s) deleted.", 2, true},
      {"2", "This reservation is NOT yours!.  You can't delete it.", 3, false},
      {"9", "Reservation number out of range!", 3, false},
      // The range is 1 to the records read, the header at place 1 included.
      {"4", "Reservation number out of range!", 3, false},
      {"0", "Reservation number out of range!", 3, false},
      {"1", "Reservation number out of range!", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    Records({reservation("Mary Jones", "20240116", "11:00"),
             reservation("John Smith", "20240115", "10:00")});
    write_file(dir_.file("tamb.log"), "");
    struct stat before {};
    ASSERT_EQ(stat(resv().c_str(), &before), 0);
    Run({"C", c.place, "E"});
    EXPECT_TRUE(Seen(c.message)) << seen_;
    // A number outside the places read changes nothing: the file is not even rewritten.
    if (c.place != std::string("1") && c.records_left == 3 && !c.logged &&
        std::string(c.message) == "Reservation number out of range!") {
      struct stat after {};
      ASSERT_EQ(stat(resv().c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten for a number out of range";
    }
    std::vector<tamb::ReservationRecord> records = read_records(resv());
    EXPECT_EQ(records.size(), c.records_left);
    EXPECT_EQ(Log().find("John Smith, cancelled 1 (all) reservations") != std::string::npos,
              c.logged)
        << Log();
    if (c.records_left == 2) {
      EXPECT_EQ(tamb::text_of(records[1].holder), "Mary Jones");
    }
  }
}

TEST_F(BookingDoorTest, TheSysopMayCancelAnyone) {
  Records({reservation("Mary Jones", "20240116", "11:00"), reservation("Sysop Sam", "20240117", "09:00")});
  Run({"C", "2", "E"}, "Sysop Sam");
  EXPECT_TRUE(Seen("1 reservation(s) deleted.")) << seen_;
  std::vector<tamb::ReservationRecord> records = read_records(resv());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(tamb::text_of(records[1].holder), "Sysop Sam");
}

// A node lock that cannot be had ends the session with the lock's status and
// message, for the program to give after the door session is closed.
TEST_F(BookingDoorTest, ALockThatCannotBeHadEndsWithItsStatusAndMessage) {
  config_.multinode = 'Y';
  tamb::set_text(config_.files_path, dir_.file("missing") + "/");
  BookingOutcome outcome = Run({"R", "01/15/24", "10:00", "Y", "E"});
  EXPECT_EQ(outcome.end, BookingEnd::kLockFailed);
  EXPECT_EQ(tamb::lock_exit_status(outcome.lock_failure), 1);
  const std::string message = tamb::lock_failure_text(outcome.lock_failure);
  EXPECT_EQ(message.rfind("Unable to create the lock file ", 0), 0u) << message;
  EXPECT_FALSE(Farewell());
}

// The log line of a booking or a cancel is written under the same take of the
// node lock as the change it records: no other node can come between them, and
// no change is made whose line then waits on the lock. The clock notes how deep
// the lock is when the line's time is read: 2 is the change's take and the log's
// own, nested.
class LockDepthKit : public ScriptedKit {
 public:
  LockDepthKit(std::vector<std::string> typed, const tamb::ConfigRecord& config)
      : ScriptedKit(std::move(typed)), clock_(config) {}
  const tamb::Clock& clock() const override { return clock_; }
  const std::vector<int>& depths() const { return clock_.depths; }

 private:
  struct DepthClock : tamb::Clock {
    explicit DepthClock(const tamb::ConfigRecord& c) : config(c) {}
    tamb::LocalTime now() const override {
      depths.push_back(config.lock_depth);
      return {2024, 1, 1, 10, 0, 0, 1};
    }
    const tamb::ConfigRecord& config;
    mutable std::vector<int> depths;
  } clock_;
};

TEST_F(BookingDoorTest, BookingsAndCancelsAreLoggedUnderTheLockTakenForTheChange) {
  config_.multinode = 'Y';
  const struct {
    const char* what;
    std::vector<std::string> typed;
    const char* logged;
  } cases[] = {
      {"booking", {"R", "01/15/24", "10:00", "Y", "E"}, "John Smith has reserved this board "},
      {"cancel", {"C", "2", "E"}, "John Smith, cancelled 1 (all) reservations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Records({reservation("John Smith", "20240116", "11:00")});
    write_file(dir_.file("tamb.log"), "");
    LockDepthKit kit(c.typed, config_);
    BookingDoor door(kit, BookingCaller{"John Smith", "Sysop Sam", false, "50"}, config_, resv());
    EXPECT_EQ(door.run().end, BookingEnd::kLeft);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    EXPECT_EQ(kit.depths(), std::vector<int>{2});
    EXPECT_EQ(config_.lock_depth, 0);
  }
}

}  // namespace
}  // namespace booking

namespace booking {
namespace {

// Runs `between` once the caller has chosen C, before C's listing.
class KitWithAMomentBeforeC : public ScriptedKit {
 public:
  using ScriptedKit::ScriptedKit;
  const std::string& read_line() override {
    const std::string& line = ScriptedKit::read_line();
    if (line == "C" && between) between();
    return line;
  }
  std::function<void()> between;
};

// C lists the caller's own again; while the file is as the first listing saw it
// the lines are those shown, but a booking another node appended or a rewrite
// in between is read and listed, and can be cancelled by its number.
TEST(BookingDoorListingAgainTest, CListsWhatTheFileHoldsNowEvenWhenOnlyAnotherNodeChangedIt) {
  const struct {
    const char* what;
    int change;  // 0 none, 1 another node appends one of John's, 2 one is rewritten away
    const char* listed_at_c;
    int listed_lines;  // "(n)" lines in the whole transcript
  } cases[] = {
      {"unchanged", 0, "(2)      Date: 01/15/2024 at: 10:00", 2},
      {"appended", 1, "(4)      Date: 02/20/2024 at: 09:00", 3},
      {"rewritten", 2, "     No reservation records found!", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    tamb::ConfigRecord config;
    config.max_reservations = 3;
    tamb::set_text(config.files_path, dir.path() + "/");
    const std::string resv = dir.file("resv.dat");
    std::vector<tamb::ReservationRecord> records = {
        tamb::header_record(), reservation("John Smith", "20240115", "10:00"),
        reservation("Mary Jones", "20240116", "11:00")};
    write_file(resv, file_bytes(records));
    KitWithAMomentBeforeC kit({"C", "", "E"});
    kit.between = [&] {
      if (c.change == 1) {
        records.push_back(reservation("John Smith", "20240220", "09:00"));
        write_file(resv, file_bytes(records));  // same inode, one record more
      } else if (c.change == 2) {
        records.erase(records.begin() + 1);
        const std::string temp = dir.file("other.tmp");
        write_file(temp, file_bytes(records));
        ASSERT_EQ(::rename(temp.c_str(), resv.c_str()), 0);
      }
    };
    BookingDoor door(kit, BookingCaller{"John Smith", "Sysop Sam", false, "50"}, config, resv);
    door.run();
    const std::string& seen = kit.transcript;
    const size_t at_c = seen.find("C\n");
    ASSERT_NE(at_c, std::string::npos) << seen;
    EXPECT_NE(seen.find(c.listed_at_c, at_c), std::string::npos) << seen;
    int lines = 0;
    for (size_t at = 0; (at = seen.find("Date: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.listed_lines) << seen;
  }
}

}  // namespace
}  // namespace booking
