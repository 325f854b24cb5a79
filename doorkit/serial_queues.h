// The serial driver's two rings with the DOS driver's index and count rules. The
// rules around them (throttling, Ctrl-S, Ctrl-K, when to send) stay in the
// driver; these only keep the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace doorkit {

// 128 bytes. A full ring (127: one slot stays free) drops its oldest byte for
// the new one.
class ReceiveQueue {
 public:
  static constexpr int kSize = 128;

  int count() const { return count_; }
  void put(uint8_t c) {
    if (count_ >= kSize - 1) {
      read_ = (read_ + 1) & kMask;
      --count_;
    }
    bytes_[write_] = c;
    write_ = (write_ + 1) & kMask;
    ++count_;
  }
  // The oldest byte; the ring must not be empty.
  uint8_t take() {
    uint8_t c = bytes_[read_];
    read_ = (read_ + 1) & kMask;
    --count_;
    return c;
  }
  void clear() { read_ = write_ = count_ = 0; }

 private:
  static constexpr int kMask = kSize - 1;
  std::array<uint8_t, kSize> bytes_{};
  int write_ = 0, read_ = 0, count_ = 0;
};

// 2048 bytes. The DOS ring refuses its last slot unless the reader has come
// round to it, so it holds 2047 at most and often fewer.
class TransmitQueue {
 public:
  static constexpr int kSize = 2048;

  int count() const { return count_; }
  // 2047 queued: nothing more goes in whatever the indexes.
  bool full() const { return kLast - count_ <= 0; }
  bool has_room() const {
    if (full()) return false;
    return !(write_ == kLast && count_ != 0 && read_ < kLast);
  }
  // Only when has_room().
  void put(uint8_t c) {
    bytes_[write_] = c;
    write_ = (write_ + 1) & kMask;
    ++count_;
  }
  // The oldest bytes up to the end of the ring: what one write can send.
  const uint8_t* front() const { return &bytes_[read_]; }
  size_t front_size() const {
    int run = count_;
    if (read_ + run > kSize) run = kSize - read_;
    return static_cast<size_t>(run);
  }
  // `n` of the front bytes were sent (n <= front_size()).
  void consume(size_t n) {
    read_ = (read_ + static_cast<int>(n)) & kMask;
    count_ -= static_cast<int>(n);
  }
  void clear() { read_ = write_ = count_ = 0; }

 private:
  static constexpr int kMask = kSize - 1;
  static constexpr int kLast = kSize - 1;
  std::array<uint8_t, kSize> bytes_{};
  int write_ = 0, read_ = 0, count_ = 0;
};

}  // namespace doorkit
