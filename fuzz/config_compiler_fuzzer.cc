// The configuration text compiler on arbitrary text: whatever the sysop writes,
// every field stays inside its size and the tables inside their counts.
#include <cstdint>
#include <sstream>
#include <string>

#include "common/config_record.h"
#include "compiler/config_compiler.h"
#include "fuzz/fuzz_support.h"

using fuzz_support::check;

// Accepts a zero anywhere in the array, not just in the last place. With N = 4, "abc" and its zero
// pass, while "abcd" fills the field and fails.
template <size_t N>
bool terminated(const std::array<char, N>& field) {
  for (char c : field)
    if (c == 0) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built from pointer and length, so a zero byte in the input reaches the compiler instead of
  // cutting the text short.
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  tamb::ConfigRecord record;
  size_t echoed = 0;
  tamb::compile_config(text, record, [&](std::string_view s) { echoed += s.size(); });

  // Must come before the loop: check aborts on failure, so a count out of range is never used to
  // index the window arrays.
  check(record.window_count >= 0 && record.window_count <= 100, "window_count out of range");
  for (int i = 0; i < record.window_count; ++i) {
    // The comparison is strict, so a window whose start equals its stop fails too.
    check(record.window_start[i] < record.window_stop[i], "window start not below stop");
    check(record.window_day[i] >= 0 && record.window_day[i] <= 7, "window day out of range");
  }
  check(record.session_limit_count >= 0 && record.session_limit_count <= 25,
        "session_limit_count out of range");
  check(terminated(record.files_path), "files_path not terminated");
  check(terminated(record.time_zone), "time_zone not terminated");
  check(terminated(record.users_bbs_path), "users_bbs_path not terminated");
  check(terminated(record.limits_ctl_path), "limits_ctl_path not terminated");
  check(terminated(record.config_ra_path), "config_ra_path not terminated");
  check(terminated(record.flag_reserved) && terminated(record.flag_shortened) &&
            terminated(record.flag_no_session) && terminated(record.flag_regular),
        "flag change not terminated");

  // What is written is read back as the same record.
  tamb::ConfigBytes bytes = tamb::encode_config(record);
  // Compares encoded bytes, not fields, so a mismatch shows only in what encode_config writes out.
  tamb::ConfigBytes again = tamb::encode_config(tamb::decode_config(bytes.data(), bytes.size()));
  check(bytes == again, "compiled record does not survive encode and decode");
  return 0;
}
