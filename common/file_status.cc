#include "common/file_status.h"

#include <cerrno>
#include <cstring>

namespace tamb {

FileStatus FileStatus::from_errno(std::string_view action, std::string_view path) {
  // A call that failed without saying why is still a failure.
  return error(action, path, errno != 0 ? errno : EIO);
}

FileStatus FileStatus::error(std::string_view action, std::string_view path, int error_number) {
  FileStatus s;
  s.code_ = Code::kErrno;
  s.error_number_ = error_number;
  s.action_ = action;
  s.path_ = path;
  return s;
}

FileStatus FileStatus::not_regular(std::string_view path) {
  FileStatus s;
  s.code_ = Code::kNotRegular;
  s.action_ = "open";
  s.path_ = path;
  return s;
}

FileStatus FileStatus::refused(std::string_view path, std::string_view reason) {
  FileStatus s;
  s.code_ = Code::kRefused;
  s.action_ = "open";
  s.path_ = path;
  s.reason_ = reason;
  return s;
}

bool FileStatus::missing() const {
  return code_ == Code::kErrno && error_number_ == ENOENT;
}

std::string FileStatus::message() const {
  switch (code_) {
    case Code::kOk:
      return std::string();
    case Code::kNotRegular:
      return path_ + " is not a regular file";
    case Code::kRefused:
      return path_ + " " + reason_;
    case Code::kErrno:
      break;
  }
  return "cannot " + action_ + " " + path_ + ": " + std::strerror(error_number_);
}

}  // namespace tamb
