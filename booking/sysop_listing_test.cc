#include "booking/sysop_listing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "booking/booking_fixture.h"
#include "common/cp437.h"

namespace booking {
namespace {

using testing_support::TempDir;

class SysopListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tamb::ReservationRecord booked = reservation("J\x94rg \"Jo\" Smith", "20240303", "09:00");
    tamb::set_text(booked.booked_by, "The Sysop");
    records_ = {
        tamb::header_record(),
        booked,                                            // 1
        reservation("Ann Lee", "DAILY", "08:05", 'E'),     // 2
        reservation("Bob Kay", "20240302", "10:00", 'I'),  // 3: honoured
        reservation("Cy\x1b]0;x", "20240304", "23:59"),    // 4: hostile name
        reservation("Dee", "20240305", "12:30", 'X'),      // 5: inert
    };
  }
  std::vector<ListedReservation> Collect(bool all, const std::string& tail = "") {
    testing_support::write_file(path_, file_bytes(records_) + tail);
    tamb::ReservationReader reader;
    EXPECT_TRUE(reader.open(path_));
    std::vector<ListedReservation> rows;
    EXPECT_TRUE(collect_reservations(reader, all, &rows));
    return rows;
  }
  static std::vector<long> Places(const std::vector<ListedReservation>& rows) {
    std::vector<long> places;
    for (const auto& r : rows) places.push_back(r.place);
    return places;
  }

  TempDir dir_;
  std::string path_ = dir_.file("resv.dat");
  std::vector<tamb::ReservationRecord> records_;
};

TEST_F(SysopListingTest, PendingRecordsByDefaultEveryRecordButTheHeaderWithAll) {
  EXPECT_EQ(Places(Collect(false)), (std::vector<long>{1, 2, 4}));
  EXPECT_EQ(Places(Collect(true)), (std::vector<long>{1, 2, 3, 4, 5}));
}

TEST_F(SysopListingTest, ATornTailIsNoRecord) {
  const std::string half = file_bytes({reservation("Half", "20240306", "11:00")}).substr(0, 90);
  EXPECT_EQ(Places(Collect(true, half)), (std::vector<long>{1, 2, 3, 4, 5}));
}

TEST_F(SysopListingTest, TheTableIsAlignedWithNamesInUtf8AndControlsShownAsQuestionMarks) {
  EXPECT_EQ(reservation_table(Collect(true)),
            "Place  Status  Date        Start  Holder\n"
            "    1  P       2024-03-03  09:00  J\xC3\xB6rg \"Jo\" Smith\n"
            "    2  E       DAILY       08:05  Ann Lee\n"
            "    3  I       2024-03-02  10:00  Bob Kay\n"
            "    4  P       2024-03-04  23:59  Cy?]0;x\n"
            "    5  X       2024-03-05  12:30  Dee\n");
}

TEST_F(SysopListingTest, AnEmptyListingIsTheHeadingAlone) {
  records_.resize(1);
  EXPECT_EQ(reservation_table(Collect(false)), "Place  Status  Date  Start  Holder\n");
  EXPECT_EQ(nlohmann::json::parse(reservation_json(Collect(false))), nlohmann::json::array());
}

TEST_F(SysopListingTest, TheJsonParsesAndGivesBackEveryFieldOfEachRecord) {
  const auto rows = Collect(true);
  const nlohmann::json list = nlohmann::json::parse(reservation_json(rows));
  ASSERT_EQ(list.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& item = list[i];
    const tamb::ReservationRecord& want = records_[rows[i].place];
    tamb::ReservationRecord got;
    std::string text;
    ASSERT_TRUE(tamb::utf8_to_cp437(item.at("status").get<std::string>(), &text));
    ASSERT_EQ(text.size(), 1u);
    got.status = text[0];
    ASSERT_TRUE(tamb::utf8_to_cp437(item.at("date").get<std::string>(), &text));
    tamb::set_text(got.date, text);
    got.start_seconds = item.at("start_seconds").get<int32_t>();
    ASSERT_TRUE(tamb::utf8_to_cp437(item.at("holder").get<std::string>(), &text));
    tamb::set_text(got.holder, text);
    ASSERT_TRUE(tamb::utf8_to_cp437(item.at("booked_by").get<std::string>(), &text));
    tamb::set_text(got.booked_by, text);
    EXPECT_EQ(got, want);
    EXPECT_EQ(item.at("place").get<long>(), rows[i].place);
    EXPECT_EQ(item.at("daily").get<bool>(), tamb::text_of(want.date) == "DAILY");
  }
  EXPECT_EQ(list[0].at("start"), "09:00");
  EXPECT_EQ(list[0].at("holder"), "J\xC3\xB6rg \"Jo\" Smith");
}

}  // namespace
}  // namespace booking
