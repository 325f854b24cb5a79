/*
 * Backs the monotonic clock with the kernel's CLOCK_MONOTONIC and its wait with a plain poll,
 * sharing one instance across the process.
 */
#include "doorkit/clocks.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace doorkit {

namespace {

class SystemMonotonicClock : public MonotonicClock {
 public:
  int64_t now_ms() const override {
    struct timespec ts {};
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

}  // namespace

int MonotonicClock::wait(struct pollfd* fds, nfds_t count, int timeout_ms) const {
  return ::poll(fds, count, timeout_ms);
}

const MonotonicClock& system_monotonic_clock() {
  static SystemMonotonicClock clock;
  return clock;
}

}  // namespace doorkit
