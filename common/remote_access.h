// RemoteAccess user records: velan changes the caller's copy in exitinfo.bbs (flags,
// session time), tadjust gives banked time back in users.bbs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/activity_log.h"
#include "common/config_record.h"

namespace tamb {

namespace ra_layout {
constexpr size_t kExitinfoRecordSize = 1493;
constexpr size_t kExitinfoUserPart = 241;
constexpr size_t kUsersRecordSize = 158;
constexpr size_t kUsersUserPart = 0;
// Offsets within the user part.
constexpr size_t kNameLength = 0;
constexpr size_t kName = 1;
constexpr size_t kNameSize = 35;
constexpr size_t kFlags = 120;  // sets A, B, C, D
constexpr size_t kFlagSets = 4;
constexpr size_t kMinutes = 146;  // int16
constexpr size_t kUserPartEnd = kMinutes + 2;
static_assert(kExitinfoUserPart + kUserPartEnd <= kExitinfoRecordSize);
static_assert(kUsersUserPart + kUserPartEnd <= kUsersRecordSize);
}  // namespace ra_layout

constexpr uint16_t kRaVersion101 = 0x0101;
constexpr uint16_t kRaVersion111 = 0x0111;

enum class RaTarget {
  kExitinfo,  // velan: exitinfo_path + "exitinfo.bbs"
  kUsersBbs,  // tadjust: users_bbs_path + "users.bbs"
};

enum RaOperation { kRaSubtractMinutes = 3, kRaChangeFlags = 4, kRaShortenTo = 5 };

enum RaResult {
  kRaValueEmpty = 0,
  kRaDone = 1,
  kRaNoConfigRa = 2,
  kRaNoTarget = 3,
  kRaUnknownVersion = 4,
};

struct RaContext {
  const ConfigRecord& config;
  RaTarget target;
  int minutes_left = 0;         // operation 5
  ActivityLog* log = nullptr;   // velan's log lines; null in tadjust
  // Where "Unknown R/A version" goes; null means tamb::sysop_stream().
  FILE* messages = nullptr;
};

// A flag change text: set letter A-D (either case), digit 1-8, then + - or *.
struct FlagChange {
  int set = 0;       // 0..3
  int bit = 0;       // 0..7
  char action = 0;   // '+', '-', '*'
};
// False for a text not of that form; such a text changes nothing.
bool parse_flag_change(std::string_view text, FlagChange& change);

int update_ra_user(const RaContext& context, std::string_view name, int operation,
                   std::string_view value);

}  // namespace tamb
