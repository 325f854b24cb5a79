/*
 * Counts a session in whole clock minutes taken from HH:MM texts, so seconds never enter the sums.
 * At session start the event rule or the short layout's rule may rewrite time_left. From then on
 * minutes_left subtracts the minutes used since start_time_text and leaves time_left itself alone.
 * time_check and runs_out_at both add time_credits to that figure, which keeps the predicted end
 * and the real one in step.
 */
#include "doorkit/session_time.h"

#include <string_view>

namespace doorkit {

namespace {

// Minute of the day of an "HH:MM..." text; what is not numeric counts as 0.
int minute_of(std::string_view text) {
  auto number = [&](size_t at) {
    int v = 0;
    for (size_t i = at; i < at + 2 && i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') break;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  return number(0) * 60 + number(3);
}

// A negative difference means midnight passed: 23:50 to 00:10 is 10 - 1430 = -1420, and 1440 more
// gives 20.
int wrap_day(int minutes) { return minutes < 0 ? minutes + 1440 : minutes; }

}  // namespace

std::string SessionTime::clock_text() const {
  tamb::LocalTime t = clock_.now();
  std::string text;
  tamb::append_digits(text, t.hour % 100, 2);
  text.push_back(':');
  tamb::append_digits(text, t.minute % 100, 2);
  text.push_back(':');
  tamb::append_digits(text, t.second % 100, 2);
  return text;
}

std::string SessionTime::date_text() const {
  tamb::LocalTime t = clock_.now();
  int yy = t.year >= 2000 ? t.year - 2000 : t.year - 1900;
  std::string text;
  tamb::append_digits(text, t.month % 100, 2);
  text.push_back('/');
  tamb::append_digits(text, t.day % 100, 2);
  text.push_back('/');
  tamb::append_digits(text, ((yy % 100) + 100) % 100, 2);
  return text;
}

int SessionTime::minutes_left() {
  session_.now_time_text = clock_text();
  int used = wrap_day(minute_of(session_.now_time_text) - minute_of(session_.start_time_text));
  return session_.time_left - used;
}

void SessionTime::time_check() {
  int left = minutes_left();
  checked_minutes_left_ = static_cast<int16_t>(left);
  if (left + session_.time_credits < 0) {
    state_.leave_flag = true;
    state_.exit_reason = ExitReason::kTimeExpired;
  }
}

int64_t SessionTime::runs_out_at(int64_t now_ms) {
  // The session ends as the minute turns at which fewer than none are left.
  int left = minutes_left() + session_.time_credits;
  int second = clock_.now().second;
  // The minute at which none are left still runs to its end: with 0 left at 10:10:30, the end is
  // 30 seconds away.
  return left < 0 ? now_ms : now_ms + (60 - second) * 1000 + static_cast<int64_t>(left) * 60000;
}

bool SessionTime::apply_event_rule() {
  bool long_pcboard = session_.drop_format == DropFormat::kPcboard && !session_.short_pcboard;
  if (!long_pcboard || !session_.event_active || session_.event_slide) return false;
  // Counts from now_time_text, not the clock, so that text must be set first, as door_open does.
  int before_event =
      wrap_day(minute_of(session_.event_time_text) - minute_of(session_.now_time_text));
  if (session_.time_left <= before_event) return false;
  session_.time_left = static_cast<int16_t>(before_event);
  return true;
}

void SessionTime::compute_short_layout_time() {
  int since_logon = wrap_day(minute_of(clock_text()) - minute_of(session_.logon_time_text));
  // May go below zero: 45 allowed and 60 since the logon leaves -15.
  session_.time_left = static_cast<int16_t>(session_.time_allowed - since_logon);
}

}  // namespace doorkit
