#include "logon/result_file.h"

#include "common/file_io.h"

namespace tamb {

FileStatus clear_result(const std::string& path) { return remove_if_present(posix_files(), path); }

FileStatus write_result(const std::string& path, const LogonDecision& decision) {
  FileStatus written =
      replace_file(posix_files(), path, path + ".tmp", decision_line(decision), 0600);
  // The glue reads it at once; only a power loss could lose the name.
  return written.in_doubt() ? FileStatus() : written;
}

}  // namespace tamb
