#include "doorkit/drop_files.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "doorkit/bbsdev_drop.h"
#include "doorkit/drop_fields.h"
#include "doorkit/pcboard_sys.h"

namespace doorkit {

namespace fs = field_size;

namespace {

constexpr char kCtrlZ = 26;

int open_line_file(const std::string& path, DropFormat format, const std::string& node,
                   const std::string& clock_text, int64_t now_epoch, DoorSession& s) {
  int error = 0;
  int fd = open_drop_file(path, false, s, error);
  if (fd < 0) return error;
  std::string data;
  bool read_ok = read_drop_data(fd, kLineFileLimit, &data);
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
  if (format == DropFormat::kPcboard) return open_pcboard_sys(path, s);
  return open_line_file(path, format, node, clock_text, now_epoch, s);
}

}  // namespace doorkit
