// The sysop's view of the bookings, outside any door session: `mobra --list`.
// It only reads and never creates a file. It opens the reservation file under
// the node lock and reads it to the length it had then: every writer either
// appends under the lock or renames a new file into place, so a booking another
// node makes meanwhile is either wholly in the listing or wholly out of it, and
// the lock is not held while a slow reader takes the output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config_record.h"
#include "common/file_status.h"
#include "common/reservation_file.h"

namespace booking {

struct ListedReservation {
  long place = 0;  // the number the booking door shows: the header record is 1
  tamb::ReservationRecord record;
};

// Calls `row` for each record a listing shows: pending ones, or with `all` every
// record but the header (honoured and inert ones too). A torn tail is not a
// record. False when a read failed.
bool for_each_listed(tamb::ReservationReader& reader, bool all,
                     const std::function<void(const ListedReservation&)>& row);
bool collect_reservations(tamb::ReservationReader& reader, bool all,
                          std::vector<ListedReservation>* out);

// Writes a listing row by row to `out`, in pieces of up to 64 KiB, so that memory
// stays the same whatever the file's size.
//   table: place, status, date (YYYY-MM-DD or DAILY), start, holder, aligned for
//          a terminal; the place column is as wide as the largest place of a
//          file of `records` records.
//   JSON:  an array, one object a line with every field of the record: place,
//          status, date (YYYY-MM-DD or DAILY), daily, start_seconds, start,
//          holder, booked_by.
// Stored text is shown as UTF-8 with control bytes (ESC and DEL among them) as
// '?', in both forms.
class ListingWriter {
 public:
  enum class Format { kTable, kJson };
  using Sink = std::function<void(std::string_view)>;
  ListingWriter(Format format, long records, Sink out);
  void row(const ListedReservation& r);
  void finish();

 private:
  void flush();

  Format format_;
  Sink out_;
  size_t place_width_;
  bool first_ = true;
  std::string buffer_;
};

std::string reservation_table(const std::vector<ListedReservation>& rows);
std::string reservation_json(const std::vector<ListedReservation>& rows);

// The listing goes out in pieces of this size at most.
constexpr size_t kListingPieceBytes = 64 * 1024;

// `mobra --list`'s read of the reservation file, opened under the doors' lock
// where the configuration puts it (the lock file is never created), and read up
// to the size it had then.
struct SysopListingOpen {
  // The take's failure for good (tamb::lock_failure_text); then nothing is opened.
  tamb::FileStatus lock;
  // tamb.lck is not there: the file is opened without the lock.
  bool lock_file_missing = false;
  std::string lock_path;
  tamb::FileStatus file;  // the reservation file's open
};
SysopListingOpen open_for_sysop_listing(tamb::ConfigRecord& config, const std::string& path,
                                        tamb::ReservationReader& reader);

}  // namespace booking
