// Cancelling one reservation by its place in the file, as the listing numbered it.
// The whole decision and the rewrite happen under the node lock, so a booking that
// another node appends meanwhile is carried over, and the record is judged as it
// is in the file at that moment, not as the listing saw it.
#pragma once

#include <string>

#include "common/node_lock.h"
#include "common/reservation_file.h"

namespace booking {

enum class CancelResult {
  kDeleted,        // the record was left out of the rewritten file
  kNotYours,       // someone else's, and the caller is not the sysop: nothing changed
  kOutOfRange,     // no cancellable reservation there (the header, a record that is
                   // not pending, or a place past the end): nothing changed
  kNotOpened,      // the reservation file could not be read: nothing changed
  kRewriteFailed,  // the temporary file or the rename failed: nothing changed
};

struct CancelOutcome {
  CancelResult result = CancelResult::kOutOfRange;
  bool caller_held_it = false;  // for kDeleted: the holder was the caller
  // For the failures, what failed; for kDeleted, a directory sync that failed
  // after the rewritten file was in place.
  tamb::FileStatus status;
};

// The temporary file of the booking door's rewrite.
constexpr const char kCancelTempName[] = "mobra.tmp";

// `place` counts from 1 (the header record is place 1). The caller may cancel
// their own pending reservations; the sysop anybody's.
CancelOutcome cancel_reservation(const std::string& path, long place,
                                 const std::string& caller_name, bool sysop_mode,
                                 tamb::NodeLock& lock);

}  // namespace booking
