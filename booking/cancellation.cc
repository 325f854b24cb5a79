#include "booking/cancellation.h"

#include <cerrno>

#include "common/config_record.h"

namespace booking {

CancelOutcome cancel_reservation(const std::string& path, long place,
                                 const std::string& caller_name, bool sysop_mode,
                                 tamb::NodeLock& lock) {
  CancelOutcome outcome;
  const long chosen = place - 1;  // positions count from 0
  if (chosen < 0) return outcome;

  // Only the chosen record is read and decoded; the runs of records around it
  // are copied as blocks.
  bool found = false;
  auto decide = [&](const uint8_t* bytes) -> tamb::RewriteAction::Kind {
    const long position = chosen;
    const tamb::ReservationRecord record = tamb::decode_reservation(bytes);
    const bool held = tamb::text_of(record.holder) == caller_name;
    if (position == 0 && record.status == 'H') {
      outcome.result = CancelResult::kOutOfRange;  // the header stays
    } else if (!held && !sysop_mode) {
      outcome.result = CancelResult::kNotYours;
    } else if (!record.pending()) {
      // Never listed, so not the caller's to remove by number.
      outcome.result = CancelResult::kOutOfRange;
    } else {
      outcome.result = CancelResult::kDeleted;
      outcome.caller_held_it = held;
      return tamb::RewriteAction::kDrop;
    }
    return tamb::RewriteAction::kKeep;
  };

  tamb::NodeLockGuard guard(lock);
  if (!guard.held()) return {CancelResult::kRewriteFailed, false, guard.status()};
  tamb::RewriteOutcome rewrite =
      tamb::rewrite_one_record(path, kCancelTempName, chosen, decide, found);
  if (rewrite.status.in_doubt()) {
    // The record is out of the file; only the directory sync failed.
    outcome.status = rewrite.status;
  } else if (!rewrite.status.ok()) {
    // A file the listing read but a rewrite may not touch (a link): the caller
    // chose from it, so the caller hears that nothing was cancelled.
    const bool unread = rewrite.not_opened && !rewrite.status.is_refused();
    return {unread ? CancelResult::kNotOpened : CancelResult::kRewriteFailed, false,
            rewrite.status};
  }
  if (!found) return {CancelResult::kOutOfRange, false, {}};
  return outcome;
}

}  // namespace booking
