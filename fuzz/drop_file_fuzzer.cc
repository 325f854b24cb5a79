// Every drop-file reader on arbitrary data; the first byte picks the format.
// The readers must never read past the data nor keep a text longer than its field.
#include <cstdint>
#include <string_view>

#include "doorkit/drop_files.h"
#include "fuzz/fuzz_support.h"

namespace fs = doorkit::field_size;
using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::Input in(data, size);
  // Must be taken before rest(), which hands over everything left. Empty input gives 0 here, so
  // read_door_sys then runs on empty data.
  const uint8_t format = in.byte();
  std::string_view rest = in.rest();
  doorkit::DoorSession s;
  // The remainder maps every byte value to one of the cases: 6 and 13 both reach the line
  // splitter, 7 goes back to read_door_sys.
  switch (format % 7) {
    case 0: doorkit::read_door_sys(rest, s); break;
    case 1: doorkit::read_dorinfo(rest, s); break;
    case 2: doorkit::read_callinfo(rest, s); break;
    case 3: doorkit::read_generic_sys(rest, s); break;
    case 4: doorkit::read_door32_sys(rest, s); break;
    case 5:
      doorkit::read_pcboard(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), s);
      break;
    case 6: {
      auto lines = doorkit::split_drop_lines(rest);
      size_t total = 0;
      // Only an upper bound, since the lines may add up to less than the data. This case leaves s
      // untouched, so the size checks below see a fresh session.
      for (const auto& l : lines) total += l.size();
      check(total <= rest.size(), "split lines hold more than the data");
      break;
    }
  }
  // Runs whatever the reader made of the data, so the limits must hold even for a session filled
  // only in part.
  check(s.caller_name.size() <= fs::kCallerName, "caller_name too long");
  check(s.first_name.size() <= fs::kFirstName, "first_name too long");
  check(s.caller_password.size() <= fs::kPassword, "password too long");
  check(s.sysop_name.size() <= fs::kSysopName, "sysop_name too long");
  check(s.bbs_name.size() <= fs::kBbsName, "bbs_name too long");
  check(s.node_text.size() <= fs::kNodeText, "node_text too long");
  check(s.baud_text.size() <= fs::kBaudText, "baud_text too long");
  check(s.security_text.size() <= fs::kSecurityText, "security_text too long");
  return 0;
}
