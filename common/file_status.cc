/*
 * Builds the values that tell how a file operation ended, and turns them into text. The static
 * makers fill in the operation, code, path and, where there is one, an errno or a detail; the
 * queries and message() only read these back. Success rests on the code alone, so an error number
 * of 0 does not make a status ok. A code without a sentence of its own is worded from the
 * operation and the errno, so its maker must set both.
 */
#include "common/file_status.h"

#include <cerrno>
#include <cstring>

namespace tamb {

namespace {

// The verb of "cannot <verb> <path>: <error>".
const char* verb_of(FileOp op) {
  switch (op) {
    case FileOp::kNone:
      // Leaves the switch for the neutral "use" at the end, as does a value outside the enum.
      break;
    case FileOp::kOpen:
      return "open";
    case FileOp::kCreate:
    case FileOp::kLink:
      return "create";
    case FileOp::kExamine:
      return "examine";
    case FileOp::kRead:
      return "read";
    case FileOp::kWrite:
      return "write";
    case FileOp::kSync:
      return "sync";
    case FileOp::kSyncDirectory:
      return "sync the directory of";
    case FileOp::kTruncate:
      return "truncate";
    case FileOp::kRename:
      return "rename";
    case FileOp::kRemove:
      return "remove";
    case FileOp::kClose:
      return "close";
    case FileOp::kSetMode:
      return "set the mode of";
    case FileOp::kLock:
      return "lock";
  }
  return "use";
}

}  // namespace

// Call it straight after the failed call: any library call in between, even a successful one, may
// change errno.
FileStatus FileStatus::from_errno(FileOp op, std::string_view path) {
  // A call that failed without saying why is still a failure.
  return error(op, path, errno != 0 ? errno : EIO);
}

FileStatus FileStatus::error(FileOp op, std::string_view path, int error_number) {
  FileStatus s(op, FileCode::kSystemError, path);
  s.error_number_ = error_number;
  return s;
}

FileStatus FileStatus::rename_failed(std::string_view from, std::string_view to) {
  // The target becomes the path and the source the detail; errno is read before either string is
  // copied, so an allocation cannot disturb it.
  FileStatus s = from_errno(FileOp::kRename, to);
  s.detail_ = from;
  return s;
}

FileStatus FileStatus::not_regular(std::string_view path) {
  return FileStatus(FileOp::kOpen, FileCode::kNotRegular, path);
}

FileStatus FileStatus::refused(FileCode code, std::string_view path, std::string_view detail) {
  // The code is stored unchecked, and the operation is kOpen whatever the code.
  FileStatus s(FileOp::kOpen, code, path);
  s.detail_ = detail;
  return s;
}

FileStatus FileStatus::incomplete(std::string_view path) {
  return FileStatus(FileOp::kRead, FileCode::kIncomplete, path);
}

FileStatus FileStatus::unknown_version(std::string_view path, std::string_view version) {
  FileStatus s(FileOp::kRead, FileCode::kUnknownVersion, path);
  s.detail_ = version;
  return s;
}

FileStatus FileStatus::lock_timed_out(std::string_view lock_path) {
  return FileStatus(FileOp::kLock, FileCode::kLockTimedOut, lock_path);
}

FileStatus FileStatus::session_ended(std::string_view lock_path) {
  // Told as the kernel tells a lock not had: "Resource temporarily unavailable".
  FileStatus s(FileOp::kLock, FileCode::kSessionEnded, lock_path);
  s.error_number_ = EAGAIN;
  return s;
}

bool FileStatus::missing() const {
  // The operation is not looked at, so ENOENT from a rename or a directory sync counts too.
  return code_ == FileCode::kSystemError && error_number_ == ENOENT;
}

bool FileStatus::is_refused() const {
  switch (code_) {
    case FileCode::kForeignLink:
    case FileCode::kLinkedReservation:
    case FileCode::kChangedWhileOpened:
    case FileCode::kNotSuiteFile:
    case FileCode::kSharedNode:
      return true;
    // A new refusal code reads as not refused until it is listed above.
    default:
      return false;
  }
}

std::string FileStatus::message() const {
  switch (code_) {
    case FileCode::kOk:
      return std::string();
    case FileCode::kNotRegular:
      return path_ + " is not a regular file";
    case FileCode::kForeignLink:
      return path_ + " is a link another user made to a file not theirs";
    case FileCode::kLinkedReservation:
      return path_ +
             " is not a regular file but a symbolic link, and the reservation file is never "
             "used through one (share its directory instead)";
    case FileCode::kChangedWhileOpened:
      return path_ + " changed while it was opened";
    case FileCode::kNotSuiteFile:
      return path_ + " does not start with a reservation file's header record; nothing is appended";
    case FileCode::kSharedNode:
      return path_ + " would be shared with another node: " + detail_;
    case FileCode::kIncomplete:
      return path_ + " is incomplete";
    case FileCode::kUnknownVersion:
      return path_ + " is of an unknown version (" + detail_ + ")";
    case FileCode::kLockTimedOut:
      return "cannot lock " + path_ + ": another node held it for ten seconds";
    case FileCode::kSessionEnded:
    case FileCode::kSystemError:
      break;
  }
  std::string text = std::string("cannot ") + verb_of(op_) + " ";
  // With detail "a.tmp" and path "a.dat" this gives "cannot rename a.tmp to a.dat: " and then the
  // error text.
  if (op_ == FileOp::kRename) text.append(detail_).append(" to ");
  // strerror may reuse its buffer on a later call, so its text is copied into the result at once.
  return text + path_ + ": " + std::strerror(error_number_);
}

}  // namespace tamb
