#include "booking/cancellation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/booking_fixture.h"

namespace booking {
namespace {

using testing_support::TempDir;

class CancellationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = {tamb::header_record(), reservation("Ann Lee", "20240301", "10:00"),
                reservation("John Smith", "20240302", "11:00"),
                reservation("John Smith", "20240303", "12:00", 'I')};
    testing_support::write_file(path_, file_bytes(records_));
  }
  CancelOutcome Cancel(long place, const std::string& caller, bool sysop = false) {
    return cancel_reservation(path_, place, caller, sysop, lock_);
  }
  std::vector<tamb::ReservationRecord> Without(size_t position) const {
    std::vector<tamb::ReservationRecord> left = records_;
    left.erase(left.begin() + static_cast<long>(position));
    return left;
  }

  TempDir dir_;
  std::string path_ = dir_.file("resv.dat");
  tamb::ConfigRecord config_;
  tamb::NodeLock lock_{config_};
  std::vector<tamb::ReservationRecord> records_;
};

TEST_F(CancellationTest, RemovesTheCallersOwnPendingReservation) {
  CancelOutcome outcome = Cancel(3, "John Smith");
  EXPECT_EQ(outcome.result, CancelResult::kDeleted);
  EXPECT_TRUE(outcome.caller_held_it);
  EXPECT_EQ(read_records(path_), Without(2));
  EXPECT_FALSE(testing_support::file_exists(dir_.file("mobra.tmp")));
}

TEST_F(CancellationTest, SysopRemovesAnybodysPendingReservation) {
  CancelOutcome outcome = Cancel(2, "Sysop", /*sysop=*/true);
  EXPECT_EQ(outcome.result, CancelResult::kDeleted);
  EXPECT_FALSE(outcome.caller_held_it);
  EXPECT_EQ(read_records(path_), Without(1));
}

TEST_F(CancellationTest, LeavesTheFileAsItWasWhenNothingMayBeCancelled) {
  const struct {
    long place;
    const char* caller;
    bool sysop;
    CancelResult result;
  } cases[] = {
      {2, "John Smith", false, CancelResult::kNotYours},
      {1, "John Smith", false, CancelResult::kOutOfRange},  // the header
      {1, "Sysop", true, CancelResult::kOutOfRange},
      {4, "John Smith", false, CancelResult::kOutOfRange},  // honoured, never listed
      {5, "John Smith", false, CancelResult::kOutOfRange},  // past the end
      {0, "John Smith", false, CancelResult::kOutOfRange},
  };
  const std::string before = testing_support::read_file(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    EXPECT_EQ(Cancel(c.place, c.caller, c.sysop).result, c.result);
    EXPECT_EQ(testing_support::read_file(path_), before);
  }
}

TEST_F(CancellationTest, JudgesTheRecordAsItIsInTheFileNow) {
  // Since the listing, the caller's reservation at place 3 went and someone
  // else's moved up into its place.
  records_.erase(records_.begin() + 2);
  records_.push_back(reservation("Ann Lee", "20240304", "09:00"));
  testing_support::write_file(path_, file_bytes(records_));
  EXPECT_EQ(Cancel(3, "John Smith").result, CancelResult::kOutOfRange);  // now 'I'
  EXPECT_EQ(Cancel(4, "John Smith").result, CancelResult::kNotYours);
  EXPECT_EQ(read_records(path_), records_);
}

TEST_F(CancellationTest, MissingFileChangesNothing) {
  ::unlink(path_.c_str());
  EXPECT_EQ(Cancel(2, "John Smith").result, CancelResult::kNotOpened);
  EXPECT_FALSE(testing_support::file_exists(path_));
}

TEST_F(CancellationTest, TemporaryFileThatCannotBeMadeChangesNothing) {
  // A directory in the temporary file's place can be neither removed nor replaced.
  ASSERT_EQ(::mkdir(dir_.file("mobra.tmp").c_str(), 0755), 0);
  const std::string before = testing_support::read_file(path_);
  CancelOutcome outcome = Cancel(3, "John Smith");
  EXPECT_EQ(outcome.result, CancelResult::kRewriteFailed);
  EXPECT_EQ(testing_support::read_file(path_), before);
  ::rmdir(dir_.file("mobra.tmp").c_str());
}

}  // namespace
}  // namespace booking

namespace booking {
namespace {

// The rewrite copies the records around the chosen one as blocks: across the
// copy buffer's bounds (a file of over a megabyte, records cut by them) the
// rest of the file comes through byte for byte, and a torn tail is dropped
// whenever the file is rewritten, as a rewrite always has.
TEST(CancellationBlocksTest, CopiesTheRunsAroundTheChosenRecordWholeAndDropsATornTail) {
  const struct {
    long records;  // in the file, the header included
    long place;    // the one cancelled (0: none may be)
    bool torn;
    CancelResult result;
  } cases[] = {
      {7000, 3500, false, CancelResult::kDeleted},   // in the middle, 1.3 MB
      {7000, 7000, false, CancelResult::kDeleted},   // the last
      {7000, 2, true, CancelResult::kDeleted},       // the first after the header
      {10, 7000, true, CancelResult::kOutOfRange},   // past the end: only the tail goes
      {10, 1, true, CancelResult::kOutOfRange},      // the header stays, the tail goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.records << " records, place " << c.place);
    testing_support::TempDir dir;
    const std::string path = dir.file("resv.dat");
    std::vector<tamb::ReservationRecord> records = {tamb::header_record()};
    for (long i = 1; i < c.records; ++i)
      records.push_back(reservation("Caller " + std::to_string(i), "20240301", "10:00"));
    std::string bytes = file_bytes(records);
    if (c.torn) bytes += "torn";
    testing_support::write_file(path, bytes);
    tamb::ConfigRecord config;
    tamb::NodeLock lock{config};
    const std::string holder = c.place >= 2 && c.place <= c.records
                                   ? "Caller " + std::to_string(c.place - 1)
                                   : "Nobody";
    EXPECT_EQ(cancel_reservation(path, c.place, holder, false, lock).result, c.result);
    if (c.result == CancelResult::kDeleted) records.erase(records.begin() + (c.place - 1));
    EXPECT_EQ(testing_support::read_file(path), file_bytes(records));
    EXPECT_FALSE(testing_support::file_exists(dir.file("mobra.tmp")));
  }
}

}  // namespace
}  // namespace booking
