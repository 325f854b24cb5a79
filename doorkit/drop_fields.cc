/*
 * Turns raw drop-file bytes into session fields. open_drop_file and read_drop_data bring the bytes
 * in, split_drop_lines cuts them into lines, and DropLines hands those out by number to the field
 * setters. The text rules report no errors: a long text is cut to its size, and a line without a
 * number or a port digit reads as 0.
 */
#include "doorkit/drop_fields.h"

#include <climits>

#include "common/file_io.h"
#include "doorkit/drop_files.h"

namespace doorkit {

namespace fs = field_size;

namespace {

constexpr char kCtrlZ = 26;

bool is_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// MM-DD-YY into YYMMDD, the pieces taken from the end of the text. A piece that
// would start before the text is left out.
std::string yymmdd_of(std::string_view line) {
  std::string out;
  // "12-31-99" gives 99, 12, 31 and so 991231; "31-99" has no piece at 8 and gives 9931.
  for (size_t from_end : {2, 8, 5}) {
    if (line.size() >= from_end) out += line.substr(line.size() - from_end, 2);
  }
  return out.substr(0, fs::kYymmdd);
}

// The digit that is the fourth character of COMn or COMn:; 0 when there is none.
int16_t port_of(std::string_view line) {
  if (line.size() < 4 || line[3] < '0' || line[3] > '9') return 0;
  return static_cast<int16_t>(line[3] - '0');
}

}  // namespace

long long leading_number(std::string_view text, size_t digits) {
  // The bound covers blanks and sign as well: " 12345" with 5 reads as 1234.
  text = text.substr(0, digits);
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  // Below this ceiling one more digit cannot overflow. At or above it further digits are skipped,
  // which leaves a value far beyond any 32-bit field, so clamp_to still picks that field's limit.
  constexpr long long kCeiling = LLONG_MAX / 10 - 10;
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v < kCeiling) v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

bool yes_no_of(std::string_view line) {
  if (line.empty()) return false;
  // 'Y' - 'N' is 11 and odd, 'n' - 'N' is 32 and even; by the same bit '1' is yes and '0' is no.
  return ((static_cast<unsigned char>(line[0]) - 'N') & 1) != 0;
}

std::string text_of(std::string_view line, size_t size) {
  return std::string(line.substr(0, size));
}

std::string first_word(std::string_view line, size_t size) {
  return text_of(line.substr(0, line.find(' ')), size);
}

std::string joined(std::string_view a, std::string_view b, size_t size) {
  std::string out(a);
  out += ' ';
  out += b;
  return out.substr(0, size);
}

void set_caller_name(std::string_view line, DoorSession& s) {
  s.caller_name = text_of(line, fs::kCallerName);
  s.caller_record.name = s.caller_name;
  s.first_name = first_word(line, fs::kFirstName - 1);
}

void set_security(std::string_view line, DoorSession& s) {
  // "300" is stored as 255 and "-5" as 0; the text is made from the clamped number, so the two
  // agree.
  s.security_level = clamp_to<uint8_t>(leading_number(line, 5));
  s.security_text = std::to_string(s.security_level);
}

void set_password(std::string_view line, DoorSession& s) {
  s.caller_password = text_of(line, fs::kPassword);
  s.caller_record.password = s.caller_password;
}

std::vector<std::string> split_drop_lines(std::string_view data) {
  data = data.substr(0, kLineFileLimit);
  data = data.substr(0, data.find(kCtrlZ));
  std::vector<std::string> lines;
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    data.remove_prefix(lf + 1);
  }
  return lines;
}

// The lines are copies, so data may go once the object is built; the views operator[] returns last
// only as long as the object.
DropLines::DropLines(std::string_view data) : lines_(split_drop_lines(data)) {}

void DropLines::date(size_t n, std::string* out) const {
  if (has(n)) *out = yymmdd_of((*this)[n]);
}

bool DropLines::port(size_t n, DoorSession& s) const {
  if (!has(n)) return false;
  s.com_port = port_of((*this)[n]);
  s.port_text = std::to_string(s.com_port);
  return true;
}

bool read_drop_data(tamb::Files& files, int fd, size_t limit, std::string* out) {
  out->assign(limit, '\0');
  ssize_t got = tamb::read_up_to(files, fd, out->data(), limit);
  if (got < 0) return false;
  out->resize(static_cast<size_t>(got));
  return true;
}

int open_drop_file(tamb::Files& files, const std::string& path, bool update, DoorSession& s,
                   DoorError& error) {
  tamb::FileHandle file;
  const tamb::FileStatus status =
      update ? tamb::open_for_update(files, path, file) : tamb::open_for_reading(files, path, file);
  // Set even when the open succeeds, so callers must test the descriptor and not error.
  error = kDropNotOpened;
  if (status.is_not_regular() || status.is_refused()) {
    s.open_refusal = status.message();
    error = kDropNotRead;
  }
  return file.release();
}

}  // namespace doorkit
