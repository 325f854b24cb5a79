/*
 * Input is consumed by moving a cursor, not by erasing, and output is recorded only as far as the
 * scripted limit allows.
 */
#include "testing/fake_port.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testing_support {

ssize_t FakePort::read(uint8_t* buffer, size_t size) {
  if (close_calls_ > 0) ADD_FAILURE() << "FakePort: read after close";
  if (hung_up_) return -1;
  size_t n = std::min(size, unread());
  std::copy_n(input_.data() + input_pos_, n, buffer);
  input_pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t FakePort::write(const uint8_t* data, size_t size) {
  if (close_calls_ > 0) ADD_FAILURE() << "FakePort: write after close";
  ++writes_;
  if (hung_up_) return -1;
  // With `per_write_` at 3, a 10-byte write records 3 bytes and returns 3, leaving the rest to the
  // driver.
  size_t n = std::min(size, per_write_);
  written_.append(reinterpret_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

void FakePort::discard_input() {
  ++discard_input_calls_;
  input_pos_ = input_.size();
}

}  // namespace testing_support
