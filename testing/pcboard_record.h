// A PCBOARD.SYS record built byte by byte for tests: 128 bytes of blanks with the
// four flag pairs, then whatever the test puts at the offsets pcboard_sys.h names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "doorkit/pcboard_sys.h"

namespace testing_support {

class PcboardRecord {
 public:
  // The short layout's whole record; the long layout's up to its ANSI byte.
  static constexpr size_t kSize = doorkit::pcboard_sys::short_layout::kRecordSize;

  PcboardRecord() : bytes_(kSize, ' ') { put(doorkit::pcboard_sys::kScreenOn, "-1-1 0 0"); }
  PcboardRecord& put(size_t at, std::string_view text) {
    bytes_.replace(at, text.size(), text);
    return *this;
  }
  PcboardRecord& put_i16(size_t at, int value) {
    bytes_[at] = static_cast<char>(value & 0xFF);
    bytes_[at + 1] = static_cast<char>((value >> 8) & 0xFF);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace testing_support
