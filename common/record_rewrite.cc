// The one-pass rewrite of one record's change (a cancel): see reservation_file.h.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/file_io.h"
#include "common/reservation_file.h"

namespace tamb {

namespace {

constexpr off_t kRecord = static_cast<off_t>(kReservationRecordSize);
// Runs are copied through a buffer of at most this much; longer ones by the
// kernel where the file system can. A megabyte was slower: the fresh buffer's
// pages are faulted in, and the copies no longer stay in the cache.
constexpr size_t kCopyBlock = 256 << 10;
constexpr off_t kPageSize = 4096;

// Reads exactly `size` bytes at `at`; a file shorter than it was is a read error.
FileStatus read_exactly(Files& files, int fd, const std::string& path, uint8_t* into, size_t size,
                        off_t at) {
  while (size > 0) {
    ssize_t n = files.pread(fd, into, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileStatus::from_errno(FileOp::kRead, path);
    if (n == 0) return FileStatus::error(FileOp::kRead, path, EIO);
    into += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return FileStatus();
}

// Copies `size` bytes at `at` of `from` to the end of `to` inside the kernel, as
// cp does. False with `status` ok when the file system cannot (the copy then
// goes through the buffer); nothing is copied then.
bool copy_in_kernel(Files& files, int from, const std::string& from_path, const FileHandle& to,
                    off_t at, off_t size, FileStatus& status) {
  bool first = true;
  while (size > 0) {
    off_t in = at;
    ssize_t n = files.copy_range(from, &in, to.fd(), static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
      return false;
    if (n < 0) {
      status = FileStatus::from_errno(FileOp::kWrite, to.path());
      return true;
    }
    if (n == 0) {  // shorter than it was
      status = FileStatus::error(FileOp::kRead, from_path, EIO);
      return true;
    }
    first = false;
    at += n;
    size -= n;
  }
  return true;
}

}  // namespace

RewriteOutcome rewrite_one_record(const std::string& path, std::string_view temp_name,
                                  long position, const OneRecordDecision& decide, bool& found,
                                  Files& files) {
  RewriteOutcome outcome;
  found = false;
  FileHandle source;
  FileStatus status = open_reservation_for_rewrite(files, path, source);
  if (!status.ok()) return rewrite_not_begun(status);
  struct stat original {};
  if (files.fstat(source.fd(), original) != 0)
    return rewrite_not_begun(FileStatus::from_errno(FileOp::kRead, path));
  const off_t whole = original.st_size - original.st_size % kRecord;
  const bool torn = whole != original.st_size;

  RewriteAction::Kind kind = RewriteAction::kKeep;
  if (position >= 0 && (static_cast<off_t>(position) + 1) * kRecord <= whole) {
    uint8_t record[kReservationRecordSize];
    status = read_exactly(files, source.fd(), path, record, sizeof record, position * kRecord);
    if (!status.ok()) return rewrite_not_begun(status);
    found = true;
    kind = decide(record) == RewriteAction::kDrop ? RewriteAction::kDrop : RewriteAction::kKeep;
  }
  if (kind == RewriteAction::kKeep && !torn) return outcome;

  // The runs to copy: all whole records, or those around the one dropped.
  struct Run {
    off_t from, to;
  } runs[2] = {{0, whole}, {whole, whole}};
  if (kind == RewriteAction::kDrop) {
    runs[0] = {0, position * kRecord};
    runs[1] = {(position + 1) * kRecord, whole};
  }

  const std::string temp = temp_path_for(path, temp_name);
  FileHandle file;
  status = create_fresh(files, temp, 0600, file);
  if (!status.ok()) return rewrite_failed(status);
  auto give_up = [&](const FileStatus& why) {
    file = FileHandle();
    return rewrite_failed(why.also(remove_if_present(files, temp)));
  };
  if (files.chmod(file.fd(), original.st_mode & 07777) != 0)
    return give_up(FileStatus::from_errno(FileOp::kSetMode, temp));

  // Each run goes through the buffer, written as it fills and at the run's end:
  // a small file is a write for each run, a large one blocks of 256 KiB.
  const size_t capacity = static_cast<size_t>(std::clamp<off_t>(whole, 1, kCopyBlock));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  size_t pending = 0;
  off_t written = 0;
  for (const Run& run : runs) {
    const off_t lands_at = written;
    written += run.to - run.from;
    // A long run is copied by the kernel, without passing through here, when it
    // keeps its place in a page: the records after a dropped one move by a
    // record, and a kernel copy that shifts every page was half again slower
    // than the buffer on ext4, its sync too.
    if (run.to - run.from >= static_cast<off_t>(kCopyBlock) &&
        (run.from - lands_at) % kPageSize == 0 &&
        copy_in_kernel(files, source.fd(), path, file, run.from, run.to - run.from, status)) {
      if (!status.ok()) return give_up(status);
      continue;
    }
    for (off_t at = run.from; at < run.to;) {
      const size_t want =
          static_cast<size_t>(std::min<off_t>(run.to - at, static_cast<off_t>(capacity - pending)));
      status = read_exactly(files, source.fd(), path, buffer.get() + pending, want, at);
      if (!status.ok()) return give_up(status);
      pending += want;
      at += static_cast<off_t>(want);
      if (pending == capacity) {
        status = write_fully(file, buffer.get(), pending);
        if (!status.ok()) return give_up(status);
        pending = 0;
      }
    }
    if (pending > 0) {
      status = write_fully(file, buffer.get(), pending);
      if (!status.ok()) return give_up(status);
      pending = 0;
    }
  }
  status = sync_file(file);
  if (status.ok()) status = file.close();
  if (!status.ok()) return give_up(status);
  source = FileHandle();

  status = rename_file(files, temp, path);
  if (!status.ok()) return give_up(status);
  return renamed_into_place(files, path, outcome);
}

}  // namespace tamb
