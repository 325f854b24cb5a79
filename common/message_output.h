// Display files and the one-line message output both doors use for their built-in
// lines. The door kit provides the text operations through DoorText.
#pragma once

#include <string>
#include <string_view>

#include "common/config_record.h"
#include "common/files.h"

namespace tamb {

// What the message output needs of the door kit.
class DoorText {
 public:
  virtual ~DoorText() = default;
  virtual void put_text(std::string_view text) = 0;
  virtual void put_newline() = 0;
  virtual void press_enter() = 0;
  // 0 when shown, 1 when the file could not be opened.
  virtual int show_file(const std::string& path) = 0;
  // Line ends written by put_newline since the count was last reset.
  virtual int line_counter() const = 0;
  virtual void set_line_counter(int value) = 0;
};

constexpr size_t kMessageLineMax = 259;

// Whether a long listing pauses for the caller after each screenful.
enum class Paging { kOff, kOn };

class MessageOutput {
 public:
  // `booking_door`: the booking door's put_line resets the line count after more
  // than 23 line ends and, while `paging` is on, pauses with press_enter.
  // Display files are looked up through `files`.
  MessageOutput(DoorText& door, const ConfigRecord& config, bool booking_door,
                Files& files = posix_files());

  // files_path + name + ".asc": when it exists, show_file, put_newline,
  // press_enter and 1; otherwise 0 and nothing is written.
  int show_display(std::string_view name);
  std::string display_path(std::string_view name) const;

  // One formatted line (at most 259 characters; a longer one is cut), then a line
  // end. Outside texts are always arguments, never the format.
  void put_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same for a line that is already formatted.
  void put_line_text(std::string_view text);

  Paging paging = Paging::kOff;

 private:
  DoorText& door_;
  const ConfigRecord& config_;
  bool booking_door_;
  Files& files_;
};

}  // namespace tamb
