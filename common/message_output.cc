#include "common/message_output.h"

#include "common/sysop_message.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>

namespace tamb {

namespace {
// The booking door pauses after this many line ends.
constexpr int kLinesPerPage = 23;
}  // namespace

MessageOutput::MessageOutput(DoorText& door, const ConfigRecord& config, bool booking_door,
                             Files& files)
    : door_(door), config_(config), booking_door_(booking_door), files_(files) {}

std::string MessageOutput::display_path(std::string_view name) const {
  std::string path(text_of(config_.files_path));
  path.append(name);
  path.append(".asc");
  return path;
}

int MessageOutput::show_display(std::string_view name) {
  const std::string path = display_path(name);
  struct stat st {};
  if (files_.stat(path, st) != 0) return 0;
  // A FIFO or device in the files path is no screen: the built-in lines stand in
  // for it, as for a missing one, and the sysop hears why.
  if (!S_ISREG(st.st_mode)) {
    sysop_report(FileStatus::not_regular(path), "the built-in lines are shown");
    return 0;
  }
  door_.show_file(path);
  door_.put_newline();
  door_.press_enter();
  return 1;
}

void MessageOutput::put_line(const char* format, ...) {
  char line[kMessageLineMax + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) line[0] = 0;
  put_line_text(line);
}

void MessageOutput::put_line_text(std::string_view text) {
  door_.put_text(text.substr(0, kMessageLineMax));
  door_.put_newline();
  if (!booking_door_) return;
  if (door_.line_counter() > kLinesPerPage) {
    door_.set_line_counter(0);
    if (paging == Paging::kOn) door_.press_enter();
  }
}

}  // namespace tamb
