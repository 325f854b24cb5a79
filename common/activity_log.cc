#include "common/activity_log.h"

#include <cstdio>

#include "common/file_io.h"
#include "common/outside_text.h"
#include "common/sysop_message.h"

namespace tamb {

ActivityLog::ActivityLog(const ConfigRecord& config, NodeLock& lock, const Clock& clock,
                         FailureReport report_failure, Files& files)
    : config_(config),
      lock_(lock),
      clock_(clock),
      report_failure_(std::move(report_failure)),
      files_(files) {}

std::string ActivityLog::path() const {
  return std::string(text_of(config_.files_path)) + "tamb.log";
}

void ActivityLog::write_log(std::string_view text) {
  NodeLockGuard guard(lock_);
  if (!guard.held()) return;  // the session ended while another node held the lock
  // Never through a link: a link planted as tamb.log would take the caller's
  // name wherever it points.
  FileHandle file;
  FileStatus status = open_log(files_, path(), file);
  if (!status.ok()) {
    if (report_failure_) report_failure_(status);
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
  const off_t old_size = file.size_at_open();
  status = write_fully(file, line.data(), line.size());
  if (!status.ok()) {
    // A partial line would glue the next one to it: cut the log back.
    status = status.also(truncate_file(file, old_size));
    file = FileHandle();
  } else {
    status = file.close();
  }
  if (!status.ok() && report_failure_) report_failure_(status);
}

std::string failure_log_line(const FileStatus& status, std::string_view consequence) {
  return "File error: " + status.message() + "; " + std::string(consequence);
}

void report_file_failure(ActivityLog& log, const FileStatus& status, std::string_view consequence,
                         const std::string& log_text) {
  sysop_report(status, consequence);
  if (!log_text.empty()) log.write_log(failure_log_line(status, log_text));
}

std::string log_prefix(const LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2d/%.2d/%.2d | %.2d:%.2d:%.2d | ", t.month, t.day,
                ((t.year % 100) + 100) % 100, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace tamb
