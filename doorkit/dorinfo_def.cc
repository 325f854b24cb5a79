// DORINFOn.DEF: the BBS, its sysop and the caller by line; the node is the n of
// its name.
// Declared in drop_files.h.

#include <cctype>

#include "doorkit/drop_fields.h"
#include "doorkit/drop_files.h"

namespace doorkit {

namespace fs = field_size;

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
    // Raised here but not cleared: a session already marked for ANSI codes stays so without the
    // colour bit.
    s.ansi_codes = s.ansi_codes || s.ansi_colour;
  }
  if (l.has(11)) set_security(l[11], s);
  l.number(12, 5, &s.time_left);
}

}  // namespace doorkit
