// What every drop-file reader shares: the text-to-field rules of the DOS
// formats (numbers read like atoi and clamped, yes/no flags, dates, COMn), the
// lines of a line-oriented file, and the opening of the file itself. Internal to
// the kit's readers; the doors use drop_files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "doorkit/open_result.h"
#include "doorkit/session.h"

namespace doorkit {

// A line-oriented drop file is read up to this many bytes.
constexpr size_t kLineFileLimit = 4095;

// Numbers from a drop file are clamped to the field that receives them, so that
// a hostile or corrupt file gives the nearest value the field can hold rather
// than a wrapped one.
template <typename T>
T clamp_to(long long v) {
  if (v < static_cast<long long>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (v > static_cast<long long>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(v);
}

// atoi over at most `digits` characters: leading blanks, a sign, then digits.
// Saturates instead of overflowing; anything not numeric reads as 0.
long long leading_number(std::string_view text, size_t digits);

// Low bit of (first character - 'N'): Y and y are 1, N and n are 0. An empty
// line is 0.
bool yes_no_of(std::string_view line);

// The first `size` characters of the line.
std::string text_of(std::string_view line, size_t size);

// The text up to the first space, at most `size` characters.
std::string first_word(std::string_view line, size_t size);

// Joins two texts by one space, bounded to `size`.
std::string joined(std::string_view a, std::string_view b, size_t size);

// The caller's name (and the first name from it), security level and password
// as every line-oriented format sets them.
void set_caller_name(std::string_view line, DoorSession& s);
void set_security(std::string_view line, DoorSession& s);
void set_password(std::string_view line, DoorSession& s);

// Lines of a line-oriented drop file, numbered from 1. Each setter changes its
// field only when the file has that line: a short file leaves the rest as it was.
class DropLines {
 public:
  explicit DropLines(std::string_view data);

  size_t count() const { return lines_.size(); }
  bool has(size_t n) const { return n >= 1 && n <= lines_.size(); }
  std::string_view operator[](size_t n) const {
    return has(n) ? std::string_view(lines_[n - 1]) : std::string_view();
  }

  void text(size_t n, size_t size, std::string* out) const {
    if (has(n)) *out = text_of((*this)[n], size);
  }
  template <typename T>
  void number(size_t n, size_t digits, T* out) const {
    if (has(n)) *out = clamp_to<T>(leading_number((*this)[n], digits));
  }
  void yes_no(size_t n, bool* out) const {
    if (has(n)) *out = yes_no_of((*this)[n]);
  }
  // MM-DD-YY into YYMMDD.
  void date(size_t n, std::string* out) const;
  void first_char(size_t n, char* out) const {
    if (has(n)) *out = (*this)[n].empty() ? 0 : (*this)[n][0];
  }
  // COMn into com_port and port_text; false when the line is missing.
  bool port(size_t n, DoorSession& s) const;

 private:
  std::vector<std::string> lines_;
};

// Opens the drop file (for reading, or for update when it is written back). A
// drop file must be a regular file: a FIFO would hold the open, a device would
// never end. A refusal is named to the sysop in s.open_refusal, and the door
// stops as with a file it cannot read. The descriptor, or -1 with `error` the
// DoorError code. The file is opened through `files`, and read and closed
// through it too.
int open_drop_file(tamb::Files& files, const std::string& path, bool update, DoorSession& s,
                   DoorError& error);

// Reads until `limit` bytes or end of file; false on a read error.
bool read_drop_data(tamb::Files& files, int fd, size_t limit, std::string* out);

}  // namespace doorkit
