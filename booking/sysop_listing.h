// The sysop's view of the bookings, outside any door session: `mobra --list`.
// It only reads: the whole file is read under the node lock (when multinode), so
// that a booking another node makes meanwhile is either wholly in the listing or
// wholly out of it, and nothing is ever written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/reservation_file.h"

namespace booking {

struct ListedReservation {
  long place = 0;  // position in the file, the header being 0
  tamb::ReservationRecord record;
};

// The records a listing shows: pending ones, or with `all` every record but the
// header (honoured and inert ones too). A torn tail is not a record. False when a
// read failed.
bool collect_reservations(tamb::ReservationReader& reader, bool all,
                          std::vector<ListedReservation>* out);

// An aligned table for a terminal: place, status, date (YYYY-MM-DD or DAILY),
// start, holder. Names are shown as UTF-8, control bytes as '?'.
std::string reservation_table(const std::vector<ListedReservation>& rows);
// The same as JSON (UTF-8), one object a reservation with every field of the
// record: place, status, date, daily, start_seconds, start, holder, booked_by.
std::string reservation_json(const std::vector<ListedReservation>& rows);

// `mobra --list CONFIG RESFILE [--all] [--json]`: the exit status.
int run_sysop_listing(int argc, char** argv);

}  // namespace booking
