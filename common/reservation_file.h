// The reservation file: a plain sequence of 186-byte ReservationRecords, the first
// of which is the header record "H". Records are identified by their position
// (0 = header). A file whose length is not a multiple of 186 ends in a torn tail
// (a write cut short): scans ignore it, a rewrite drops it, an append cuts it off
// first so that no later record is shifted.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/file_status.h"
#include "common/node_lock.h"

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

// Both doors at start: when the file does not exist, create it holding the header
// record, under the node lock: written and synced as `temp_name` (velan.tmp,
// mobra.tmp) beside it, then linked into place whole. A file that another node
// created meanwhile is no failure.
FileStatus create_if_missing(const std::string& path, std::string_view temp_name,
                             NodeLock& lock);

// The fixed fields of a record read in place, without decoding it.
namespace record_bytes {
inline char status(const uint8_t* r) { return static_cast<char>(r[reservation_layout::kStatus]); }
inline bool pending(const uint8_t* r) { return status(r) == 'P' || status(r) == 'E'; }
// The date is exactly "DAILY".
inline bool daily(const uint8_t* r) {
  return std::memcmp(r + reservation_layout::kDate, "DAILY", 6) == 0;
}
int32_t start_seconds(const uint8_t* r);
std::string_view holder(const uint8_t* r);
// The number read from the date's leading digits; none gives 0.
long date_number(const uint8_t* r);
}  // namespace record_bytes

// A file as it was seen: the same inode with the same size and times is the same
// contents, since every writer of the suite either appends (the size changes) or
// renames a new file into place (the inode changes). While the descriptor stays
// open the inode cannot be reused for another file.
class FileSnapshot {
 public:
  FileSnapshot() = default;
  ~FileSnapshot();
  FileSnapshot(const FileSnapshot&) = delete;
  FileSnapshot& operator=(const FileSnapshot&) = delete;
  FileSnapshot(FileSnapshot&& other) noexcept { *this = std::move(other); }
  FileSnapshot& operator=(FileSnapshot&& other) noexcept;

  // Takes over `fd` (which stays open) and records what it refers to now.
  bool take(int fd);
  // True when `path` still names the file seen, unchanged.
  bool unchanged(const std::string& path) const;
  bool valid() const { return fd_ >= 0; }
  void clear();

 private:
  int fd_ = -1;
  struct stat seen_ {};
};

// Streams the records of a file in order, reading it in large blocks into a
// buffer sized for the file up to a fixed bound, so memory does not grow with the
// file. A torn tail ends the scan.
class ReservationReader {
 public:
  ReservationReader() = default;
  ~ReservationReader();
  ReservationReader(const ReservationReader&) = delete;
  ReservationReader& operator=(const ReservationReader&) = delete;

  // False when the file cannot be opened (a missing file means no records) or is
  // not a regular file; status() says which.
  bool open(const std::string& path);
  // The same, for the source of a rewrite: never through a link.
  bool open_for_rewrite(const std::string& path);
  // The file's size when it was opened.
  off_t size_at_open() const { return size_at_open_; }
  // Reads no further than `size` bytes from the start: the records of the file as
  // it was then, while later appends go on behind them.
  void stop_at(off_t size) { limit_ = size; }
  // The bytes of the next whole record, valid until the next call; null at the end
  // or at a torn tail.
  const uint8_t* next_bytes() {
    if (have_ - used_ < kReservationRecordSize && !fill()) return nullptr;
    const uint8_t* record = buffer_.get() + used_;
    used_ += kReservationRecordSize;
    return record;
  }
  // The whole records read and not yet taken, all at once: their count (0 at the
  // end or at a torn tail), the first at `first`, valid until the next call.
  size_t next_run(const uint8_t*& first) {
    if (have_ - used_ < kReservationRecordSize && !fill()) return 0;
    const size_t count = (have_ - used_) / kReservationRecordSize;
    first = buffer_.get() + used_;
    used_ += count * kReservationRecordSize;
    return count;
  }
  // The next whole record, decoded; false at the end or at a torn tail.
  bool next(ReservationRecord& record);
  // True when the scan ended at a partial record.
  bool torn_tail() const { return torn_; }
  // True when a read failed (not merely ended): the records seen are not the file.
  bool read_failed() const { return failed_; }
  // The open file, for a FileSnapshot (-1 when none); close() then leaves it open.
  int release();
  int fd() const { return fd_; }
  // Why the open or a read failed.
  const FileStatus& status() const { return status_; }
  void close();

 private:
  bool open(const std::string& path, bool rewrite);
  bool fill();

  int fd_ = -1;
  std::string path_;
  FileStatus status_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t have_ = 0;
  size_t used_ = 0;
  bool eof_ = false;
  bool torn_ = false;
  bool failed_ = false;
  off_t size_at_open_ = 0;
  off_t read_ = 0;       // bytes read so far
  off_t limit_ = -1;     // none
};

// The most records a reader or a rewrite holds at once: about 64 KiB.
constexpr size_t kRecordsPerBlock = 352;

enum class FileResult {
  kOk,
  kNotOpened,     // the reservation file could not be opened: nothing changed
  kTempFailed,    // the temporary file could not be created or written: nothing changed
  kRenameFailed,  // the rename failed: the old file is still in place
  kNotDurable,    // the new file is in place, but the directory could not be synced
};

struct AppendOutcome {
  // ok: the record is in the file and synced. Otherwise it is not stored (what
  // reached the file was cut off again).
  FileStatus status;
};

// The caller holds the node lock where the design asks for it. Appends one record
// at the end of the file, a torn tail cut off first, and syncs it.
AppendOutcome append_reservation(const std::string& path, const ReservationRecord& record);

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

struct RewriteOutcome {
  FileResult result = FileResult::kOk;
  bool changed = false;  // false: nothing was written
  FileStatus status;     // what failed
  std::string detail;    // status.message()
};

// The rewrite protocol: the new contents go to `temp_name` (velan.tmp, mobra.tmp)
// in the directory of `path`, are flushed to disk, and are renamed over the file,
// so at no moment is the file missing or half written. When `decide` keeps every
// record and the file has no torn tail, nothing is written at all. On any failure
// the old file stays as it was and the temporary file is removed.
RewriteOutcome rewrite_reservations(const std::string& path, std::string_view temp_name,
                                    const RewriteDecision& decide);

// The same protocol with the decision taken on the record's bytes in place; the
// decision is asked once per record, in order. `replacement` is filled for
// kReplace. With `written`, a successful rewrite leaves there a snapshot of the
// new file.
using RecordDecision =
    std::function<RewriteAction::Kind(const uint8_t* bytes, long position,
                                      ReservationRecord& replacement)>;
RewriteOutcome rewrite_records(const std::string& path, std::string_view temp_name,
                               const RecordDecision& decide, FileSnapshot* written = nullptr);

// The same protocol for a change of one record, in one pass: the record at
// `position` (0 = header) is read and judged by `decide` (kDrop leaves it out,
// kKeep keeps it); the records before and after it are copied as blocks, never
// decoded. `found` says whether the file held a whole record there. As with
// rewrite_records, nothing is written when the record stays and the file has no
// torn tail, and a rewrite drops a torn tail.
using OneRecordDecision = std::function<RewriteAction::Kind(const uint8_t* bytes)>;
RewriteOutcome rewrite_one_record(const std::string& path, std::string_view temp_name,
                                  long position, const OneRecordDecision& decide, bool& found);

// The temporary file's path: `temp_name` in the directory of `path`.
std::string temp_path_for(const std::string& path, std::string_view temp_name);

}  // namespace tamb
