// DOOR.SYS: 52 lines, of which a file of 31 or fewer ends after line 31.
// Declared in drop_files.h.

#include "doorkit/drop_fields.h"
#include "doorkit/drop_files.h"

namespace doorkit {

namespace fs = field_size;

// Fills the session from the file's lines, numbered from 1. Fields whose line is missing keep what
// the caller's session held, so pass a fresh one. Some lines feed two fields, one in the session
// and one in the caller's record.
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
  // The same line again without a size limit, since node_text holds a cut copy.
  l.text(4, std::string::npos, &s.node_file_text);
  l.text(5, fs::kDteText, &s.dte_text);
  l.yes_no(6, &s.screen_starts_on);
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
    // Two bits of the character decide. R is 82: 82 - 71 is odd, so colour. G gives 0, so plain. E
    // is 69: the difference is even and bit 2 is clear, so seven-bit.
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

}  // namespace doorkit
