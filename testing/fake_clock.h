// The kit's monotonic clocks for tests. ManualClock: time stands still until the
// test moves `now`, or a wait that nothing ends at once moves it on by its whole
// time-out instead of sleeping, so a waiting door lives through minutes at once.
// SteppingTicks: the same, but every look moves time on by a step as well.
#pragma once

#include <poll.h>

#include <cstdint>

#include "doorkit/clocks.h"

namespace testing_support {

class ManualClock : public doorkit::MonotonicClock {
 public:
  explicit ManualClock(int64_t start = 0) : now(start) {}
  int64_t now_ms() const override { return now; }
  int wait(struct pollfd* fds, nfds_t count, int timeout_ms) const override {
    ++waits;
    int r = count > 0 ? ::poll(fds, count, 0) : 0;
    if (r == 0) now += timeout_ms < 0 ? 60000 : timeout_ms;
    return r;
  }

  mutable int64_t now;
  mutable int waits = 0;  // wait calls, each one a wake-up of a real loop
};

// Time moves on by a step at every look, and a wait that nothing ends at once
// moves it on by the whole time-out instead of sleeping: a door driven by a
// loop that only looks at the clock lives through minutes of ticks at once.
class SteppingTicks : public doorkit::MonotonicClock {
 public:
  int64_t now_ms() const override { return now_ += step_; }
  int wait(struct pollfd* fds, nfds_t count, int timeout_ms) const override {
    int r = ::poll(fds, count, 0);
    if (r == 0) now_ += timeout_ms < 0 ? 60000 : timeout_ms;
    ++waits;
    return r;
  }
  void set_step(int64_t step) { step_ = step; }
  mutable int waits = 0;

 private:
  mutable int64_t now_ = 1000000;
  int64_t step_ = 60;
};

}  // namespace testing_support
