#include "common/reservation_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/byte_order.h"
#include "common/file_io.h"
#include "common/file_status.h"

namespace tamb {

namespace L = reservation_layout;

namespace {

constexpr off_t kRecord = static_cast<off_t>(kReservationRecordSize);

}  // namespace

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

namespace {

// Out of line: the file exists on all but a node's first logon, and a run then
// pages in none of this.
[[gnu::noinline]] FileStatus create_reservation_file(const std::string& path,
                                                     std::string_view temp_name, NodeLock& lock) {
  NodeLockGuard guard(lock);
  if (!guard.held()) return FileStatus();
  // The header goes to the temporary file first and the file appears whole, by
  // a link that fails when another node created it meanwhile: a file cut short
  // by a crash would number every reservation wrongly.
  const std::string temp = temp_path_for(path, temp_name);
  FileHandle file;
  FileStatus status = create_fresh(temp, 0644, file);
  if (!status.ok()) return status;
  ReservationBytes header = encode_reservation(header_record());
  status = write_fully(file, header.data(), header.size());
  if (status.ok()) status = sync_file(file);
  if (status.ok()) status = file.close();
  bool created = false;
  if (status.ok()) {
    if (::link(temp.c_str(), path.c_str()) == 0)
      created = true;
    else if (errno != EEXIST)
      status = FileStatus::from_errno("create", path);
  }
  file = FileHandle();
  const FileStatus removed = remove_if_present(temp);
  if (created) {
    status = sync_directory_of(path);
    // A file whose name may not survive a power loss would take bookings with
    // it: take it back, so the door goes on as without it and the next start
    // tries again.
    if (!status.ok()) return status.also(remove_if_present(path));
  }
  return status.also(removed);
}

}  // namespace

FileStatus create_if_missing(const std::string& path, std::string_view temp_name,
                             NodeLock& lock) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return FileStatus();
  return create_reservation_file(path, temp_name, lock);
}

namespace record_bytes {

int32_t start_seconds(const uint8_t* r) { return get_i32(r + L::kStartSeconds); }

std::string_view holder(const uint8_t* r) {
  return field_text(reinterpret_cast<const char*>(r + L::kHolder), L::kHolderSize);
}

long date_number(const uint8_t* r) {
  // Nine bytes of digits at most: no overflow.
  long value = 0;
  for (size_t i = 0; i < L::kDateSize; ++i) {
    const unsigned digit = static_cast<unsigned>(r[L::kDate + i]) - '0';
    if (digit > 9) break;
    value = value * 10 + static_cast<long>(digit);
  }
  return value;
}

}  // namespace record_bytes

FileSnapshot::~FileSnapshot() { clear(); }

FileSnapshot& FileSnapshot::operator=(FileSnapshot&& other) noexcept {
  if (this != &other) {
    clear();
    fd_ = other.fd_;
    seen_ = other.seen_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileSnapshot::take(int fd) {
  clear();
  if (fd < 0) return false;
  if (::fstat(fd, &seen_) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool FileSnapshot::unchanged(const std::string& path) const {
  if (fd_ < 0) return false;
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return false;
  return now.st_dev == seen_.st_dev && now.st_ino == seen_.st_ino &&
         now.st_size == seen_.st_size && now.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == seen_.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == seen_.st_ctim.tv_nsec;
}

void FileSnapshot::clear() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ReservationReader::~ReservationReader() {
  close();
}

bool ReservationReader::open(const std::string& path) { return open(path, false); }

bool ReservationReader::open_for_rewrite(const std::string& path) { return open(path, true); }

bool ReservationReader::open(const std::string& path, bool rewrite) {
  close();
  have_ = used_ = 0;
  eof_ = torn_ = failed_ = false;
  read_ = size_at_open_ = 0;
  limit_ = -1;
  path_ = path;
  FileHandle file;
  status_ = rewrite ? open_reservation_for_rewrite(path, file)
                   : open_reservation_for_reading(path, file);
  if (!status_.ok()) return false;
  size_at_open_ = file.size_at_open();
  fd_ = file.release();
  // A small file needs a small buffer: one read takes it whole, the next sees
  // its end. Only a regular file gets here, so its end comes.
  size_t records = kRecordsPerBlock;
  records = std::min(records, static_cast<size_t>(std::max<off_t>(file.size_at_open(), 0)) /
                                      kReservationRecordSize +
                                  1);
  if (records * kReservationRecordSize != capacity_) {
    capacity_ = records * kReservationRecordSize;
    buffer_.reset(new uint8_t[capacity_]);
  }
  return true;
}

bool ReservationReader::fill() {
  if (fd_ < 0) return false;
  // Keep the partial record at the front and fill the rest of the buffer.
  const size_t left = have_ - used_;
  if (left > 0 && used_ > 0) std::memmove(buffer_.get(), buffer_.get() + used_, left);
  have_ = left;
  used_ = 0;
  while (!eof_ && have_ < capacity_) {
    size_t want = capacity_ - have_;
    if (limit_ >= 0) {
      if (read_ >= limit_) {
        eof_ = true;
        break;
      }
      want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(want), limit_ - read_));
    }
    ssize_t n = ::read(fd_, buffer_.get() + have_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      status_ = FileStatus::from_errno("read", path_);
    }
    if (n <= 0) {
      eof_ = true;
      break;
    }
    have_ += static_cast<size_t>(n);
    read_ += n;
  }
  if (have_ < kReservationRecordSize) {
    torn_ = have_ > 0;
    return false;
  }
  return true;
}

bool ReservationReader::next(ReservationRecord& record) {
  const uint8_t* bytes = next_bytes();
  if (!bytes) return false;
  record = decode_reservation(bytes);
  return true;
}

int ReservationReader::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void ReservationReader::close() {
  // Only read: there is nothing a failed close could lose.
  if (fd_ >= 0) static_cast<void>(::close(fd_));
  fd_ = -1;
}

AppendOutcome append_reservation(const std::string& path, const ReservationRecord& record) {
  AppendOutcome outcome;
  FileHandle file;
  // Never created here: a file made here would lack its header record.
  outcome.status = open_reservation_for_append(path, file);
  if (!outcome.status.ok()) return outcome;
  const off_t size = file.size_at_open();
  const off_t whole = size - size % kRecord;
  // Appending after a torn tail would shift the new record: cut it first, but
  // only on a file that starts as a reservation file does (a whole record, its
  // status the header's 'H'; the rest of the header is nobody's to check); any
  // other file named in its place (a mistyped path, another program's file) is
  // left as it is.
  if (whole != size) {
    ReservationBytes first{};
    size_t got = 0;
    outcome.status = pread_fully(file, first.data(), first.size(), 0, got);
    if (!outcome.status.ok()) return outcome;
    if (got != first.size() || first[reservation_layout::kStatus] != 'H') {
      outcome.status = FileStatus::refused(
          path, "does not start with a reservation file's header record; nothing is appended");
      return outcome;
    }
    outcome.status = truncate_file(file, whole);
  }
  if (!outcome.status.ok()) return outcome;
  ReservationBytes bytes = encode_reservation(record);
  outcome.status = write_fully(file, bytes.data(), bytes.size());
  // Stored means on disk: a booking the caller was told of must survive a power
  // loss.
  if (outcome.status.ok()) outcome.status = sync_data(file);
  if (!outcome.status.ok()) {
    // Take back what may have reached the file, so that "not saved" is true;
    // should that fail too, the next append cuts the torn tail.
    outcome.status = outcome.status.also(truncate_file(file, whole));
    return outcome;
  }
  // The record is synced: a close failure now cannot take it back, and the
  // descriptor is gone either way, so it is no failure of the booking.
  FileStatus closed = file.close();
  static_cast<void>(closed);
  return outcome;
}

std::string temp_path_for(const std::string& path, std::string_view temp_name) {
  return directory_of(path) + std::string(temp_name);
}

namespace {

// Copies the first `size` bytes of `from` to `to` through `buffer`.
FileStatus copy_prefix(int from, const std::string& from_path, const FileHandle& to, off_t size,
                       uint8_t* buffer, size_t capacity) {
  off_t at = 0;
  while (at < size) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(capacity)));
    ssize_t n = ::pread(from, buffer, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileStatus::from_errno("read", from_path);
    if (n == 0) return FileStatus::error("read", from_path, EIO);  // shorter than it was
    FileStatus written = write_fully(to, buffer, static_cast<size_t>(n));
    if (!written.ok()) return written;
    at += n;
  }
  return FileStatus();
}

bool same_bytes(const ReservationRecord& record, const uint8_t* bytes) {
  const ReservationBytes encoded = encode_reservation(record);
  return std::memcmp(encoded.data(), bytes, encoded.size()) == 0;
}

}  // namespace

RewriteOutcome rewrite_records(const std::string& path, std::string_view temp_name,
                               const RecordDecision& decide, FileSnapshot* written) {
  RewriteOutcome outcome;
  auto failed = [&outcome](FileResult result, const FileStatus& status) {
    outcome.result = result;
    outcome.changed = false;
    outcome.status = status;
    outcome.detail = status.message();
    return outcome;
  };
  ReservationReader reader;
  if (!reader.open_for_rewrite(path)) return failed(FileResult::kNotOpened, reader.status());

  // Most rewrites change nothing, and then nothing is written at all. Up to the
  // first record that changes, the new file is the old one: those bytes are
  // copied as they stand once the temporary file exists, without a second look.
  ReservationRecord replacement;
  RewriteAction::Kind first = RewriteAction::kKeep;
  const uint8_t* bytes = nullptr;
  long position = 0;
  while ((bytes = reader.next_bytes()) != nullptr) {
    first = decide(bytes, position, replacement);
    if (first == RewriteAction::kDrop) break;
    if (first == RewriteAction::kReplace && !same_bytes(replacement, bytes)) break;
    first = RewriteAction::kKeep;
    ++position;
  }
  if (reader.read_failed()) return failed(FileResult::kNotOpened, reader.status());
  if (bytes == nullptr && !reader.torn_tail()) return outcome;

  const std::string temp = temp_path_for(path, temp_name);
  struct stat original {};
  if (::fstat(reader.fd(), &original) != 0) original.st_mode = 0644;

  // A stale temporary file, or a link planted under its name, is removed first;
  // O_EXCL then keeps two doors that rewrite at once from sharing one.
  FileHandle file;
  FileStatus status = create_fresh(temp, 0600, file);
  if (!status.ok()) return failed(FileResult::kTempFailed, status);
  auto give_up = [&](FileResult result, const FileStatus& why) {
    file = FileHandle();
    return failed(result, why.also(remove_if_present(temp)));
  };
  // The file keeps the permissions it had.
  if (::fchmod(file.fd(), original.st_mode & 07777) != 0)
    return give_up(FileResult::kTempFailed, FileStatus::from_errno("set the mode of", temp));

  const size_t capacity =
      std::min<size_t>(kRecordsPerBlock,
                       static_cast<size_t>(std::max<off_t>(original.st_size, 0)) /
                               kReservationRecordSize + 1) *
      kReservationRecordSize;
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
  status = copy_prefix(reader.fd(), path, file, static_cast<off_t>(position) * kRecord, out.get(),
                       capacity);
  if (!status.ok()) return give_up(FileResult::kTempFailed, status);
  size_t pending = 0;
  auto put = [&](const uint8_t* record) {
    std::memcpy(out.get() + pending, record, kReservationRecordSize);
    pending += kReservationRecordSize;
    if (pending < capacity) return FileStatus();
    pending = 0;
    return write_fully(file, out.get(), capacity);
  };
  RewriteAction::Kind kind = first;
  while (bytes != nullptr) {
    if (kind == RewriteAction::kReplace) {
      const ReservationBytes encoded = encode_reservation(replacement);
      status = put(encoded.data());
    } else if (kind == RewriteAction::kKeep) {
      status = put(bytes);
    }
    if (!status.ok()) return give_up(FileResult::kTempFailed, status);
    bytes = reader.next_bytes();
    if (bytes != nullptr) kind = decide(bytes, ++position, replacement);
  }
  if (reader.read_failed()) return give_up(FileResult::kTempFailed, reader.status());
  if (pending > 0) status = write_fully(file, out.get(), pending);
  if (status.ok()) status = sync_file(file);
  if (!status.ok()) return give_up(FileResult::kTempFailed, status);
  // A second descriptor keeps the new file for the snapshot, taken after the
  // rename (which changes its times). It is only ever read through.
  int pin = written ? ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0) : -1;
  status = file.close();
  auto unpin = [&pin] {
    if (pin >= 0) static_cast<void>(::close(pin));
    pin = -1;
  };
  if (!status.ok()) {
    unpin();
    return give_up(FileResult::kTempFailed, status);
  }
  reader.close();

  status = rename_file(temp, path);
  if (!status.ok()) {
    unpin();
    return give_up(FileResult::kRenameFailed, status);
  }
  if (written && !written->take(pin)) written->clear();
  outcome.changed = true;
  // The new file is in place; only its surviving a power loss is in doubt.
  status = sync_directory_of(path);
  if (!status.ok()) {
    outcome.result = FileResult::kNotDurable;
    outcome.status = status;
    outcome.detail = status.message();
  }
  return outcome;
}

RewriteOutcome rewrite_reservations(const std::string& path, std::string_view temp_name,
                                    const RewriteDecision& decide) {
  return rewrite_records(path, temp_name,
                         [&](const uint8_t* bytes, long position, ReservationRecord& replacement) {
                           const ReservationRecord record = decode_reservation(bytes);
                           RewriteAction action = decide(record, position);
                           if (action.kind == RewriteAction::kReplace)
                             replacement = action.replacement;
                           return action.kind;
                         });
}

}  // namespace tamb
