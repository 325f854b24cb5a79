#include "common/reservation_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_io.h"
#include "common/file_status.h"

namespace tamb {

namespace {

constexpr off_t kRecord = static_cast<off_t>(kReservationRecordSize);

// Out of line: the file exists on all but a node's first logon, and a run then
// pages in none of this.
[[gnu::noinline]] FileStatus create_reservation_file(const std::string& path,
                                                     std::string_view temp_name, NodeLock& lock,
                                                     Files& files) {
  NodeLockGuard guard(lock);
  if (!guard.held()) return guard.status();
  // The header goes to the temporary file first and the file appears whole, by
  // a link that fails when another node created it meanwhile: a file cut short
  // by a crash would number every reservation wrongly.
  const std::string temp = temp_path_for(path, temp_name);
  FileHandle file;
  FileStatus status = create_fresh(files, temp, 0644, file);
  if (!status.ok()) return status;
  ReservationBytes header = encode_reservation(header_record());
  status = write_fully(file, header.data(), header.size());
  if (status.ok()) status = sync_file(file);
  if (status.ok()) status = file.close();
  bool created = false;
  if (status.ok()) {
    if (files.link(temp, path) == 0)
      created = true;
    else if (errno != EEXIST)
      status = FileStatus::from_errno(FileOp::kLink, path);
  }
  file = FileHandle();
  const FileStatus removed = remove_if_present(files, temp);
  if (created) {
    status = sync_directory_of(files, path);
    // A file whose name may not survive a power loss would take bookings with
    // it: take it back, so the door goes on as without it and the next start
    // tries again.
    if (!status.ok()) return status.also(remove_if_present(files, path));
  }
  return status.also(removed);
}

}  // namespace

FileStatus create_if_missing(const std::string& path, std::string_view temp_name, NodeLock& lock,
                             Files& files) {
  struct stat st {};
  if (files.lstat(path, st) == 0) return FileStatus();
  return create_reservation_file(path, temp_name, lock, files);
}

FileStatus append_reservation(const std::string& path, const ReservationRecord& record,
                              Files& files) {
  FileHandle file;
  // Never created here: a file made here would lack its header record.
  FileStatus status = open_reservation_for_append(files, path, file);
  if (!status.ok()) return status;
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
    status = pread_fully(file, first.data(), first.size(), 0, got);
    if (!status.ok()) return status;
    if (got != first.size() || first[reservation_layout::kStatus] != 'H') {
      return FileStatus::refused(FileCode::kNotSuiteFile, path);
    }
    status = truncate_file(file, whole);
  }
  if (!status.ok()) return status;
  ReservationBytes bytes = encode_reservation(record);
  status = write_fully(file, bytes.data(), bytes.size());
  // Stored means on disk: a booking the caller was told of must survive a power
  // loss.
  if (status.ok()) status = sync_data(file);
  if (!status.ok()) {
    // Take back what may have reached the file, so that "not saved" is true;
    // should that fail too, the next append cuts the torn tail.
    return status.also(truncate_file(file, whole));
  }
  // The record is synced: a close failure now cannot take it back, and the
  // descriptor is gone either way, so it is no failure of the booking.
  FileStatus closed = file.close();
  static_cast<void>(closed);
  return status;
}

std::string temp_path_for(const std::string& path, std::string_view temp_name) {
  return directory_of(path) + std::string(temp_name);
}

namespace {

// Copies the first `size` bytes of `from` to `to` through `buffer`.
FileStatus copy_prefix(Files& files, int from, const std::string& from_path, const FileHandle& to,
                       off_t size, uint8_t* buffer, size_t capacity) {
  off_t at = 0;
  while (at < size) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(capacity)));
    ssize_t n = files.pread(from, buffer, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileStatus::from_errno(FileOp::kRead, from_path);
    if (n == 0) return FileStatus::error(FileOp::kRead, from_path, EIO);  // shorter than it was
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

RewriteOutcome renamed_into_place(Files& files, const std::string& path, RewriteOutcome outcome) {
  outcome.changed = true;
  // The new file is in place; only its surviving a power loss is in doubt.
  const FileStatus status = sync_directory_of(files, path);
  outcome.status = status;
  return outcome;
}

RewriteOutcome rewrite_records(const std::string& path, std::string_view temp_name,
                               const RecordDecision& decide, FileSnapshot* written, Files& files) {
  RewriteOutcome outcome;
  ReservationReader reader(files);
  const FileStatus opened = reader.open_for_rewrite(path);
  if (!opened.ok()) return rewrite_not_begun(opened);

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
  if (reader.read_failed()) return rewrite_not_begun(reader.status());
  if (bytes == nullptr && !reader.torn_tail()) return outcome;

  const std::string temp = temp_path_for(path, temp_name);
  struct stat original {};
  if (files.fstat(reader.fd(), original) != 0) original.st_mode = 0644;

  // A stale temporary file, or a link planted under its name, is removed first;
  // O_EXCL then keeps two doors that rewrite at once from sharing one.
  FileHandle file;
  FileStatus status = create_fresh(files, temp, 0600, file);
  if (!status.ok()) return rewrite_failed(status);
  auto give_up = [&](const FileStatus& why) {
    file = FileHandle();
    return rewrite_failed(why.also(remove_if_present(files, temp)));
  };
  // The file keeps the permissions it had.
  if (files.chmod(file.fd(), original.st_mode & 07777) != 0)
    return give_up(FileStatus::from_errno(FileOp::kSetMode, temp));

  const size_t capacity =
      std::min<size_t>(kRecordsPerBlock,
                       static_cast<size_t>(std::max<off_t>(original.st_size, 0)) /
                               kReservationRecordSize + 1) *
      kReservationRecordSize;
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
  status = copy_prefix(files, reader.fd(), path, file, static_cast<off_t>(position) * kRecord,
                       out.get(), capacity);
  if (!status.ok()) return give_up(status);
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
    if (!status.ok()) return give_up(status);
    bytes = reader.next_bytes();
    if (bytes != nullptr) kind = decide(bytes, ++position, replacement);
  }
  if (reader.read_failed()) return give_up(reader.status());
  if (pending > 0) status = write_fully(file, out.get(), pending);
  if (status.ok()) status = sync_file(file);
  if (!status.ok()) return give_up(status);
  // A second descriptor keeps the new file for the snapshot, taken after the
  // rename (which changes its times). It is only ever read through.
  int pin = written ? files.duplicate(file.fd()) : -1;
  status = file.close();
  auto unpin = [&pin, &files] {
    if (pin >= 0) static_cast<void>(files.close(pin));
    pin = -1;
  };
  if (!status.ok()) {
    unpin();
    return give_up(status);
  }
  reader.close();

  status = rename_file(files, temp, path);
  if (!status.ok()) {
    unpin();
    return give_up(status);
  }
  if (written && !written->take(pin, path, files).ok()) written->clear();
  return renamed_into_place(files, path, outcome);
}

RewriteOutcome rewrite_reservations(const std::string& path, std::string_view temp_name,
                                    const RewriteDecision& decide, Files& files) {
  return rewrite_records(
      path, temp_name,
      [&](const uint8_t* bytes, long position, ReservationRecord& replacement) {
        const ReservationRecord record = decode_reservation(bytes);
        RewriteAction action = decide(record, position);
        if (action.kind == RewriteAction::kReplace) replacement = action.replacement;
        return action.kind;
      },
      nullptr, files);
}

}  // namespace tamb
