/*
 * Turns monotonic milliseconds into whole timer ticks and steps the carrier, idle, refresh and
 * bell counters once per tick. take_due gives the number of ticks to run through tick, and
 * ticks_until_event replays tick on a copy, so looking ahead changes no counter.
 */
#include "doorkit/ticks.h"

namespace doorkit {

int64_t TickCounter::take_due(int64_t now_ms) {
  int64_t elapsed = now_ms - origin_ms_;
  if (elapsed <= 0) return 0;
  // Multiplying before dividing keeps the fraction until the end: 54 ms gives 0 ticks, 55 ms gives
  // 1.
  int64_t total = elapsed * kTimerHz / (kTimerDivisor * 1000);
  int64_t due = total - counted_;
  if (due <= 0) return 0;
  counted_ = total;
  return due;
}

int64_t TickCounter::due_at(int64_t ahead) const {
  int64_t tick = counted_ + (ahead > 0 ? ahead : 0);
  // Rounded up: at that millisecond the tick has fallen due.
  return origin_ms_ + (tick * kTimerDivisor * 1000 + kTimerHz - 1) / kTimerHz;
}

TickEvents TickLogic::tick(bool local_mode, bool remote_off, bool guarded,
                           const std::function<bool()>& carrier) {
  TickEvents ev;
  if (guarded) return ev;
  if (!remote_off) {
    ++tick_count_;
    bool lost = false;
    if (!local_mode && --carrier_countdown_ <= 0) {
      // The first reading comes on tick 10, later ones 9 ticks apart. A good reading leaves the
      // misses standing; with the carrier down throughout, the tenth miss falls on tick 91.
      carrier_countdown_ = 9;
      if (!carrier()) {
        ++carrier_misses_;
        if (carrier_misses_ > 9) lost = true;
      }
    }
    if (lost) {
      ev.carrier_lost = true;
    } else if (tick_count_ > 18) {
      // A counted second is 19 ticks and a counted minute 59 such seconds, so 1121 ticks.
      tick_count_ = 0;
      if (++second_count_ >= 59) {
        second_count_ = 0;
        ev.refresh = true;
      }
      if (++idle_seconds_ >= 59) {
        idle_seconds_ = 0;
        ++idle_minutes_;
      }
      // The bell sounds once as the minute turns, not on every second of it.
      if (idle_seconds_ == 0 && idle_minutes_ >= idle_warning_) {
        if (idle_minutes_ == idle_limit_) ev.idle_timeout = true;
        ev.beep = true;
        beep_on_ = true;
        beep_ticks_ = 4;
      }
    }
  }
  // The tick that starts a bell is not taken off its length, so beep_off comes four ticks later.
  if (beep_on_ && !ev.beep) {
    if (--beep_ticks_ <= 0) {
      beep_ticks_ = 4;
      beep_on_ = false;
      ev.beep_off = true;
    }
  }
  return ev;
}

int64_t TickLogic::ticks_until_event(bool local_mode, bool remote_off, bool carrier,
                                     bool refresh_matters, int64_t limit) const {
  TickLogic probe = *this;
  const std::function<bool()> reading = [carrier] { return carrier; };
  // An event on tick limit itself needs no replay, as the answer is limit either way.
  for (int64_t ahead = 1; ahead < limit; ++ahead) {
    TickEvents ev = probe.tick(local_mode, remote_off, false, reading);
    if (ev.carrier_lost || ev.idle_timeout || ev.beep || (refresh_matters && ev.refresh)) {
      return ahead;
    }
  }
  return limit;
}

}  // namespace doorkit
