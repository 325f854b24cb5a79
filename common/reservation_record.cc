/*
 * Converts between the 186-byte record and ReservationRecord by copying each field at its offset
 * in reservation_layout, so padding in the struct never reaches the file. The record_bytes
 * functions pick a single field out of the raw bytes instead, which spares a scan the full decode.
 * Decoding and in-place reads take a bare pointer and check no length, so a whole record must lie
 * behind it.
 */
#include "common/reservation_record.h"

#include "common/byte_order.h"

namespace tamb {

namespace L = reservation_layout;

ReservationBytes encode_reservation(const ReservationRecord& r) {
  ReservationBytes b{};
  uint8_t* p = b.data();
  p[L::kStatus] = static_cast<uint8_t>(r.status);
  std::memcpy(p + L::kDate, r.date.data(), L::kDateSize);
  put_i32(p + L::kStartSeconds, r.start_seconds);
  std::memcpy(p + L::kHolder, r.holder.data(), L::kHolderSize);
  std::memcpy(p + L::kBookedBy, r.booked_by.data(), L::kBookedBySize);
  return b;
}

ReservationRecord decode_reservation(const uint8_t* p) {
  ReservationRecord r;
  r.status = static_cast<char>(p[L::kStatus]);
  std::memcpy(r.date.data(), p + L::kDate, L::kDateSize);
  r.start_seconds = get_i32(p + L::kStartSeconds);
  std::memcpy(r.holder.data(), p + L::kHolder, L::kHolderSize);
  std::memcpy(r.booked_by.data(), p + L::kBookedBy, L::kBookedBySize);
  return r;
}

ReservationRecord header_record() {
  ReservationRecord r;
  r.status = 'H';
  return r;
}

namespace record_bytes {

int32_t start_seconds(const uint8_t* r) {
  return get_i32(r + L::kStartSeconds);
}

std::string_view holder(const uint8_t* r) {
  return field_text(reinterpret_cast<const char*>(r + L::kHolder), L::kHolderSize);
}

long date_number(const uint8_t* r) {
  // Nine bytes of digits at most: no overflow.
  long value = 0;
  for (size_t i = 0; i < L::kDateSize; ++i) {
    // A byte below '0' wraps round to a huge unsigned value, so the one test below stops at it
    // too: "DAILY" gives 0, "20250131" plus a zero byte gives 20250131.
    const unsigned digit = static_cast<unsigned>(r[L::kDate + i]) - '0';
    if (digit > 9) break;
    value = value * 10 + static_cast<long>(digit);
  }
  return value;
}

}  // namespace record_bytes

}  // namespace tamb
