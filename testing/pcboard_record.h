// A PCBOARD.SYS record built byte by byte for tests: 128 bytes of blanks with the
// four flag pairs, then whatever the test puts at its offsets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

class PcboardRecord {
 public:
  PcboardRecord() : bytes_(128, ' ') { put(0, "-1-1 0 0"); }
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
