#include "common/reservation_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/byte_order.h"
#include "common/file_io.h"

namespace tamb {

namespace L = reservation_layout;

namespace {

constexpr off_t kRecord = static_cast<off_t>(kReservationRecordSize);

std::string describe(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The rename is only durable once the directory entry is on disk. The new file
// is already in place when this fails, so a failure here is not reported.
void sync_directory(const std::string& path) {
  const std::string dir = directory_of(path);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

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

void create_if_missing(const std::string& path, NodeLock& lock) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  NodeLockGuard guard(lock);
  if (!guard.held()) return;
  // O_EXCL: when two nodes start at once only one of them writes the header.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ReservationBytes header = encode_reservation(header_record());
  bool ok = write_all(fd, header.data(), header.size());
  ok = (::close(fd) == 0) && ok;
  // A file without its whole header would number every reservation wrongly; let
  // the next start try again instead.
  if (!ok) ::unlink(path.c_str());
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

bool ReservationReader::open(const std::string& path) {
  close();
  have_ = used_ = 0;
  eof_ = torn_ = failed_ = false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // A small file needs a small buffer: one read takes it whole, the next sees
  // its end.
  size_t records = kRecordsPerBlock;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0)
    records = std::min(records, static_cast<size_t>(st.st_size) / kReservationRecordSize + 1);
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
    ssize_t n = ::read(fd_, buffer_.get() + have_, capacity_ - have_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed_ = true;
    if (n <= 0) {
      eof_ = true;
      break;
    }
    have_ += static_cast<size_t>(n);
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileResult append_reservation(const std::string& path, const ReservationRecord& record) {
  // No O_CREAT: a file made here would lack its header record.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return FileResult::kNotOpened;
  FileResult result = FileResult::kOk;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = FileResult::kWriteFailed;
  } else {
    off_t whole = st.st_size - st.st_size % kRecord;
    if (whole != st.st_size && ::ftruncate(fd, whole) != 0) {
      // Appending after the torn tail would shift the new record; store nothing.
      result = FileResult::kWriteFailed;
    } else {
      ReservationBytes bytes = encode_reservation(record);
      ssize_t n;
      do {
        n = ::write(fd, bytes.data(), bytes.size());
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(bytes.size())) {
        // Undo a partial record; should that fail too, the next append cuts it.
        if (n > 0) {
          int undone = ::ftruncate(fd, whole);
          (void)undone;
        }
        result = FileResult::kWriteFailed;
      }
    }
  }
  if (::close(fd) != 0 && result == FileResult::kOk) result = FileResult::kWriteFailed;
  return result;
}

std::string temp_path_for(const std::string& path, std::string_view temp_name) {
  return directory_of(path) + std::string(temp_name);
}

namespace {

// Copies the first `size` bytes of `from` to `to` through `buffer`; false when
// fewer were there or a call failed.
bool copy_prefix(int from, int to, off_t size, uint8_t* buffer, size_t capacity) {
  off_t at = 0;
  while (at < size) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(capacity)));
    ssize_t n = ::pread(from, buffer, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(to, buffer, static_cast<size_t>(n))) return false;
    at += n;
  }
  return true;
}

bool same_bytes(const ReservationRecord& record, const uint8_t* bytes) {
  const ReservationBytes encoded = encode_reservation(record);
  return std::memcmp(encoded.data(), bytes, encoded.size()) == 0;
}

}  // namespace

RewriteOutcome rewrite_records(const std::string& path, std::string_view temp_name,
                               const RecordDecision& decide, FileSnapshot* written) {
  RewriteOutcome outcome;
  ReservationReader reader;
  if (!reader.open(path)) {
    outcome.result = FileResult::kNotOpened;
    outcome.detail = describe("cannot open", path, errno);
    return outcome;
  }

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
  if (reader.read_failed()) {
    outcome.result = FileResult::kNotOpened;
    outcome.detail = "cannot read " + path;
    return outcome;
  }
  if (bytes == nullptr && !reader.torn_tail()) return outcome;

  const std::string temp = temp_path_for(path, temp_name);
  auto fail = [&](FileResult result, std::string detail, int fd) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    outcome.result = result;
    outcome.changed = false;
    outcome.detail = std::move(detail);
    return outcome;
  };

  struct stat original {};
  if (::fstat(reader.fd(), &original) != 0) original.st_mode = 0644;

  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    outcome.result = FileResult::kTempFailed;
    outcome.detail = describe("cannot remove the old", temp, errno);
    return outcome;  // not ours to remove
  }
  // O_EXCL: two doors that rewrite at once never share one temporary file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    outcome.result = FileResult::kTempFailed;
    outcome.detail = describe("cannot create", temp, errno);
    return outcome;  // an existing file here is someone else's
  }
  // The file keeps the permissions it had.
  ::fchmod(fd, original.st_mode & 07777);

  const size_t capacity =
      std::min<size_t>(kRecordsPerBlock,
                       static_cast<size_t>(std::max<off_t>(original.st_size, 0)) /
                               kReservationRecordSize + 1) *
      kReservationRecordSize;
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
  if (!copy_prefix(reader.fd(), fd, static_cast<off_t>(position) * kRecord, out.get(), capacity))
    return fail(FileResult::kTempFailed, describe("cannot copy to", temp, errno), fd);
  size_t pending = 0;
  auto put = [&](const uint8_t* record) {
    std::memcpy(out.get() + pending, record, kReservationRecordSize);
    pending += kReservationRecordSize;
    if (pending < capacity) return true;
    pending = 0;
    return write_all(fd, out.get(), capacity);
  };
  RewriteAction::Kind kind = first;
  while (bytes != nullptr) {
    if (kind == RewriteAction::kReplace) {
      const ReservationBytes encoded = encode_reservation(replacement);
      if (!put(encoded.data()))
        return fail(FileResult::kTempFailed, describe("cannot write", temp, errno), fd);
    } else if (kind == RewriteAction::kKeep) {
      if (!put(bytes))
        return fail(FileResult::kTempFailed, describe("cannot write", temp, errno), fd);
    }
    bytes = reader.next_bytes();
    if (bytes != nullptr) kind = decide(bytes, ++position, replacement);
  }
  if (reader.read_failed()) return fail(FileResult::kTempFailed, "cannot read " + path, fd);
  if (pending > 0 && !write_all(fd, out.get(), pending))
    return fail(FileResult::kTempFailed, describe("cannot write", temp, errno), fd);
  if (::fsync(fd) != 0)
    return fail(FileResult::kTempFailed, describe("cannot flush", temp, errno), fd);
  // A second descriptor keeps the new file for the snapshot, taken after the
  // rename (which changes its times).
  int pin = written ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (::close(fd) != 0) {
    if (pin >= 0) ::close(pin);
    return fail(FileResult::kTempFailed, describe("cannot close", temp, errno), -1);
  }
  reader.close();

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    if (pin >= 0) ::close(pin);
    return fail(FileResult::kRenameFailed,
                describe(("cannot rename " + temp + " to").c_str(), path, errno), -1);
  }
  if (written && !written->take(pin)) written->clear();
  sync_directory(path);
  outcome.changed = true;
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
