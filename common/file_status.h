// The one error vocabulary of the suite's file operations, after leveldb's
// Status: what was being done, to which file, and why it failed (the errno, or a
// refusal of the suite's own). Every file operation returns one, and the type
// is [[nodiscard]], so no result of a write, sync, rename, unlink, close or
// truncate is dropped unread. The library never prints: each program turns a
// failure into its own texts (the caller's, the sysop's, a log line, its exit
// status) in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamb {

// What was being done when a file operation failed.
enum class FileOp : uint8_t {
  kNone,  // success
  kOpen,
  kCreate,
  kExamine,  // stat, lstat, fstat
  kRead,
  kWrite,
  kSync,
  kSyncDirectory,  // after a rename, link or removal
  kTruncate,
  kRename,
  kLink,  // a file linked into place: told as its creation
  kRemove,
  kClose,
  kSetMode,
  kLock,
};

// Why it failed.
enum class FileCode : uint8_t {
  kOk,
  kSystemError,  // the errno is error_number()
  // Refusals of the suite's own, all on an open:
  kNotRegular,          // a link, FIFO, device or directory where a regular file belongs
  kForeignLink,         // a link another user made to a file not theirs
  kLinkedReservation,   // the reservation file named through a symbolic link
  kChangedWhileOpened,  // the name led elsewhere once the file was open
  kNotSuiteFile,        // not the suite's file (no reservation header record)
  kSharedNode,          // another node would share the file (detail: why)
  kIncomplete,          // read whole, but shorter than the one record it holds
  kUnknownVersion,      // config.ra of a RemoteAccess version the suite does not change
  // The node lock:
  kLockTimedOut,  // still held by another node after ten seconds
  kSessionEnded,  // the door session ended while the take waited
};

class [[nodiscard]] FileStatus {
 public:
  // Success.
  FileStatus() = default;

  // Reads errno: the one place where a failed system call becomes a status.
  static FileStatus from_errno(FileOp op, std::string_view path);
  static FileStatus error(FileOp op, std::string_view path, int error_number);
  // A rename that failed, errno read: "cannot rename <from> to <to>: ...".
  static FileStatus rename_failed(std::string_view from, std::string_view to);
  // A link, FIFO, device or directory where the suite wants a regular file.
  static FileStatus not_regular(std::string_view path);
  // A file the suite will not use: one of the refusal codes (kForeignLink ..
  // kSharedNode); `detail` completes kSharedNode's text.
  static FileStatus refused(FileCode code, std::string_view path, std::string_view detail = {});
  // A file of one record that holds less.
  static FileStatus incomplete(std::string_view path);
  // A file of a version the suite does not know (config.ra); `version` is how
  // the file gives it.
  static FileStatus unknown_version(std::string_view path, std::string_view version);
  // The node lock's ends: held elsewhere for too long, or the session ended
  // while waiting for it.
  static FileStatus lock_timed_out(std::string_view lock_path);
  static FileStatus session_ended(std::string_view lock_path);

  bool ok() const { return code_ == FileCode::kOk; }
  FileOp op() const { return op_; }
  FileCode code() const { return code_; }
  // The file is not there (ENOENT): for most files the ordinary missing case.
  bool missing() const;
  bool is_not_regular() const { return code_ == FileCode::kNotRegular; }
  // Any of the suite's own refusals but kNotRegular.
  bool is_refused() const;
  // Only the directory sync after a rename or removal failed: the change is in
  // place, but may not survive a power loss.
  bool in_doubt() const { return code_ == FileCode::kSystemError && op_ == FileOp::kSyncDirectory; }
  bool session_ended() const { return code_ == FileCode::kSessionEnded; }

  // The errno of a system error (kSessionEnded: EAGAIN); else 0.
  int error_number() const { return error_number_; }
  const std::string& path() const { return path_; }
  // kRename: the name renamed from; kSharedNode: why; kUnknownVersion: the version.
  const std::string& detail() const { return detail_; }

  // "cannot write /bbs/tamb.log: No space left on device", or
  // "/bbs/tamb.log is not a regular file"; empty on success.
  std::string message() const;

  // Keeps the first failure: `a.also(b)` is a when a failed, else b.
  FileStatus also(const FileStatus& later) const { return ok() ? later : *this; }

 private:
  FileStatus(FileOp op, FileCode code, std::string_view path) : op_(op), code_(code), path_(path) {}

  FileOp op_ = FileOp::kNone;
  FileCode code_ = FileCode::kOk;
  int error_number_ = 0;
  std::string path_;
  // kRename: the name renamed from; kSharedNode: why; kUnknownVersion: the
  // version.
  std::string detail_;
};

}  // namespace tamb
