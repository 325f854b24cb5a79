/*
 * Walks the config's valid windows and refuses at the first that covers the booking's day and
 * start second and asks more than the caller's level.
 */
#include "booking/access_windows.h"

namespace booking {

namespace {
// One past Saturday's 6, so it equals no real weekday.
constexpr int kEveryDay = 7;
}  // namespace

bool window_refuses(const tamb::ConfigRecord& config, const WindowQuery& query) {
  const int count = config.valid_window_count();
  for (int i = 0; i < count; ++i) {
    const int day = config.window_day[i];
    const bool on_day = query.daily || day == query.weekday || day == kEveryDay;
    const bool in_time = config.window_start[i] <= query.start_seconds &&
                         query.start_seconds <= config.window_stop[i];
    if (on_day && in_time && query.caller_level < config.window_level[i]) return true;
  }
  return false;
}

}  // namespace booking
