#include "common/reservation_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/file_io.h"

namespace tamb {

FileSnapshot::~FileSnapshot() {
  clear();
}

FileSnapshot& FileSnapshot::operator=(FileSnapshot&& other) noexcept {
  if (this != &other) {
    clear();
    files_ = other.files_;
    fd_ = other.fd_;
    seen_ = other.seen_;
    other.fd_ = -1;
  }
  return *this;
}

FileStatus FileSnapshot::take(int fd, const std::string& path, Files& files) {
  clear();
  if (fd < 0) return FileStatus::from_errno(FileOp::kOpen, path);
  files_ = &files;
  if (files.fstat(fd, seen_) != 0) {
    const FileStatus why = FileStatus::from_errno(FileOp::kExamine, path);
    static_cast<void>(files.close(fd));
    return why;
  }
  fd_ = fd;
  return FileStatus();
}

bool FileSnapshot::unchanged(const std::string& path) const {
  if (fd_ < 0) return false;
  struct stat now {};
  if (files_->stat(path, now) != 0) return false;
  return now.st_dev == seen_.st_dev && now.st_ino == seen_.st_ino && now.st_size == seen_.st_size &&
         now.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == seen_.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen_.st_ctim.tv_nsec;
}

void FileSnapshot::clear() {
  if (fd_ >= 0) static_cast<void>(files_->close(fd_));
  fd_ = -1;
}

ReservationReader::~ReservationReader() {
  close();
}

FileStatus ReservationReader::open(const std::string& path) { return open(path, false); }

FileStatus ReservationReader::open_for_rewrite(const std::string& path) { return open(path, true); }

FileStatus ReservationReader::open(const std::string& path, bool rewrite) {
  close();
  have_ = used_ = 0;
  eof_ = torn_ = failed_ = false;
  read_ = size_at_open_ = 0;
  limit_ = -1;
  path_ = path;
  FileHandle file;
  status_ = rewrite ? open_reservation_for_rewrite(*files_, path, file)
                    : open_reservation_for_reading(*files_, path, file);
  if (!status_.ok()) return status_;
  size_at_open_ = file.size_at_open();
  fd_ = file.release();
  // A small file needs a small buffer: one read takes it whole, the next sees
  // its end. Only a regular file gets here, so its end comes.
  const size_t whole_file =
      (static_cast<size_t>(std::max<off_t>(file.size_at_open(), 0)) / kReservationRecordSize + 1) *
      kReservationRecordSize;
  const size_t block = std::min(whole_file, kReadBlock);
  if (block != block_) {
    block_ = block;
    buffer_.reset(new uint8_t[kLead + block_ + 2 * kLine]);
  }
  data_ = nullptr;
  return status_;
}

static_assert(kLead >= kReservationRecordSize - 1 && kLead % kLine == 0);

bool ReservationReader::fill() {
  if (fd_ < 0) return false;
  // Reads land where the bytes sit in a cache line of the file and end at a
  // multiple of the block in it, so that the kernel copies whole aligned lines:
  // a fifth faster than whole records into wherever the buffer starts. The
  // partial record the last read ended in moves to just before.
  const size_t left = have_ - used_;
  uint8_t* const lined =
      buffer_.get() + (kLine - reinterpret_cast<uintptr_t>(buffer_.get()) % kLine) % kLine;
  uint8_t* const to = lined + kLead + static_cast<size_t>(read_ % static_cast<off_t>(kLine));
  if (left > 0) std::memmove(to - left, data_ + used_, left);
  data_ = to - left;
  have_ = left;
  used_ = 0;
  const size_t room = block_ - static_cast<size_t>(read_ % static_cast<off_t>(block_));
  while (!eof_ && have_ - left < room) {
    size_t want = room - (have_ - left);
    if (limit_ >= 0) {
      if (read_ >= limit_) {
        eof_ = true;
        break;
      }
      want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(want), limit_ - read_));
    }
    ssize_t n = files_->read(fd_, data_ + have_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      status_ = FileStatus::from_errno(FileOp::kRead, path_);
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
  if (fd_ >= 0) static_cast<void>(files_->close(fd_));
  fd_ = -1;
}

}  // namespace tamb
