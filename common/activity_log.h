// The shared activity log, files_path + "tamb.log": one line per event,
// "MM/DD/YY | HH:MM:SS | " + text + CR LF, appended under the node lock. A line
// whose lock could not be had because the session ended is not written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/config_record.h"
#include "common/file_status.h"
#include "common/files.h"
#include "common/node_lock.h"

namespace tamb {

class ActivityLog {
 public:
  // Called when a line could not be written: the log could not be opened (the
  // program shows "Unable to open log file!" to the caller), or the write or
  // close failed (the log was cut back to its old length first). The program
  // tells the sysop; the caller's operation goes on.
  using FailureReport = std::function<void(const FileStatus& status)>;
  // The log is opened and written through `files`.
  ActivityLog(const ConfigRecord& config, NodeLock& lock, const Clock& clock,
              FailureReport report_failure, Files& files = posix_files());

  // Writes one event line; the text is taken as it stands (never as a format),
  // but for its control bytes, which are written as '?' (log_text). The log is
  // never opened through a link, and must be a regular file.
  // A line whose lock cannot be had is not written: for the session's end, and
  // for a take that failed for good (lock_failed).
  void write_log(std::string_view text);
  // A take of the node lock failed for good (NodeLock::failure): the program
  // is ending, and its flow does nothing more.
  bool lock_failed() const { return !lock_.failure().ok(); }

  std::string path() const;

 private:
  const ConfigRecord& config_;
  NodeLock& lock_;
  const Clock& clock_;
  FailureReport report_failure_;
  Files& files_;
};

// The event text of a change that failed: "File error: " + what failed on which
// file + "; " + what it means ("John Smith's reservation ... was not stored").
std::string failure_log_line(const FileStatus& status, std::string_view consequence);

// The doors' one road of a file failure: a sysop line naming file and error with
// what it means, and (when `log_text` is given) a log line where the log still
// works. The caller is told nothing: the doors' texts have no words for it.
void report_file_failure(ActivityLog& log, const FileStatus& status, std::string_view consequence,
                         const std::string& log_text);

// "MM/DD/YY | HH:MM:SS | "
std::string log_prefix(const LocalTime& t);

constexpr const char kLogOpenFailed[] = "Unable to open log file!";

}  // namespace tamb
