// The one error vocabulary of the suite's file operations, after leveldb's
// Status: what was being done, to which file, and the errno it failed with.
// Every file operation returns one, and the type is [[nodiscard]], so no result
// of a write, sync, rename, unlink, close or truncate is dropped unread. The
// library never prints: each program turns a failure into its own texts (the
// caller's, the sysop's, a log line, its exit status) in one place.
#pragma once

#include <string>
#include <string_view>

namespace tamb {

class [[nodiscard]] FileStatus {
 public:
  // Success.
  FileStatus() = default;

  // Reads errno: the one place where a failed system call becomes a status.
  static FileStatus from_errno(std::string_view action, std::string_view path);
  static FileStatus error(std::string_view action, std::string_view path, int error_number);
  // A link, FIFO, device or directory where the suite wants a regular file.
  static FileStatus not_regular(std::string_view path);
  // A file the suite will not use for the reason given: "<path> <reason>".
  static FileStatus refused(std::string_view path, std::string_view reason);

  bool ok() const { return code_ == Code::kOk; }
  // The file is not there (ENOENT): for most files the ordinary missing case.
  bool missing() const;
  bool is_not_regular() const { return code_ == Code::kNotRegular; }
  bool is_refused() const { return code_ == Code::kRefused; }
  // Only the directory sync after a rename or removal failed: the change is in
  // place, but may not survive a power loss.
  bool in_doubt() const { return code_ == Code::kErrno && action_ == kSyncDirectory; }

  static constexpr const char kSyncDirectory[] = "sync the directory of";
  int error_number() const { return error_number_; }
  const std::string& action() const { return action_; }
  const std::string& path() const { return path_; }

  // "cannot write /bbs/tamb.log: No space left on device", or
  // "/bbs/tamb.log is not a regular file"; empty on success.
  std::string message() const;

  // Keeps the first failure: `a.also(b)` is a when a failed, else b.
  FileStatus also(const FileStatus& later) const { return ok() ? later : *this; }

 private:
  enum class Code { kOk, kErrno, kNotRegular, kRefused };
  Code code_ = Code::kOk;
  int error_number_ = 0;
  std::string action_;
  std::string path_;
  std::string reason_;
};

}  // namespace tamb
