// CALLINFO.BBS: the caller by line, the rate as a code 0-5.
// Declared in drop_files.h.

#include "doorkit/drop_fields.h"
#include "doorkit/drop_files.h"

namespace doorkit {

namespace fs = field_size;

void read_callinfo(std::string_view data, DoorSession& s) {
  static constexpr const char* kRates[] = {"2400", "300", "1200", "9600", "19200", "Local"};
  const DropLines l(data);
  if (l.has(1)) set_caller_name(l[1], s);
  // Only the first character counts. A code outside 0 to 5, or an empty line, leaves baud_text as
  // it was; the range test also keeps kRates[code] inside its six entries.
  if (l.has(2) && !l[2].empty() && l[2][0] >= '0' && l[2][0] <= '5') {
    const int code = l[2][0] - '0';
    s.baud_text = kRates[code];
    if (code == 5) {
      s.local_caller = true;
      s.com_port = 0;
    }
  }
  l.text(3, fs::kCity, &s.caller_record.city);
  if (l.has(4)) set_security(l[4], s);
  l.number(5, 5, &s.time_left);
  // COLOR or MONO: bit 1 of (first character - 'M').
  if (!l[6].empty()) {
    // 'C' is 67 and 'M' is 77, so COLOR gives -10, which has bit 1 set in two's complement; MONO
    // gives 0.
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
    s.local_caller = true;
    s.baud_text = "Local";
  }
  l.port(30, s);
  l.text(32, fs::kDteText, &s.dte_text);
  l.yes_no(34, &s.error_correcting);
  l.text(37, fs::kNodeText, &s.node_text);
  // npos sets no length limit, so this keeps the whole text where node_text has a field size.
  l.text(37, std::string::npos, &s.node_file_text);
}

}  // namespace doorkit
