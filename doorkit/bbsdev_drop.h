// BBSDEV.DRP v1.0, the drop file of today's Linux BBSes: 19 lines of UTF-8, one
// value a line, CR LF or LF. Unlike the DOS formats it is checked whole: a file
// that is not exactly this is refused, with the line and the reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "doorkit/session.h"

namespace doorkit {

constexpr size_t kBbsdevLines = 19;
// Minutes left when the BBS sets no time of forced logoff: a whole day, the most
// the kit's minute-of-day arithmetic can count.
constexpr int16_t kBbsdevDefaultMinutes = 1440;
// The security level of a caller the BBS calls sysop or cosysop: the default
// level for permanent (daily) reservations.
constexpr int32_t kBbsdevSysopLevel = 999999;

// Fills `s` from the file's data. `now_epoch` is the present moment in seconds
// since 1970 (UTC), from which the time of forced logoff becomes minutes left.
// Returns true, or false with `why` saying which line is wrong and how.
bool read_bbsdev_drp(std::string_view data, int64_t now_epoch, DoorSession& s, std::string* why);

// An RFC 3339 timestamp (2026-12-30T10:05:00Z, 2026-12-30T11:05:00.5+01:00) as
// seconds since 1970 (UTC), fractions dropped; false when it is not one.
bool parse_rfc3339(std::string_view text, int64_t* epoch);

}  // namespace doorkit
