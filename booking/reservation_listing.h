// The booking door's listing of the reservation file: which records are shown to
// whom, how each line reads, and the counts the menu keeps (the caller's pending
// reservations, the records read). Reading and showing are kept apart so that the
// rules can be checked without a door.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/reservation_file.h"

namespace booking {

// "Every day at : 08:05" for a daily reservation, else "01/02/1993 at: 10:00"
// (MM/DD/YYYY from the record's YYYYMMDD date). The log line uses it as well.
std::string when_text(const tamb::ReservationRecord& record);
std::string when_text(std::string_view date, int32_t start_seconds);

// "(2)      Date: 01/02/1993 at: 10:00", with "holder: " after the number when
// `with_holder` (the sysop listing everybody's).
std::string listing_line(long number, const tamb::ReservationRecord& record, bool with_holder);

struct ListingRequest {
  std::string caller_name;
  bool only_own = true;     // the selection was "Y"
  bool sysop_mode = false;  // names are shown to the sysop listing everybody's
};

struct ListingCounts {
  int listed = 0;        // lines shown
  int records_read = 0;  // every whole record, the header included
  int own_pending = 0;   // pending reservations the caller holds
};

// Reads the whole file and calls `show` with each line to be shown, numbered by
// the record's place in the file counted from 1. Records that are not pending,
// have an empty date or a negative start are skipped. `show` returns false to stop
// early (the session is ending); the counts are then those of the records read.
ListingCounts list_reservations(tamb::ReservationReader& reader, const ListingRequest& request,
                                const std::function<bool(const std::string&)>& show);

}  // namespace booking
