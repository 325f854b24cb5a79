#include "common/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/file_io.h"
#include "common/outside_text.h"

namespace tamb {

ActivityLog::ActivityLog(const ConfigRecord& config, NodeLock& lock, const Clock& clock,
                         std::function<void(std::string_view)> report_failure)
    : config_(config), lock_(lock), clock_(clock), report_failure_(std::move(report_failure)) {}

std::string ActivityLog::path() const {
  return std::string(text_of(config_.files_path)) + "tamb.log";
}

void ActivityLog::write_log(std::string_view text) {
  NodeLockGuard guard(lock_);
  if (!guard.held()) return;  // the session ended while another node held the lock
  const std::string log_path = path();
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (report_failure_) report_failure_(kLogOpenFailed);
    return;
  }
  std::string line = log_prefix(clock_.now());
  // Names and texts from outside are in the text: none of them may end the line.
  line.append(log_text(text));
  // DOS nodes append to the same log and sysops read it with DOS tools: CR LF.
  // An older log whose lines end in LF alone is appended to as it is.
  line.append("\r\n");
  // One write per line, so lines of different nodes cannot interleave even where
  // the lock is off.
  write_all(fd, line.data(), line.size());
  ::close(fd);
}

std::string log_prefix(const LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2d/%.2d/%.2d | %.2d:%.2d:%.2d | ", t.month, t.day,
                ((t.year % 100) + 100) % 100, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace tamb
