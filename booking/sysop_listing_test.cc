#include "booking/sysop_listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/cp437.h"
#include "testing/booking_fixture.h"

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
    EXPECT_TRUE(reader.open(path_).ok());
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
  // Numbered as the booking door numbers them: the header record is 1.
  EXPECT_EQ(Places(Collect(false)), (std::vector<long>{2, 3, 5}));
  EXPECT_EQ(Places(Collect(true)), (std::vector<long>{2, 3, 4, 5, 6}));
}

TEST_F(SysopListingTest, ATornTailIsNoRecord) {
  const std::string half = file_bytes({reservation("Half", "20240306", "11:00")}).substr(0, 90);
  EXPECT_EQ(Places(Collect(true, half)), (std::vector<long>{2, 3, 4, 5, 6}));
}

TEST_F(SysopListingTest, TheTableIsAlignedWithNamesInUtf8AndControlsShownAsQuestionMarks) {
  EXPECT_EQ(reservation_table(Collect(true)),
            "Place  Status  Date        Start  Holder\n"
            "    2  P       2024-03-03  09:00  J\xC3\xB6rg \"Jo\" Smith\n"
            "    3  E       DAILY       08:05  Ann Lee\n"
            "    4  I       2024-03-02  10:00  Bob Kay\n"
            "    5  P       2024-03-04  23:59  Cy?]0;x\n"
            "    6  X       2024-03-05  12:30  Dee\n");
}

TEST_F(SysopListingTest, AnEmptyListingIsTheHeadingAlone) {
  records_.resize(1);
  EXPECT_EQ(reservation_table(Collect(false)), "Place  Status  Date        Start  Holder\n");
  EXPECT_EQ(nlohmann::json::parse(reservation_json(Collect(false))), nlohmann::json::array());
}

// The JSON shows each field as the table does: places as the door numbers them,
// dates as YYYY-MM-DD, text as UTF-8 with every control byte (ESC, DEL) as '?'.
TEST_F(SysopListingTest, TheJsonGivesEachFieldAsTheTableShowsIt) {
  records_[5] = reservation("Dee\x7f", "20240305", "12:30", 'X');
  tamb::set_text(records_[5].booked_by, "Op\x1b[2J\x01");
  const nlohmann::json list = nlohmann::json::parse(reservation_json(Collect(true)));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], nlohmann::json::parse(R"({"place": 2, "status": "P", "date": "2024-03-03",
      "daily": false, "start_seconds": 32400, "start": "09:00",
      "holder": "J\u00f6rg \"Jo\" Smith", "booked_by": "The Sysop"})"));
  EXPECT_EQ(list[1].at("date"), "DAILY");
  EXPECT_EQ(list[1].at("daily"), true);
  EXPECT_EQ(list[3].at("holder"), "Cy?]0;x");
  EXPECT_EQ(list[4].at("holder"), "Dee?");
  EXPECT_EQ(list[4].at("booked_by"), "Op?[2J?");
  EXPECT_EQ(list[4].at("place"), 6);
  // One object a line, so that a large file streams and a script can take it line
  // by line.
  const std::string text = reservation_json(Collect(true));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
}

// Rows go out in pieces as they come, each piece whole lines, none much over 64
// KiB, and the place column is as wide as the file's largest place.
TEST_F(SysopListingTest, TheWriterHandsOnPiecesOfWholeLinesAsItGoes) {
  for (const auto format : {ListingWriter::Format::kTable, ListingWriter::Format::kJson}) {
    std::vector<std::string> pieces;
    ListingWriter writer(format, 2000000, [&](std::string_view p) { pieces.emplace_back(p); });
    ListedReservation row{1999999, reservation("Ann Lee", "20240303", "09:00")};
    for (int i = 0; i < 3000; ++i) writer.row(row);
    const size_t before_finish = pieces.size();
    writer.finish();
    EXPECT_GE(before_finish, 2u);
    std::string all;
    for (const auto& p : pieces) {
      EXPECT_LE(p.size(), 64u * 1024 + 400);
      all += p;
    }
    // No piece ends inside a line (table) or an object (JSON).
    for (const auto& p : pieces) EXPECT_TRUE(p.back() == '\n' || p.back() == '}') << p.back();
    if (format == ListingWriter::Format::kTable) {
      EXPECT_EQ(all.substr(0, 43), "  Place  Status  Date        Start  Holder\n");
      EXPECT_NE(all.find("\n1999999  P       2024-03-03  09:00  Ann Lee\n"), std::string::npos);
    } else {
      EXPECT_EQ(nlohmann::json::parse(all).size(), 3000u);
    }
  }
}

}  // namespace
}  // namespace booking
