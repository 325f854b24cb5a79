// DOOR32.SYS: the line by comm type and handle, the caller by line.
// Declared in drop_files.h.

#include "doorkit/drop_fields.h"
#include "doorkit/drop_files.h"

namespace doorkit {

namespace fs = field_size;

void read_door32_sys(std::string_view data, DoorSession& s) {
  const DropLines l(data);
  l.number(1, l[1].size(), &s.door32_comm_type);
  // The width is the line's own length, so no digit is cut off and an oversized handle clamps
  // instead.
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
  // The node line is taken twice, cut to the field's width above and whole here: "123" gives "12"
  // and "123".
  l.text(11, std::string::npos, &s.node_file_text);
  if (s.door32_comm_type == 0) {
    s.local_caller = true;
    s.baud_text = "Local";
    s.com_port = 0;
  } else {
    s.com_port = 1;
    s.port_text.assign(1, '1');
  }
}

}  // namespace doorkit
