// GENERIC.SYS: the sysop, the COM port and the minutes left.
// Declared in drop_files.h.

#include "doorkit/drop_fields.h"
#include "doorkit/drop_files.h"

namespace doorkit {

namespace fs = field_size;

void read_generic_sys(std::string_view data, DoorSession& s) {
  const DropLines l(data);
  l.text(1, 15, &s.sysop_name);
  if (l.port(2, s) && s.com_port == 0) s.baud_text = "Local";
  l.number(3, 5, &s.time_left);
}

}  // namespace doorkit
