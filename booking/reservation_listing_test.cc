/*
 * Checks the wording of a listing line, then the choice and numbering of records read back from a
 * real file. The fixture writes records into a temporary directory, lists them through a newly
 * opened reader and collects the lines, so that tests compare both the text and the counts. Most
 * tests put a header record first, which takes place 1 and is never listed.
 */
#include "booking/reservation_listing.h"

#include <gtest/gtest.h>

#include "testing/booking_fixture.h"

namespace booking {
namespace {

using testing_support::TempDir;

// The last case has a date field of four characters: month and day come out empty, and the year is
// what there is.
TEST(ListingLineTest, ShowsPlaceDateAndTime) {
  const struct {
    tamb::ReservationRecord record;
    long number;
    bool with_holder;
    const char* line;
  } cases[] = {
      {reservation("John Smith", "19930102", "10:00"), 2, false,
       "(2)      Date: 01/02/1993 at: 10:00"},
      {reservation("John Smith", "DAILY", "08:05"), 3, false,
       "(3)      Date: Every day at : 08:05"},
      {reservation("John Smith", "20240302", "23:59"), 12, true,
       "(12) John Smith:      Date: 03/02/2024 at: 23:59"},
      {reservation("Ann", "1993", "00:00"), 4, false, "(4)      Date: //1993 at: 00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listing_line(c.number, c.record, c.with_holder), c.line);
  }
}

// The same wording without number or holder, for a daily and for a dated reservation.
TEST(ListingLineTest, WhenTextIsTheLogLinesEnding) {
  EXPECT_EQ(when_text(reservation("A", "DAILY", "08:05")), "Every day at : 08:05");
  EXPECT_EQ(when_text(reservation("A", "20240302", "18:00")), "03/02/2024 at: 18:00");
}

class ListReservationsTest : public ::testing::Test {
 protected:
  void Write(const std::vector<tamb::ReservationRecord>& records) {
    testing_support::write_file(path_, file_bytes(records));
  }
  // Clears the lines and opens the file anew, so a test may list the same file several times as
  // different callers. What an earlier call collected has to be compared before the next one.
  ListingCounts List(const std::string& caller, bool only_own, bool sysop) {
    lines_.clear();
    tamb::ReservationReader reader;
    EXPECT_TRUE(reader.open(path_).ok());
    return list_reservations(reader, ListingRequest{caller, only_own, sysop},
                             [this](const std::string& line) {
                               lines_.push_back(line);
                               return true;
                             });
  }
  // path_ is built from dir_ and members are initialised in declaration order, so dir_ has to stay
  // ahead of it.
  TempDir dir_;
  std::string path_ = dir_.file("resv.dat");
  std::vector<std::string> lines_;
};

// The header is 1 and the other holder's reservation 2, so the caller's own two show as 3 and 4.
// All four count as read, though only two are listed.
TEST_F(ListReservationsTest, NumbersByPlaceInFileCountingTheHeader) {
  Write({tamb::header_record(), reservation("Ann Lee", "20240301", "10:00"),
         reservation("John Smith", "20240302", "11:00"),
         reservation("John Smith", "DAILY", "08:05")});
  ListingCounts counts = List("John Smith", true, false);
  EXPECT_EQ(lines_, (std::vector<std::string>{"(3)      Date: 03/02/2024 at: 11:00",
                                              "(4)      Date: Every day at : 08:05"}));
  EXPECT_EQ(counts.listed, 2);
  EXPECT_EQ(counts.records_read, 4);
  EXPECT_EQ(counts.own_pending, 2);
}

// Places 2 to 5 each fail for one reason: status 'I', an empty date, a negative start, status 'X'.
// Only the sixth record, with status 'E', is left, and it keeps its place number 6.
TEST_F(ListReservationsTest, SkipsWhatIsNotAPendingReservation) {
  tamb::ReservationRecord negative = reservation("John Smith", "20240302", "11:00");
  negative.start_seconds = -60;
  Write({tamb::header_record(), reservation("John Smith", "20240302", "11:00", 'I'),
         reservation("John Smith", "", "11:00"), negative,
         reservation("John Smith", "20240302", "12:00", 'X'),
         reservation("John Smith", "20240303", "09:00", 'E')});
  ListingCounts counts = List("John Smith", true, false);
  EXPECT_EQ(lines_, (std::vector<std::string>{"(6)      Date: 03/03/2024 at: 09:00"}));
  EXPECT_EQ(counts.own_pending, 1);
  EXPECT_EQ(counts.records_read, 6);
}

// Both calls list everybody's reservations and differ in the caller and the sysop flag. Without
// the flag the same two lines appear with no holder. The second caller holds nothing, so two are
// listed while the count of own reservations stays 0.
TEST_F(ListReservationsTest, EverybodysListingNamesHoldersOnlyForTheSysop) {
  Write({tamb::header_record(), reservation("Ann Lee", "20240301", "10:00"),
         reservation("Sysop", "20240302", "11:00")});
  List("Sysop", false, true);
  EXPECT_EQ(lines_, (std::vector<std::string>{"(2) Ann Lee:      Date: 03/01/2024 at: 10:00",
                                              "(3) Sysop:      Date: 03/02/2024 at: 11:00"}));
  ListingCounts counts = List("John Smith", false, false);
  EXPECT_EQ(lines_, (std::vector<std::string>{"(2)      Date: 03/01/2024 at: 10:00",
                                              "(3)      Date: 03/02/2024 at: 11:00"}));
  EXPECT_EQ(counts.own_pending, 0);
  EXPECT_EQ(counts.listed, 2);
}

// Names that differ only in case are different holders, for the listing as well as for the count.
TEST_F(ListReservationsTest, HolderComparisonIsExact) {
  Write({tamb::header_record(), reservation("JOHN SMITH", "20240301", "10:00")});
  ListingCounts counts = List("John Smith", true, false);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(counts.own_pending, 0);
}

TEST_F(ListReservationsTest, TornTailIsNotARecord) {
  std::string bytes = file_bytes({tamb::header_record(), reservation("Ann", "20240301", "10:00")});
  // The tail is the first 100 bytes of the header again, less than a whole record, so it must add
  // nothing to the records read.
  testing_support::write_file(path_, bytes + bytes.substr(0, 100));
  ListingCounts counts = List("Ann", true, false);
  EXPECT_EQ(counts.records_read, 2);
  EXPECT_EQ(counts.listed, 1);
}

// The filter's edge is the day's first second: a reservation at 00:00 is listed
// and counted, one a second before midnight of the day before is not a start.
TEST_F(ListReservationsTest, TheDaysFirstSecondIsListedAndCountedAndTheSecondBeforeIsNot) {
  const struct {
    int32_t start;
    const char* line;  // nullptr: neither listed nor counted
  } cases[] = {
      {-1, nullptr},
      {0, "(2)      Date: 01/15/2024 at: 00:00"},
      {1, "(2)      Date: 01/15/2024 at: 00:00"},
      {86399, "(2)      Date: 01/15/2024 at: 23:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    tamb::ReservationRecord r = reservation("John Smith", "20240115", "00:00");
    // Set directly, because a text of hours and minutes cannot express -1, 1 or 86399. Starts of 0
    // and 1 both read 00:00, as the line shows no seconds.
    r.start_seconds = c.start;
    Write({tamb::header_record(), r});
    ListingCounts counts = List("John Smith", true, false);
    const std::vector<std::string> expected =
        c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(lines_, expected);
    EXPECT_EQ(counts.own_pending, c.line ? 1 : 0);
    EXPECT_EQ(counts.listed, c.line ? 1 : 0);
    // The record at -1 is skipped by the filter but still counts as read.
    EXPECT_EQ(counts.records_read, 2);
  }
}

}  // namespace
}  // namespace booking
