#include "common/reservation_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A replacement that carries the very same bytes changes nothing.
bool changes(const RewriteAction& action, const ReservationRecord& record) {
  switch (action.kind) {
    case RewriteAction::kKeep:
      return false;
    case RewriteAction::kReplace:
      return !(action.replacement == record);
    case RewriteAction::kDrop:
      return true;
  }
  return true;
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

ReservationReader::~ReservationReader() {
  close();
}

bool ReservationReader::open(const std::string& path) {
  close();
  have_ = used_ = 0;
  eof_ = torn_ = failed_ = false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool ReservationReader::next(ReservationRecord& record) {
  if (fd_ < 0) return false;
  if (have_ - used_ < kReservationRecordSize) {
    // Keep the partial record at the front and fill the rest of the buffer.
    std::memmove(buffer_.data(), buffer_.data() + used_, have_ - used_);
    have_ -= used_;
    used_ = 0;
    while (!eof_ && have_ < buffer_.size()) {
      ssize_t n = ::read(fd_, buffer_.data() + have_, buffer_.size() - have_);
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
  }
  record = decode_reservation(buffer_.data() + used_);
  used_ += kReservationRecordSize;
  return true;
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

RewriteOutcome rewrite_reservations(const std::string& path, std::string_view temp_name,
                                    const RewriteDecision& decide) {
  RewriteOutcome outcome;
  ReservationRecord record;

  // First a read-only pass: most rewrites change nothing, and then nothing is
  // written at all.
  {
    ReservationReader reader;
    if (!reader.open(path)) {
      outcome.result = FileResult::kNotOpened;
      outcome.detail = describe("cannot open", path, errno);
      return outcome;
    }
    bool change = false;
    for (long position = 0; !change && reader.next(record); ++position)
      change = changes(decide(record, position), record);
    if (reader.read_failed()) {
      outcome.result = FileResult::kNotOpened;
      outcome.detail = "cannot read " + path;
      return outcome;
    }
    if (!change && !reader.torn_tail()) return outcome;
  }

  const std::string temp = temp_path_for(path, temp_name);
  auto fail = [&](FileResult result, std::string detail, int fd) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    outcome.result = result;
    outcome.changed = false;
    outcome.detail = std::move(detail);
    return outcome;
  };

  ReservationReader reader;
  if (!reader.open(path)) {
    outcome.result = FileResult::kNotOpened;
    outcome.detail = describe("cannot open", path, errno);
    return outcome;
  }
  struct stat original {};
  if (::stat(path.c_str(), &original) != 0) original.st_mode = 0644;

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

  std::array<uint8_t, 64 * kReservationRecordSize> out{};
  size_t pending = 0;
  for (long position = 0; reader.next(record); ++position) {
    RewriteAction action = decide(record, position);
    if (action.kind == RewriteAction::kDrop) continue;
    const ReservationRecord& kept =
        action.kind == RewriteAction::kReplace ? action.replacement : record;
    ReservationBytes bytes = encode_reservation(kept);
    std::memcpy(out.data() + pending, bytes.data(), bytes.size());
    pending += bytes.size();
    if (pending == out.size()) {
      if (!write_all(fd, out.data(), pending))
        return fail(FileResult::kTempFailed, describe("cannot write", temp, errno), fd);
      pending = 0;
    }
  }
  if (reader.read_failed()) return fail(FileResult::kTempFailed, "cannot read " + path, fd);
  if (pending > 0 && !write_all(fd, out.data(), pending))
    return fail(FileResult::kTempFailed, describe("cannot write", temp, errno), fd);
  if (::fsync(fd) != 0)
    return fail(FileResult::kTempFailed, describe("cannot flush", temp, errno), fd);
  int closed = ::close(fd);
  if (closed != 0) return fail(FileResult::kTempFailed, describe("cannot close", temp, errno), -1);
  reader.close();

  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail(FileResult::kRenameFailed,
                describe(("cannot rename " + temp + " to").c_str(), path, errno), -1);
  sync_directory(path);
  outcome.changed = true;
  return outcome;
}

}  // namespace tamb
