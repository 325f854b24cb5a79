// The caller's time: the clock and date texts, the minutes left from the drop
// file's time and the wall clock (minutes of the day, wrapping at midnight),
// the end of the session when they run out, the event rule of a long
// PCBOARD.SYS and the short layout's time from the logon. Reads the wall clock
// seam only; writes the session's time fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "doorkit/session.h"
#include "doorkit/session_state.h"

namespace doorkit {

class SessionTime {
 public:
  SessionTime(DoorSession& session, SessionState& state, const tamb::Clock& clock)
      : session_(session), state_(state), clock_(clock) {}

  std::string clock_text() const;  // HH:MM:SS
  std::string date_text() const;   // MM/DD/YY
  // The minutes the caller has left; notes the time in now_time_text.
  int minutes_left();
  // Ends the session once fewer than none are left.
  void time_check();
  // The minutes left at the last time_check, for PCBOARD.SYS's write-back.
  std::optional<int16_t> checked_minutes_left() const { return checked_minutes_left_; }
  // The monotonic moment, `now_ms` being now, at which time_check will end the
  // session: the turn of the minute after the last one left.
  int64_t runs_out_at(int64_t now_ms);

  // At session start: an upcoming event shortens a long PCBOARD.SYS session
  // (true when it did: the door then warns the caller).
  bool apply_event_rule();
  // At session start: the short PCBOARD.SYS layout's time, from the logon.
  void compute_short_layout_time();

 private:
  DoorSession& session_;
  SessionState& state_;
  const tamb::Clock& clock_;
  std::optional<int16_t> checked_minutes_left_;
};

}  // namespace doorkit
