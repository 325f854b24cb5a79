// ManualClock: the kit's monotonic clock for tests. Time stands still until the
// test moves `now`, or a wait that nothing ends at once moves it on by its whole
// time-out instead of sleeping, so a waiting door lives through minutes at once.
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

}  // namespace testing_support
