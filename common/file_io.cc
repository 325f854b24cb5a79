#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tamb {

namespace {

// Why an open failed: a refusal of a link or special file reads as such, not as
// the errno the kernel gave (ELOOP for a link under O_NOFOLLOW, ENXIO for a FIFO
// nobody reads).
FileStatus open_failure(Files& files, const std::string& path, int error_number) {
  struct stat st {};
  if (error_number != ENOENT && files.lstat(path, st) == 0 && !S_ISREG(st.st_mode))
    return FileStatus::not_regular(path);
  return FileStatus::error(FileOp::kOpen, path, error_number);
}

}  // namespace

// O_NONBLOCK keeps a FIFO from holding the open for ever; once the file is known
// to be regular the flag is taken off again.
FileStatus open_checked(Files& files, const std::string& path, int flags, mode_t mode,
                        FileHandle& file) {
  file.discard();
  file.files_ = &files;
  if (path.empty()) return FileStatus::error(FileOp::kOpen, path, ENOENT);
  int fd = files.open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return open_failure(files, path, errno);
  file.fd_ = fd;
  file.path_ = path;
  // A file made new here and then given up is removed again: no empty
  // temporary file is left behind.
  const bool made = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
  auto give_up = [&](const FileStatus& why) {
    file.discard();
    return made ? why.also(remove_if_present(files, path)) : why;
  };
  struct stat st {};
  if (files.fstat(fd, st) != 0) return give_up(FileStatus::from_errno(FileOp::kExamine, path));
  if (!S_ISREG(st.st_mode)) {
    file.discard();
    return FileStatus::not_regular(path);
  }
  // The status flags are the ones it was opened with; F_SETFL takes only those.
  if (files.set_status_flags(fd, flags & ~O_NONBLOCK) != 0)
    return give_up(FileStatus::from_errno(FileOp::kOpen, path));
  file.size_ = st.st_size;
  return FileStatus();
}

FileHandle::~FileHandle() { discard(); }

FileHandle::FileHandle(FileHandle&& other) noexcept
    : files_(other.files_), fd_(other.fd_), size_(other.size_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    discard();
    files_ = other.files_;
    fd_ = other.fd_;
    size_ = other.size_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void FileHandle::discard() {
  if (fd_ >= 0) {
    // Quiet on purpose: see the class comment.
    int closed = files_->close(fd_);
    static_cast<void>(closed);
  }
  fd_ = -1;
}

int FileHandle::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

FileStatus FileHandle::close() {
  if (fd_ < 0) return FileStatus();
  const int fd = fd_;
  fd_ = -1;
  // No retry on EINTR: the descriptor is gone either way on Linux.
  if (files_->close(fd) != 0) return FileStatus::from_errno(FileOp::kClose, path_);
  return FileStatus();
}

namespace {

// The name still leads to the file opened, through no link another user made to
// a file not theirs that not everyone may read (one everyone may read shows
// nothing that is not already open to all). Checked after the open, so that a
// link swapped in between is seen too.
FileStatus check_link_owner(Files& files, const std::string& path, int fd) {
  struct stat name {}, opened {};
  if (files.lstat(path, name) != 0 || files.fstat(fd, opened) != 0)
    return FileStatus::from_errno(FileOp::kExamine, path);
  if (!S_ISLNK(name.st_mode)) {
    if (name.st_dev == opened.st_dev && name.st_ino == opened.st_ino) return FileStatus();
    return FileStatus::refused(FileCode::kChangedWhileOpened, path);
  }
  if (name.st_uid == ::geteuid() || name.st_uid == 0 || name.st_uid == opened.st_uid)
    return FileStatus();
  if (S_ISREG(opened.st_mode) && (opened.st_mode & S_IROTH) != 0) return FileStatus();
  return FileStatus::refused(FileCode::kForeignLink, path);
}

FileStatus open_reservation(Files& files, const std::string& path, int flags, FileHandle& file) {
  FileStatus status = open_checked(files, path, flags | O_NOFOLLOW, 0, file);
  struct stat st {};
  if (status.is_not_regular() && files.lstat(path, st) == 0 && S_ISLNK(st.st_mode))
    return FileStatus::refused(FileCode::kLinkedReservation, path);
  return status;
}

}  // namespace

FileStatus open_for_reading(Files& files, const std::string& path, FileHandle& file) {
  // Another node's rewrite renames a new file into the name between the open
  // and the look at the name: that file is opened again. A name that keeps
  // changing is refused after a few tries.
  FileStatus status;
  for (int tries = 0; tries < 4; ++tries) {
    status = open_checked(files, path, O_RDONLY, 0, file);
    if (status.ok()) status = check_link_owner(files, path, file.fd());
    if (status.code() != FileCode::kChangedWhileOpened) break;
  }
  if (!status.ok()) file = FileHandle();
  return status;
}

FileStatus open_reservation_for_reading(Files& files, const std::string& path, FileHandle& file) {
  return open_for_reading(files, path, file);
}

FileStatus open_reservation_for_rewrite(Files& files, const std::string& path, FileHandle& file) {
  return open_reservation(files, path, O_RDONLY, file);
}

FileStatus open_reservation_for_append(Files& files, const std::string& path, FileHandle& file) {
  return open_reservation(files, path, O_RDWR | O_APPEND, file);
}

FileStatus open_own_for_reading(Files& files, const std::string& path, FileHandle& file) {
  return open_checked(files, path, O_RDONLY | O_NOFOLLOW, 0, file);
}

FileStatus open_for_update(Files& files, const std::string& path, FileHandle& file) {
  return open_checked(files, path, O_RDWR, 0, file);
}

FileStatus open_log(Files& files, const std::string& path, FileHandle& file) {
  return open_checked(files, path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644, file);
}

FileStatus create_new(Files& files, const std::string& path, mode_t mode, FileHandle& file) {
  return open_checked(files, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, file);
}

FileStatus create_fresh(Files& files, const std::string& path, mode_t mode, FileHandle& file) {
  // unlink removes a planted link itself, never what it points at.
  FileStatus removed = remove_if_present(files, path);
  if (!removed.ok()) return removed;
  return create_new(files, path, mode, file);
}

FileStatus read_fully(const FileHandle& file, void* buffer, size_t size, size_t& got) {
  auto* p = static_cast<uint8_t*>(buffer);
  got = 0;
  while (got < size) {
    ssize_t n = file.files().read(file.fd(), p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileStatus::from_errno(FileOp::kRead, file.path());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return FileStatus();
}

FileStatus pread_fully(const FileHandle& file, void* buffer, size_t size, off_t offset,
                       size_t& got) {
  auto* p = static_cast<uint8_t*>(buffer);
  got = 0;
  while (got < size) {
    ssize_t n =
        file.files().pread(file.fd(), p + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileStatus::from_errno(FileOp::kRead, file.path());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return FileStatus();
}

FileStatus write_fully(const FileHandle& file, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = file.files().write(file.fd(), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileStatus::from_errno(FileOp::kWrite, file.path());
    // A write that takes nothing will take nothing again.
    if (n == 0) return FileStatus::error(FileOp::kWrite, file.path(), EIO);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return FileStatus();
}

FileStatus pwrite_fully(const FileHandle& file, const void* data, size_t size, off_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = file.files().pwrite(file.fd(), p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileStatus::from_errno(FileOp::kWrite, file.path());
    if (n == 0) return FileStatus::error(FileOp::kWrite, file.path(), EIO);
    p += n;
    offset += n;
    size -= static_cast<size_t>(n);
  }
  return FileStatus();
}

FileStatus sync_file(const FileHandle& file) {
  if (file.files().sync(file.fd(), Files::Sync::kAll) != 0)
    return FileStatus::from_errno(FileOp::kSync, file.path());
  return FileStatus();
}

FileStatus sync_data(const FileHandle& file) {
  if (file.files().sync(file.fd(), Files::Sync::kData) != 0)
    return FileStatus::from_errno(FileOp::kSync, file.path());
  return FileStatus();
}

FileStatus truncate_file(const FileHandle& file, off_t size) {
  int r;
  do {
    r = file.files().truncate(file.fd(), size);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return FileStatus::from_errno(FileOp::kTruncate, file.path());
  return FileStatus();
}

FileStatus rename_file(Files& files, const std::string& from, const std::string& to) {
  if (files.rename(from, to) != 0) return FileStatus::rename_failed(from, to);
  return FileStatus();
}

FileStatus remove_if_present(Files& files, const std::string& path) {
  if (files.remove(path) != 0 && errno != ENOENT)
    return FileStatus::from_errno(FileOp::kRemove, path);
  return FileStatus();
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

FileStatus sync_directory_of(Files& files, const std::string& path) {
  const std::string dir = directory_of(path);
  int fd = files.open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return FileStatus::from_errno(FileOp::kSyncDirectory, path);
  FileStatus status;
  if (files.sync(fd, Files::Sync::kAll) != 0)
    status = FileStatus::from_errno(FileOp::kSyncDirectory, path);
  if (files.close(fd) != 0 && status.ok())
    status = FileStatus::from_errno(FileOp::kSyncDirectory, path);
  return status;
}

FileStatus replace_file(Files& files, const std::string& path, const std::string& temp,
                        std::string_view bytes, mode_t mode) {
  // lstat: a link planted in place of the file lends it no mode; the rename
  // replaces the link, never what it points at.
  struct stat old {};
  const bool had_file = files.lstat(path, old) == 0 && S_ISREG(old.st_mode);
  FileHandle file;
  FileStatus status = create_fresh(files, temp, mode, file);
  if (!status.ok()) return status;
  if (had_file && files.chmod(file.fd(), old.st_mode & 07777) != 0)
    status = FileStatus::from_errno(FileOp::kSetMode, temp);
  if (status.ok()) status = write_fully(file, bytes.data(), bytes.size());
  if (status.ok()) status = sync_file(file);
  if (status.ok()) status = file.close();
  if (status.ok()) status = rename_file(files, temp, path);
  if (!status.ok()) return status.also(remove_if_present(files, temp));
  return sync_directory_of(files, path);
}

ssize_t read_up_to(Files& files, int fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < size) {
    ssize_t n = files.read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace tamb
