// The kit's two clocks. The wall clock (tamb::Clock) gives the date and the time
// of day: the time limit, the event rule and the texts. The monotonic clock gives
// milliseconds that only go forward (ticks, deadlines, delays, the keyboard's
// lone-Esc wait) and does the kit's one blocking wait, so that a fake one in a
// test lives through minutes without sleeping.
#pragma once

#include <poll.h>

#include <cstdint>

namespace doorkit {

constexpr int64_t kNever = INT64_MAX;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual int64_t now_ms() const = 0;
  // poll(2) on `fds` for at most `timeout_ms` (-1: until something is ready).
  virtual int wait(struct pollfd* fds, nfds_t count, int timeout_ms) const;
};

// CLOCK_MONOTONIC read by the raw system call: libfaketime, which sets the date
// for the tests, interposes the libc call and must never stop or jump the ticks.
const MonotonicClock& system_monotonic_clock();

}  // namespace doorkit
