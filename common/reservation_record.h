// The reservation file's record: 186 bytes, the same on every node and in the
// DOS programs' files, declared once with its encoding. The first record of a
// file is the header "H"; records are identified by their position (0 = header).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tamb {

namespace reservation_layout {
constexpr size_t kStatus = 0;
constexpr size_t kDate = 1;
constexpr size_t kDateSize = 9;
constexpr size_t kStartSeconds = kDate + kDateSize;  // int32
constexpr size_t kHolder = kStartSeconds + 4;
constexpr size_t kHolderSize = 36;
constexpr size_t kBookedBy = kHolder + kHolderSize;
constexpr size_t kBookedBySize = 136;
constexpr size_t kRecordSize = kBookedBy + kBookedBySize;
static_assert(kRecordSize == 1 + 9 + 4 + 36 + 136);
static_assert(kRecordSize == 186);
}  // namespace reservation_layout

constexpr size_t kReservationRecordSize = reservation_layout::kRecordSize;

struct ReservationRecord {
  char status = 0;
  std::array<char, reservation_layout::kDateSize> date{};
  int32_t start_seconds = 0;
  std::array<char, reservation_layout::kHolderSize> holder{};
  std::array<char, reservation_layout::kBookedBySize> booked_by{};

  bool pending() const { return status == 'P' || status == 'E'; }
  bool operator==(const ReservationRecord&) const = default;
};

using ReservationBytes = std::array<uint8_t, kReservationRecordSize>;

ReservationBytes encode_reservation(const ReservationRecord& record);
ReservationRecord decode_reservation(const uint8_t* bytes);

// "H" followed by 185 zero bytes.
ReservationRecord header_record();

// The fixed fields of a record read in place, without decoding it.
namespace record_bytes {
inline char status(const uint8_t* r) {
  return static_cast<char>(r[reservation_layout::kStatus]);
}
inline bool pending(const uint8_t* r) {
  return status(r) == 'P' || status(r) == 'E';
}
// The date is exactly "DAILY".
inline bool daily(const uint8_t* r) {
  return std::memcmp(r + reservation_layout::kDate, "DAILY", 6) == 0;
}
int32_t start_seconds(const uint8_t* r);
std::string_view holder(const uint8_t* r);
// The number read from the date's leading digits; none gives 0.
long date_number(const uint8_t* r);
}  // namespace record_bytes

}  // namespace tamb
