#include "booking/cancellation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "booking/booking_fixture.h"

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
