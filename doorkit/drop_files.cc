#include "doorkit/drop_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "common/byte_order.h"
#include "common/file_io.h"
#include "doorkit/bbsdev_drop.h"

namespace doorkit {

namespace fs = field_size;

namespace {

constexpr size_t kLineFileLimit = 4095;
constexpr size_t kPcboardLimit = 160;
constexpr char kCtrlZ = 26;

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

bool is_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// atoi over at most `digits` characters: leading blanks, a sign, then digits.
// Saturates instead of overflowing; anything not numeric reads as 0.
long long leading_number(std::string_view text, size_t digits) {
  text = text.substr(0, digits);
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr long long kCeiling = LLONG_MAX / 10 - 10;
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v < kCeiling) v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

// Low bit of (first character - 'N'): Y and y are 1, N and n are 0. An empty
// line is 0.
bool yes_no_of(std::string_view line) {
  if (line.empty()) return false;
  return ((static_cast<unsigned char>(line[0]) - 'N') & 1) != 0;
}

// MM-DD-YY into YYMMDD, the pieces taken from the end of the text. A piece that
// would start before the text is left out.
std::string yymmdd_of(std::string_view line) {
  std::string out;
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

std::string text_of(std::string_view line, size_t size) {
  return std::string(line.substr(0, size));
}

// The text up to the first space, at most `size` characters.
std::string first_word(std::string_view line, size_t size) {
  return text_of(line.substr(0, line.find(' ')), size);
}

// Lines of a line-oriented drop file, numbered from 1. Each setter changes its
// field only when the file has that line: a short file leaves the rest as it was.
class DropLines {
 public:
  explicit DropLines(std::string_view data) : lines_(split_drop_lines(data)) {}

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
  void date(size_t n, std::string* out) const {
    if (has(n)) *out = yymmdd_of((*this)[n]);
  }
  void first_char(size_t n, char* out) const {
    if (has(n)) *out = (*this)[n].empty() ? 0 : (*this)[n][0];
  }
  // COMn into com_port and port_text; false when the line is missing.
  bool port(size_t n, DoorSession& s) const {
    if (!has(n)) return false;
    s.com_port = port_of((*this)[n]);
    s.port_text = std::to_string(s.com_port);
    return true;
  }

 private:
  std::vector<std::string> lines_;
};

void set_caller_name(std::string_view line, DoorSession& s) {
  s.caller_name = text_of(line, fs::kCallerName);
  s.caller_record.name = s.caller_name;
  s.first_name = first_word(line, fs::kFirstName - 1);
}

void set_security(std::string_view line, DoorSession& s) {
  s.security_level = clamp_to<uint8_t>(leading_number(line, 5));
  s.security_text = std::to_string(s.security_level);
}

void set_password(std::string_view line, DoorSession& s) {
  s.caller_password = text_of(line, fs::kPassword);
  s.caller_record.password = s.caller_password;
}

// Joins two texts by one space, bounded to `size`.
std::string joined(std::string_view a, std::string_view b, size_t size) {
  std::string out(a);
  out += ' ';
  out += b;
  return out.substr(0, size);
}

// PCBOARD.SYS record access. A field that lies past the bytes read is missing:
// numbers and flags stay as they were, texts take what is there.
class PcboardRecord {
 public:
  PcboardRecord(const uint8_t* bytes, size_t size)
      : bytes_(bytes), size_(std::min(size, kPcboardLimit)) {}

  bool has(size_t offset, size_t length = 1) const { return offset + length <= size_; }
  uint8_t byte(size_t offset) const { return has(offset) ? bytes_[offset] : 0; }

  // n bytes up to the first space (or NUL).
  std::string field(size_t offset, size_t n) const {
    std::string out;
    for (size_t i = offset; i < offset + n && has(i); ++i) {
      char c = static_cast<char>(bytes_[i]);
      if (c == ' ' || c == 0) break;
      out += c;
    }
    return out;
  }
  // At most three space-separated words of the 25-byte name, joined by single spaces.
  std::string full_name(size_t offset) const {
    std::string name;
    for (size_t i = offset; i < offset + fs::kCallerName && has(i) && bytes_[i] != 0; ++i) {
      name += static_cast<char>(bytes_[i]);
    }
    std::string out;
    int words = 0;
    size_t at = 0;
    while (words < 3 && (at = name.find_first_not_of(' ', at)) != std::string::npos) {
      size_t end = std::min(name.find(' ', at), name.size());
      if (words++ > 0) out += ' ';
      out += name.substr(at, end - at);
      at = end;
    }
    return out;
  }
  void flag(size_t offset, bool* out) const {
    if (has(offset)) *out = (bytes_[offset] & 1) != 0;
  }
  void chr(size_t offset, char* out) const {
    if (has(offset)) *out = static_cast<char>(bytes_[offset]);
  }
  void i16(size_t offset, int16_t* out) const {
    if (has(offset, 2)) *out = tamb::get_i16(bytes_ + offset);
  }
  // Seconds as an MBF single, truncated, in minutes.
  void mbf_minutes(size_t offset, int16_t* out) const {
    if (!has(offset, 4)) return;
    // The conversion truncates toward zero, as trunc() would: no call into libm,
    // which a clang or -Os build would otherwise load for this alone.
    const double seconds = std::clamp(mbf_single(bytes_ + offset), -2147483648.0, 2147483647.0);
    *out = clamp_to<int16_t>(static_cast<long long>(seconds) / 60);
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
};

void read_pcboard_long(const PcboardRecord& r, DoorSession& s) {
  r.flag(9, &s.error_correcting);
  if (r.has(11)) {
    if (r.byte(11) == '7') {
      s.seven_bit = true;
    } else {
      s.ansi_colour = (r.byte(11) & 1) != 0;
      s.ansi_codes = s.ansi_codes || s.ansi_colour;
    }
  }
  r.chr(12, &s.node_chat_char);
  s.dte_text = r.field(13, fs::kDteText);
  s.baud_text = r.field(18, fs::kBaudText);
  r.i16(23, &s.user_record_number);
  s.caller_password = r.field(40, fs::kPassword);
  r.i16(52, &s.logon_minute);
  if (r.has(54, 2)) {
    int16_t stored = 0;  // negative; negating -32768 would not fit
    r.i16(54, &stored);
    s.time_used_today = clamp_to<int16_t>(-static_cast<long long>(stored));
  }
  s.logon_time_text = r.field(56, fs::kTimeText);
  r.i16(61, &s.time_allowed);
  r.i16(63, &s.download_k_limit);
  if (r.has(65)) s.conference = r.byte(65);
  r.i16(76, &s.conference_add_time);
  r.i16(78, &s.time_credits);
  s.caller_name = r.full_name(84);
  r.i16(109, &s.time_left);
  if (r.has(111)) {
    s.node_file_text = std::to_string(r.byte(111));
    s.node_text = s.node_file_text.substr(0, fs::kNodeText);
  }
  s.event_time_text = r.field(112, fs::kTimeText);
  r.flag(117, &s.event_active);
  r.flag(119, &s.event_slide);
  if (r.byte(125) >= '0' && r.byte(125) <= '8') {
    s.com_port = static_cast<int16_t>(r.byte(125) - '0');
    s.port_text = std::to_string(s.com_port);
  }
  if (r.byte(128) & 1) s.ansi_codes = true;
}

int read_pcboard_short(const PcboardRecord& r, DoorSession& s) {
  s.short_pcboard = true;
  s.node_text.assign(1, ' ');
  s.node_file_text = s.node_text;
  const std::string rate = r.field(10, 4);
  if (!rate.empty() && rate[0] == 'L') {
    s.baud_text = "Local";
    s.com_port = 0;
  } else {
    s.baud_text = rate;
    s.com_port = 1;
  }
  s.caller_name = r.full_name(14);
  s.first_name = r.field(41, fs::kFirstName);
  if (s.first_name.empty()) return kDropNotRead;
  if (r.has(56)) {
    if (r.byte(56) == '7' && r.has(57) && r.byte(57) == 0) {
      s.seven_bit = true;
    } else {
      s.ansi_colour = (r.byte(56) & 1) != 0;
      s.ansi_codes = s.ansi_codes || s.ansi_colour;
    }
  }
  s.caller_password = r.field(58, fs::kPassword);
  r.i16(70, &s.user_record_number);
  r.mbf_minutes(72, &s.logon_minute);
  r.mbf_minutes(76, &s.time_allowed);
  s.logon_time_text = r.field(84, fs::kTimeText);
  r.i16(89, &s.conference);
  r.i16(109, &s.conference_add_time);
  r.i16(119, &s.time_credits);
  r.flag(125, &s.error_correcting);
  r.chr(127, &s.node_chat_char);
  return kDoorOk;
}

// Reads until `limit` bytes or end of file; false on a read error.
bool read_into(int fd, size_t limit, std::string* out) {
  out->assign(limit, '\0');
  ssize_t got = tamb::read_up_to(fd, out->data(), limit);
  if (got < 0) return false;
  out->resize(static_cast<size_t>(got));
  return true;
}

// Write lock on the whole file, the Linux form of opening it deny-all.
bool lock_whole_file(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A drop file must be a regular file: a FIFO would hold the open, a device
// would never end. A refusal is named to the sysop, and the door stops as with a
// file it cannot read. The descriptor, or -1 (`error` says which code).
int open_drop_file(const std::string& path, bool update, DoorSession& s, int& error) {
  tamb::FileHandle file;
  const tamb::FileStatus status =
      update ? tamb::open_for_update(path, file) : tamb::open_for_reading(path, file);
  error = kDropNotOpened;
  if (status.is_not_regular() || status.is_refused()) {
    s.open_refusal = status.message();
    error = kDropNotRead;
  }
  return file.release();
}

int open_pcboard(const std::string& path, DoorSession& s) {
  int error = 0;
  int fd = open_drop_file(path, true, s, error);
  if (fd < 0) return error;
  // Held by another door: as on DOS, where the deny-all open fails.
  if (!lock_whole_file(fd)) {
    ::close(fd);
    return kDropNotOpened;
  }
  std::string data;
  if (!read_into(fd, kPcboardLimit, &data) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return kDropNotRead;
  }
  s.pcboard_record.fill(0);
  std::copy(data.begin(), data.end(), s.pcboard_record.begin());
  s.pcboard_size = data.size();
  int rc = read_pcboard(s.pcboard_record.data(), s.pcboard_size, s);
  if (rc != kDoorOk) {
    ::close(fd);
    s.pcboard_size = 0;
    return rc;
  }
  s.pcboard_fd = fd;
  return kDoorOk;
}

int open_line_file(const std::string& path, DropFormat format, const std::string& node,
                   const std::string& clock_text, int64_t now_epoch, DoorSession& s) {
  int error = 0;
  int fd = open_drop_file(path, false, s, error);
  if (fd < 0) return error;
  std::string data;
  bool read_ok = read_into(fd, kLineFileLimit, &data);
  ::close(fd);
  if (!read_ok) return kDropNotRead;

  s.screen_on = true;
  s.short_pcboard = false;
  s.pcboard_size = 0;
  switch (format) {
    case DropFormat::kDoorSys:
      read_door_sys(data, s);
      break;
    case DropFormat::kCallinfo:
      read_callinfo(data, s);
      break;
    case DropFormat::kDorinfo:
      read_dorinfo(data, s);
      s.node_text = node.substr(0, fs::kNodeText);
      s.node_file_text = s.node_text;
      break;
    case DropFormat::kGenericSys:
      read_generic_sys(data, s);
      break;
    case DropFormat::kDoor32:
      read_door32_sys(data, s);
      break;
    case DropFormat::kBbsdev:
      if (!read_bbsdev_drp(data, now_epoch, s, &s.open_refusal)) return kDropNotRead;
      break;
    default:
      break;
  }
  // The door's own start time, whatever the file said.
  s.start_time_text = clock_text.substr(0, fs::kClockText);
  s.logon_time_text = clock_text.substr(0, fs::kTimeText);
  s.drop_text_read = true;
  return kDoorOk;
}

}  // namespace

DropFormat drop_format_of(std::string_view path, std::string* dorinfo_node) {
  std::string upper(path);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr struct {
    const char* name;
    DropFormat format;
  } kNames[] = {
      {"PCBOARD", DropFormat::kPcboard},        {"CALLINFO.BBS", DropFormat::kCallinfo},
      {"DORINFO", DropFormat::kDorinfo},        {"DOOR.SYS", DropFormat::kDoorSys},
      {"GENERIC.SYS", DropFormat::kGenericSys}, {"DOOR32.SYS", DropFormat::kDoor32},
      {"BBSDEV.DRP", DropFormat::kBbsdev},
  };
  if (dorinfo_node) dorinfo_node->clear();
  for (const auto& n : kNames) {
    size_t at = upper.find(n.name);
    if (at == std::string::npos) continue;
    if (n.format == DropFormat::kDorinfo && dorinfo_node) {
      *dorinfo_node = upper.substr(at + 7, 1);
    }
    return n.format;
  }
  return DropFormat::kNone;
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

void read_door_sys(std::string_view data, DoorSession& s) {
  const DropLines l(data);
  if (l.port(1, s)) {
    if (s.com_port == 0) {
      s.baud_text = "Local";
    } else {
      l.text(2, fs::kBaudText, &s.baud_text);
    }
  }
  l.first_char(3, &s.data_bits);
  l.text(4, fs::kNodeText, &s.node_text);
  l.text(4, std::string::npos, &s.node_file_text);
  l.text(5, fs::kDteText, &s.dte_text);
  l.yes_no(6, &s.screen_on);
  l.yes_no(7, &s.printer_on);
  l.yes_no(8, &s.page_bell);
  l.yes_no(9, &s.caller_alarm);
  if (l.has(10)) set_caller_name(l[10], s);
  l.text(11, fs::kCity, &s.caller_record.city);
  l.text(12, fs::kPhone, &s.caller_record.home_phone);
  l.text(13, fs::kPhone, &s.caller_record.data_phone);
  if (l.has(14)) set_password(l[14], s);
  if (l.has(15)) set_security(l[15], s);
  l.number(16, 5, &s.caller_record.times_on);
  l.date(17, &s.caller_record.last_call_date);
  l.number(19, 5, &s.time_left);
  // GR colour, NG plain, 7E seven-bit: decided by the second character. A line
  // without one changes nothing.
  if (l[20].size() >= 2) {
    const int c = static_cast<unsigned char>(l[20][1]);
    s.ansi_colour = ((c - 'G') & 1) != 0;
    s.ansi_codes = s.ansi_codes || s.ansi_colour;
    s.seven_bit = (c & 2) == 0;
  }
  l.number(21, 3, &s.page_length);
  l.number(21, 3, &s.caller_record.page_length);
  l.yes_no(22, &s.expert);
  l.first_char(22, &s.caller_record.expert_char);
  if (l.has(23)) s.conferences_text = std::string(l[23]);
  l.number(24, 3, &s.conference);
  l.number(24, 3, &s.caller_record.conference);
  l.date(25, &s.caller_record.expiry_date);
  l.number(26, 5, &s.user_record_number);
  l.first_char(27, &s.caller_record.protocol_char);
  l.text(27, fs::kProtocolText, &s.protocol_text);
  l.number(31, 5, &s.download_k_limit);
  if (l.count() <= 31) return;

  l.text(35, 15, &s.sysop_name);
  l.text(37, fs::kTimeText, &s.event_time_text);
  l.yes_no(38, &s.error_correcting);
  if (l.has(39) && yes_no_of(l[39])) s.ansi_codes = true;
  l.number(42, 5, &s.time_credits);
  l.text(44, fs::kTimeText, &s.logon_time_text);
  l.text(45, fs::kTimeText, &s.caller_record.last_call_time);
  l.text(50, fs::kComment, &s.caller_record.comment);
}

void read_callinfo(std::string_view data, DoorSession& s) {
  static constexpr const char* kRates[] = {"2400", "300", "1200", "9600", "19200", "Local"};
  const DropLines l(data);
  if (l.has(1)) set_caller_name(l[1], s);
  if (l.has(2) && !l[2].empty() && l[2][0] >= '0' && l[2][0] <= '5') {
    const int code = l[2][0] - '0';
    s.baud_text = kRates[code];
    if (code == 5) {
      s.local_mode = true;
      s.com_port = 0;
    }
  }
  l.text(3, fs::kCity, &s.caller_record.city);
  if (l.has(4)) set_security(l[4], s);
  l.number(5, 5, &s.time_left);
  // COLOR or MONO: bit 1 of (first character - 'M').
  if (!l[6].empty()) {
    s.ansi_colour = ((static_cast<unsigned char>(l[6][0]) - 'M') & 2) != 0;
    s.ansi_codes = s.ansi_codes || s.ansi_colour;
  }
  if (l.has(7)) set_password(l[7], s);
  l.number(8, 5, &s.user_record_number);
  l.number(9, 5, &s.caller_record.times_on);
  l.text(10, fs::kTimeText, &s.logon_time_text);
  if (l.has(12)) s.conferences_text = std::string(l[12]);
  l.number(16, 5, &s.download_k_limit);
  l.text(17, fs::kPhone, &s.caller_record.home_phone);
  l.yes_no(19, &s.expert);
  l.text(20, fs::kProtocolText, &s.protocol_text);
  l.number(22, 5, &s.caller_record.times_on);
  l.number(23, 3, &s.page_length);
  l.first_char(27, &s.data_bits);
  if (!l[29].empty() && l[29][0] == 'L') {
    s.local_mode = true;
    s.baud_text = "Local";
  }
  l.port(30, s);
  l.text(32, fs::kDteText, &s.dte_text);
  l.yes_no(34, &s.error_correcting);
  l.text(37, fs::kNodeText, &s.node_text);
  l.text(37, std::string::npos, &s.node_file_text);
}

namespace {
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

void read_dorinfo(std::string_view data, DoorSession& s) {
  const DropLines l(data);
  l.text(1, fs::kBbsName, &s.bbs_name);
  if (l.has(2)) s.sysop_name = joined(l[2], l[3], fs::kSysopName);
  if (l.port(4, s)) {
    if (s.com_port == 0) {
      s.baud_text = "Local";
    } else {
      l.text(5, fs::kBaudText, &s.baud_text);
    }
  }
  l.text(7, fs::kFirstName, &s.first_name);
  if (l.has(7)) s.caller_name = joined(l[7], l[8], fs::kCallerName);
  s.name_written_twice = l.has(8) && !l[7].empty() && same_word(l[7], l[8]);
  l.text(9, fs::kCity, &s.caller_record.city);
  if (l.has(10)) {
    const long long g = leading_number(l[10], l[10].size());
    s.seven_bit = g == 0;
    s.ansi_colour = (g & 2) != 0;
    s.ansi_codes = s.ansi_codes || s.ansi_colour;
  }
  if (l.has(11)) set_security(l[11], s);
  l.number(12, 5, &s.time_left);
}

void read_generic_sys(std::string_view data, DoorSession& s) {
  const DropLines l(data);
  l.text(1, 15, &s.sysop_name);
  if (l.port(2, s) && s.com_port == 0) s.baud_text = "Local";
  l.number(3, 5, &s.time_left);
}

void read_door32_sys(std::string_view data, DoorSession& s) {
  const DropLines l(data);
  l.number(1, l[1].size(), &s.door32_comm_type);
  l.number(2, l[2].size(), &s.door32_handle);
  l.text(3, fs::kBaudText, &s.baud_text);
  l.number(5, 5, &s.user_record_number);
  if (l.has(6)) {
    s.caller_name = text_of(l[6], fs::kCallerName);
    s.first_name = first_word(l[6], fs::kFirstName - 1);
  }
  if (l.has(8)) set_security(l[8], s);
  l.number(9, 5, &s.time_left);
  if (l.has(10)) {
    const long long emulation = leading_number(l[10], l[10].size());
    if (emulation >= 1 && emulation <= 3) {  // ANSI, Avatar, RIP
      s.ansi_colour = true;
      s.ansi_codes = true;
    }
  }
  l.text(11, fs::kNodeText, &s.node_text);
  l.text(11, std::string::npos, &s.node_file_text);
  if (s.door32_comm_type == 0) {
    s.local_mode = true;
    s.baud_text = "Local";
    s.com_port = 0;
  } else {
    s.com_port = 1;
    s.port_text.assign(1, '1');
  }
}

int read_pcboard(const uint8_t* record, size_t size, DoorSession& s) {
  const PcboardRecord r(record, size);
  r.flag(0, &s.screen_on);
  r.flag(2, &s.printer_on);
  r.flag(4, &s.page_bell);
  r.flag(6, &s.caller_alarm);
  r.chr(8, &s.sysop_next_char);
  // The caller's name: bytes 9-28 (those the file has) all blank means no caller.
  bool blank = true;
  for (size_t i = 9; i <= 28 && r.has(i); ++i) blank = blank && r.byte(i) == ' ';
  if (blank) return kDropNotRead;

  if (r.byte(114) != ':') return read_pcboard_short(r, s);
  if (r.byte(25) == ' ') return kDropNotRead;
  s.first_name = r.field(25, fs::kFirstName);
  read_pcboard_long(r, s);
  return kDoorOk;
}

double mbf_single(const uint8_t* bytes) {
  const int exponent = bytes[3];
  if (exponent == 0) return 0.0;
  const uint32_t mantissa = (static_cast<uint32_t>((bytes[2] & 0x7F) | 0x80) << 16) |
                            (static_cast<uint32_t>(bytes[1]) << 8) | bytes[0];
  // 0.1mmm... (24 bits) times 2^(exponent - 128). The power of two is built
  // bit by bit (exact for every exponent a byte holds), so the program needs no
  // libm for this one multiplication.
  const int power = exponent - 128 - 24;
  const double scale = std::bit_cast<double>(static_cast<uint64_t>(power + 1023) << 52);
  const double magnitude = static_cast<double>(mantissa) * scale;
  return (bytes[2] & 0x80) ? -magnitude : magnitude;
}

int read_drop_file(const std::string& path, const std::string& clock_text, DoorSession& s,
                   int64_t now_epoch) {
  if (path == kBbsdevFromEnvironment) {
    const char* from_env = std::getenv("BBSDEV_DRP");
    s.drop_format = DropFormat::kBbsdev;
    if (from_env == nullptr || *from_env == '\0') {
      s.open_refusal = "BBSDEV_DRP names no drop file";
      return kDropNotOpened;
    }
    return open_line_file(from_env, DropFormat::kBbsdev, "", clock_text, now_epoch, s);
  }
  std::string node;
  const DropFormat format = drop_format_of(path, &node);
  s.drop_format = format;
  if (format == DropFormat::kNone) return kDropUnknown;
  if (format == DropFormat::kPcboard) return open_pcboard(path, s);
  return open_line_file(path, format, node, clock_text, now_epoch, s);
}

}  // namespace doorkit
