/*
 * Picks the reservations a caller may see and words each as a line. The file is walked in runs of
 * raw records, the filters look at the bytes in place, and a record that passes is decoded, worded
 * and handed to the callback. The counts are kept along the way, so one pass serves both listing
 * and menu.
 */
#include "booking/reservation_listing.h"

#include <cstdio>

#include "common/config_record.h"

namespace booking {

namespace {

// A piece of the date text; a short or odd date field gives what it has.
std::string_view piece(std::string_view text, size_t at, size_t size) {
  // substr throws when the start lies beyond the end. With this test a date of "1993" has an empty
  // month and day and reads "//1993".
  if (at >= text.size()) return {};
  return text.substr(at, size);
}

bool is_daily(std::string_view date) {
  return date == "DAILY";
}

}  // namespace

std::string when_text(std::string_view date, int32_t start_seconds) {
  std::string text;
  if (is_daily(date)) {
    text = "Every day at : ";
  } else {
    text.append(piece(date, 4, 2));
    text.append("/");
    text.append(piece(date, 6, 2));
    text.append("/");
    text.append(piece(date, 0, 4));
    text.append(" at: ");
  }
  const long hours = start_seconds / 3600;
  // Whole minutes only: 86399 gives 23 and 59, the last 59 seconds being dropped.
  const long minutes = start_seconds % 3600 / 60;
  char clock[48];
  std::snprintf(clock, sizeof clock, "%.2ld:%.2ld", hours, minutes);
  text.append(clock);
  return text;
}

std::string when_text(const tamb::ReservationRecord& record) {
  return when_text(tamb::text_of(record.date), record.start_seconds);
}

std::string listing_line(long number, const tamb::ReservationRecord& record, bool with_holder) {
  std::string line = "(";
  line.append(std::to_string(number)).append(") ");
  if (with_holder) {
    line.append(tamb::text_of(record.holder));
    line.append(": ");
  }
  line.append("     Date: ");
  line.append(when_text(record));
  return line;
}

ListingCounts list_reservations(tamb::ReservationReader& reader, const ListingRequest& request,
                                const std::function<bool(const std::string&)>& show) {
  ListingCounts counts;
  const bool with_holder = request.sysop_mode && !request.only_own;
  namespace rb = tamb::record_bytes;
  // Records are judged in place; only those listed are decoded.
  const uint8_t* first = nullptr;
  while (const size_t count = reader.next_run(first)) {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* bytes = first + i * tamb::kReservationRecordSize;
      // Counted ahead of the filters, so the number shown is the place in the file, gaps included.
      ++counts.records_read;
      if (!rb::pending(bytes)) continue;
      // An empty date is one whose first byte ends it.
      if (bytes[tamb::reservation_layout::kDate] == 0 || rb::start_seconds(bytes) < 0) continue;
      const bool own = rb::holder(bytes) == request.caller_name;
      // Counted before the next filter, so the caller's total is the same in either kind of
      // listing.
      if (own) ++counts.own_pending;
      if (!own && request.only_own) continue;
      ++counts.listed;
      const tamb::ReservationRecord record = tamb::decode_reservation(bytes);
      if (!show(listing_line(counts.records_read, record, with_holder))) return counts;
    }
  }
  return counts;
}

}  // namespace booking
