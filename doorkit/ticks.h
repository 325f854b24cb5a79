// The timer tick logic (18.2 ticks a second): carrier countdown and misses,
// keyboard idle seconds and minutes with the warning bells and the disconnect,
// beep length and the once-a-minute refresh. Tick counts and thresholds are those
// of the DOS kit. Pure state: the event pump feeds it one call per elapsed tick.
#pragma once

#include <cstdint>
#include <functional>

namespace doorkit {

constexpr int kTickMs = 55;  // 1000 / 18.2, rounded as the DOS drain rounds use it
// The PC timer: 1193182 Hz divided by 65536, about 18.2065 ticks a second.
constexpr int64_t kTimerHz = 1193182;
constexpr int64_t kTimerDivisor = 65536;

// Whole timer ticks since a start on the monotonic clock. The count comes from the
// time elapsed since the start, never from adding up tick lengths, so no rounding
// error builds up however long the session runs.
class TickCounter {
 public:
  void start(int64_t now_ms) {
    origin_ms_ = now_ms;
    counted_ = 0;
  }
  // Ticks that have fallen due since the last call (0 when the clock stood still
  // or went back).
  int64_t take_due(int64_t now_ms);
  // Ticks counted since the start.
  int64_t counted() const { return counted_; }
  // The monotonic time at which the tick `ahead` ticks after the last counted falls due.
  int64_t due_at(int64_t ahead) const;

 private:
  int64_t origin_ms_ = 0;
  int64_t counted_ = 0;
};

struct TickEvents {
  bool carrier_lost = false;  // remote_off, exit_reason 1, leave_flag
  bool idle_timeout = false;  // idle_timeout, exit_reason 2, leave_flag
  bool beep = false;          // a warning (or the disconnect) bell starts
  bool beep_off = false;      // a running beep has ended
  bool refresh = false;       // the once-a-minute refresh request
};

class TickLogic {
 public:
  // One tick. `carrier` is read only when the countdown reaches 0. While
  // `guarded` (chat, shell) nothing happens.
  TickEvents tick(bool local_mode, bool remote_off, bool guarded,
                  const std::function<bool()>& carrier);
  // How many ticks from now the first tick comes that sounds a bell, ends the
  // session or (when `refresh_matters`) asks for the refresh, if the carrier
  // stays as `carrier` reads now; `limit` when none comes within it. The event
  // loop sleeps until then instead of waking for every tick.
  int64_t ticks_until_event(bool local_mode, bool remote_off, bool carrier, bool refresh_matters,
                            int64_t limit) const;
  void clear_idle() { idle_seconds_ = 0, idle_minutes_ = 0; }

  int carrier_misses() const { return carrier_misses_; }
  int idle_seconds() const { return idle_seconds_; }
  int idle_minutes() const { return idle_minutes_; }
  bool beep_running() const { return beep_on_; }

 private:
  int tick_count_ = 0;
  int carrier_countdown_ = 10;
  int carrier_misses_ = 0;
  int second_count_ = 0;
  int idle_seconds_ = 0;
  int idle_minutes_ = 0;
  int idle_warning_ = 2;
  int idle_limit_ = 5;
  bool beep_on_ = false;
  int beep_ticks_ = 4;
};

}  // namespace doorkit
