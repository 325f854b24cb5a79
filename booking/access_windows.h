// The sysop's access windows: times of day, on one weekday or every day, that only
// callers of a given security level may reserve.
#pragma once

#include <cstdint>

#include "common/config_record.h"

namespace booking {

// What the windows are asked about. A daily reservation falls on every weekday.
struct WindowQuery {
  bool daily = false;
  int weekday = 0;  // 0 Sunday ... 6 Saturday; ignored when daily
  int32_t start_seconds = 0;
  int32_t caller_level = 0;
};

// True when a window forbids the reservation: the first window, in the order the
// sysop gave them, that covers its weekday (or is for every day) and its start
// time (both ends inclusive) and asks a higher level than the caller's. Only the
// record's valid windows count.
bool window_refuses(const tamb::ConfigRecord& config, const WindowQuery& query);

}  // namespace booking
