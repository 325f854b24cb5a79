// Reading the reservation file: a snapshot that tells whether the file is still
// the one seen, and a reader that streams its records in large blocks. A file
// whose length is not a multiple of 186 ends in a torn tail (a write cut
// short): a scan ignores it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/file_status.h"
#include "common/files.h"
#include "common/reservation_record.h"

namespace tamb {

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

  // Takes over `fd` (which stays open), opened through `files` on `path`, and
  // records what it refers to now. A failure (no descriptor: -1 with errno set,
  // or one that cannot be examined) leaves no snapshot, and `fd` closed.
  FileStatus take(int fd, const std::string& path, Files& files = posix_files());
  // True when `path` still names the file seen, unchanged.
  bool unchanged(const std::string& path) const;
  bool valid() const { return fd_ >= 0; }
  void clear();

 private:
  Files* files_ = &posix_files();
  int fd_ = -1;
  struct stat seen_ {};
};

// Streams the records of a file in order, reading it in large blocks into a
// buffer sized for the file up to a fixed bound, so memory does not grow with the
// file. A torn tail ends the scan.
class ReservationReader {
 public:
  explicit ReservationReader(Files& files = posix_files()) : files_(&files) {}
  ~ReservationReader();
  ReservationReader(const ReservationReader&) = delete;
  ReservationReader& operator=(const ReservationReader&) = delete;

  // Not ok when the file cannot be opened (a missing file means no records) or
  // is not a regular file; status() says the same.
  FileStatus open(const std::string& path);
  // The same, for the source of a rewrite: never through a link.
  FileStatus open_for_rewrite(const std::string& path);
  // The file's size when it was opened.
  off_t size_at_open() const { return size_at_open_; }
  // Reads no further than `size` bytes from the start: the records of the file as
  // it was then, while later appends go on behind them.
  void stop_at(off_t size) { limit_ = size; }
  // The bytes of the next whole record, valid until the next call; null at the end
  // or at a torn tail.
  const uint8_t* next_bytes() {
    if (have_ - used_ < kReservationRecordSize && !fill()) return nullptr;
    const uint8_t* record = data_ + used_;
    used_ += kReservationRecordSize;
    return record;
  }
  // The whole records read and not yet taken, all at once: their count (0 at the
  // end or at a torn tail), the first at `first`, valid until the next call.
  size_t next_run(const uint8_t*& first) {
    if (have_ - used_ < kReservationRecordSize && !fill()) return 0;
    const size_t count = (have_ - used_) / kReservationRecordSize;
    first = data_ + used_;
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
  Files& files() const { return *files_; }
  // Why the open or a read failed.
  const FileStatus& status() const { return status_; }
  void close();

 private:
  FileStatus open(const std::string& path, bool rewrite);
  bool fill();

  Files* files_;
  int fd_ = -1;
  std::string path_;
  FileStatus status_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t block_ = 0;         // the most one fill reads
  uint8_t* data_ = nullptr;  // the records read and not yet taken start here
  size_t have_ = 0;          // bytes at data_
  size_t used_ = 0;          // of them taken
  bool eof_ = false;
  bool torn_ = false;
  bool failed_ = false;
  off_t size_at_open_ = 0;
  off_t read_ = 0;    // bytes read so far
  off_t limit_ = -1;  // none
};

// The most records a rewrite holds at once: about 64 KiB.
constexpr size_t kRecordsPerBlock = 352;
// What a reader's fill reads at most, and the room before it for the partial
// record the last fill ended in, in whole cache lines.
constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kLine = 64;
constexpr size_t kLead = 192;

}  // namespace tamb
