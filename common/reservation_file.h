// The reservation file: a plain sequence of 186-byte ReservationRecords
// (reservation_record.h), the first of which is the header record "H", read by
// ReservationReader (reservation_reader.h). Here are the ways it is written:
// created whole, appended to, rewritten through a temporary file. A file whose
// length is not a multiple of 186 ends in a torn tail (a write cut short): a
// rewrite drops it, an append cuts it off first so that no later record is
// shifted.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/file_status.h"
#include "common/files.h"
#include "common/node_lock.h"
#include "common/reservation_reader.h"
#include "common/reservation_record.h"

namespace tamb {

// Each protocol makes its calls through `files`; the programs use the real file
// system.

// Both doors at start: when the file does not exist, create it holding the header
// record, under the node lock: written and synced as `temp_name` (velan.tmp,
// mobra.tmp) beside it, then linked into place whole. A file that another node
// created meanwhile is no failure.
FileStatus create_if_missing(const std::string& path, std::string_view temp_name, NodeLock& lock,
                             Files& files = posix_files());

// The caller holds the node lock where the design asks for it. Appends one record
// at the end of the file, a torn tail cut off first, and syncs it. Ok: the record
// is in the file and synced; otherwise it is not stored (what reached the file
// was cut off again).
FileStatus append_reservation(const std::string& path, const ReservationRecord& record,
                              Files& files = posix_files());

// What a rewrite does with one record: keep it, replace it, or leave it out.
struct RewriteAction {
  enum Kind { kKeep, kReplace, kDrop } kind = kKeep;
  ReservationRecord replacement{};
  static RewriteAction keep() { return {}; }
  static RewriteAction drop() { return {kDrop, {}}; }
  static RewriteAction replace(const ReservationRecord& r) { return {kReplace, r}; }
};
// Decides for each whole record, with its position (0 = header); it is asked once
// for each record, in order.
using RewriteDecision =
    std::function<RewriteAction(const ReservationRecord& record, long position)>;

// What a rewrite did. Its status is ok when the new file is in place (changed)
// or nothing needed writing; in_doubt() when the new file is in place but the
// directory could not be synced; any other failure left the old file as it was.
struct RewriteOutcome {
  FileStatus status;
  bool changed = false;     // the new file was renamed into place
  bool not_opened = false;  // the file could not be opened or read: nothing was begun
};

// A rewrite that failed, and one that failed before anything was begun (the
// file could not be opened or read).
inline RewriteOutcome rewrite_failed(const FileStatus& status) { return {status, false, false}; }
inline RewriteOutcome rewrite_not_begun(const FileStatus& status) { return {status, false, true}; }

// The last step of a rewrite, once the temporary file is renamed over `path`:
// the directory is synced, and a failure there only puts the outcome in doubt.
RewriteOutcome renamed_into_place(Files& files, const std::string& path, RewriteOutcome outcome);

// The rewrite protocol: the new contents go to `temp_name` (velan.tmp, mobra.tmp)
// in the directory of `path`, are flushed to disk, and are renamed over the file,
// so at no moment is the file missing or half written. When `decide` keeps every
// record and the file has no torn tail, nothing is written at all. On any failure
// the old file stays as it was and the temporary file is removed.
RewriteOutcome rewrite_reservations(const std::string& path, std::string_view temp_name,
                                    const RewriteDecision& decide, Files& files = posix_files());

// The same protocol with the decision taken on the record's bytes in place; the
// decision is asked once per record, in order. `replacement` is filled for
// kReplace. With `written`, a successful rewrite leaves there a snapshot of the
// new file.
using RecordDecision =
    std::function<RewriteAction::Kind(const uint8_t* bytes, long position,
                                      ReservationRecord& replacement)>;
RewriteOutcome rewrite_records(const std::string& path, std::string_view temp_name,
                               const RecordDecision& decide, FileSnapshot* written = nullptr,
                               Files& files = posix_files());

// The same protocol for a change of one record, in one pass: the record at
// `position` (0 = header) is read and judged by `decide` (kDrop leaves it out,
// kKeep keeps it); the records before and after it are copied as blocks, never
// decoded. `found` says whether the file held a whole record there. As with
// rewrite_records, nothing is written when the record stays and the file has no
// torn tail, and a rewrite drops a torn tail.
using OneRecordDecision = std::function<RewriteAction::Kind(const uint8_t* bytes)>;
RewriteOutcome rewrite_one_record(const std::string& path, std::string_view temp_name,
                                  long position, const OneRecordDecision& decide, bool& found,
                                  Files& files = posix_files());

// The temporary file's path: `temp_name` in the directory of `path`.
std::string temp_path_for(const std::string& path, std::string_view temp_name);

}  // namespace tamb
