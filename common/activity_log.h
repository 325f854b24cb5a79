// The shared activity log, files_path + "tamb.log": one line per event,
// "MM/DD/YY | HH:MM:SS | " + text + CR LF, appended under the node lock. A line
// whose lock could not be had because the session ended is not written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/config_record.h"
#include "common/node_lock.h"

namespace tamb {

class ActivityLog {
 public:
  // `report_failure` shows "Unable to open log file!" to the caller (the door's
  // message output); it is called with that text when the log cannot be opened.
  ActivityLog(const ConfigRecord& config, NodeLock& lock, const Clock& clock,
              std::function<void(std::string_view)> report_failure);

  // Writes one event line; the text is taken as it stands (never as a format),
  // but for its control bytes, which are written as '?' (log_text).
  void write_log(std::string_view text);

  std::string path() const;

 private:
  const ConfigRecord& config_;
  NodeLock& lock_;
  const Clock& clock_;
  std::function<void(std::string_view)> report_failure_;
};

// "MM/DD/YY | HH:MM:SS | "
std::string log_prefix(const LocalTime& t);

constexpr const char kLogOpenFailed[] = "Unable to open log file!";

}  // namespace tamb
