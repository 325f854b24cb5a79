// The 2054-byte configuration record that kilto writes and every other program
// reads. The layout below is the file format; Encode/Decode copy each field byte
// by byte, so the in-memory struct is free to be an ordinary C++ value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/file_status.h"
#include "common/files.h"

namespace tamb {

namespace config_layout {
constexpr size_t kFlagSize = 4;
constexpr size_t kFlagReserved = 0;
constexpr size_t kFlagShortened = 4;
constexpr size_t kFlagNoSession = 8;
constexpr size_t kFlagRegular = 12;
constexpr size_t kGracePeriod = 16;        // int32
constexpr size_t kMaxReservations = 20;    // int16
constexpr size_t kPermanentSecurity = 22;  // int32
constexpr size_t kMultinode = 26;          // char
constexpr size_t kFilesPath = 27;
constexpr size_t kFilesPathSize = 100;
constexpr size_t kLockHeld = 127;    // char
constexpr size_t kLockHandle = 128;  // int16
constexpr size_t kMaxWindows = 100;
constexpr size_t kWindowDay = 130;     // int8[100]
constexpr size_t kWindowStart = 230;   // int32[100]
constexpr size_t kWindowStop = 630;    // int32[100]
constexpr size_t kWindowLevel = 1030;  // int32[100]
constexpr size_t kWindowCount = 1430;  // int16
constexpr size_t kLockDepth = 1432;    // int16
constexpr size_t kOptions = 1434;      // uint16
constexpr size_t kNodeCount = 1436;    // int16
constexpr size_t kBbsType = 1438;      // int16
constexpr size_t kTimeZone = 1440;
constexpr size_t kTimeZoneSize = 7;
constexpr size_t kPathSize = 101;
constexpr size_t kUsersBbsPath = 1447;
constexpr size_t kExitinfoPath = 1548;
constexpr size_t kLimitsCtlPath = 1649;
constexpr size_t kConfigRaPath = 1750;
constexpr size_t kPadding = 1851;
constexpr size_t kSessionLimitSlots = 25;
constexpr size_t kSessionLimitCount = 1852;   // int16
constexpr size_t kSessionLimitSecond = 1854;  // int16[25]
constexpr size_t kSessionLimitFirst = 1904;   // int16[25]
constexpr size_t kReserved = 1954;
constexpr size_t kReservedSize = 100;
constexpr size_t kRecordSize = kReserved + kReservedSize;
static_assert(kWindowStart == kWindowDay + kMaxWindows);
static_assert(kWindowStop == kWindowStart + 4 * kMaxWindows);
static_assert(kWindowLevel == kWindowStop + 4 * kMaxWindows);
static_assert(kWindowCount == kWindowLevel + 4 * kMaxWindows);
static_assert(kUsersBbsPath == kTimeZone + kTimeZoneSize);
static_assert(kPadding == kConfigRaPath + kPathSize);
static_assert(kSessionLimitFirst == kSessionLimitSecond + 2 * kSessionLimitSlots);
static_assert(kReserved == kSessionLimitFirst + 2 * kSessionLimitSlots);
static_assert(kRecordSize == 2054);
}  // namespace config_layout

constexpr uint16_t kQuietModeBit = 0x0002;

// The configuration's BBS type: RemoteAccess gets its user flags changed.
enum class BbsType : int16_t { kOther = 0, kRemoteAccess = 1 };

struct ConfigRecord {
  std::array<char, config_layout::kFlagSize> flag_reserved{};
  std::array<char, config_layout::kFlagSize> flag_shortened{};
  std::array<char, config_layout::kFlagSize> flag_no_session{};
  std::array<char, config_layout::kFlagSize> flag_regular{};
  int32_t grace_period = 0;  // seconds
  int16_t max_reservations = 0;
  int32_t permanent_security = 0;
  char multinode = 0;
  std::array<char, config_layout::kFilesPathSize> files_path{};
  char lock_held = 0;
  int16_t lock_handle = 0;
  std::array<int8_t, config_layout::kMaxWindows> window_day{};
  std::array<int32_t, config_layout::kMaxWindows> window_start{};
  std::array<int32_t, config_layout::kMaxWindows> window_stop{};
  std::array<int32_t, config_layout::kMaxWindows> window_level{};
  int16_t window_count = 0;
  int16_t lock_depth = 0;
  uint16_t options = 0;
  int16_t node_count = 0;
  int16_t bbs_type = 0;  // a BbsType
  std::array<char, config_layout::kTimeZoneSize> time_zone{};
  std::array<char, config_layout::kPathSize> users_bbs_path{};
  std::array<char, config_layout::kPathSize> exitinfo_path{};
  std::array<char, config_layout::kPathSize> limits_ctl_path{};
  std::array<char, config_layout::kPathSize> config_ra_path{};
  uint8_t padding = 0;
  int16_t session_limit_count = 0;
  std::array<int16_t, config_layout::kSessionLimitSlots> session_limit_second{};
  std::array<int16_t, config_layout::kSessionLimitSlots> session_limit_first{};
  std::array<uint8_t, config_layout::kReservedSize> reserved{};

  bool quiet_mode() const { return (options & kQuietModeBit) != 0; }
  bool is_multinode() const { return multinode == 'Y'; }
  bool is_remote_access() const { return bbs_type == static_cast<int16_t>(BbsType::kRemoteAccess); }
  // A window count read from a foreign file is bounded before the doors use it.
  int valid_window_count() const;
};

using ConfigBytes = std::array<uint8_t, config_layout::kRecordSize>;

ConfigBytes encode_config(const ConfigRecord& record);
// Decodes `size` bytes (at most 2054); bytes past `size` count as zero, as when a
// shorter file is read into a zeroed record.
ConfigRecord decode_config(const uint8_t* bytes, size_t size);

// Text of a fixed field, up to its first zero byte.
template <size_t N>
std::string_view text_of(const std::array<char, N>& field) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string_view(field.data(), n);
}
// Stores a text in a fixed field; false when it had to be cut to N - 1 characters.
template <size_t N>
bool set_text(std::array<char, N>& field, std::string_view text) {
  field.fill(0);
  bool fits = text.size() < N;
  size_t n = fits ? text.size() : N - 1;
  for (size_t i = 0; i < n; ++i) field[i] = text[i];
  return fits;
}

constexpr const char kConfigMissingMessage[] =
    "Unable to open VELAN.CFG.  Default values assumed!";

// Reads up to 2054 bytes of the file into a zeroed record. On any failure (the
// file missing, not a regular file, or a read error after it opened) the record
// is all zero and the status says why.
FileStatus read_config_file(const std::string& path, ConfigRecord& record,
                            Files& files = posix_files());

// Loads the record as the doors and tadjust do. When the file cannot be read,
// the record is zero but for grace_period 600 and `report_missing` is called
// for each sysop line: the fixed message, then the reason unless the file is
// simply not there (both without line end). The node lock's working state
// (lock_held, lock_handle, lock_depth) of a record read starts at ' ', 0, 0.
// Returns true when the file was read.
bool load_config(const std::string& path, ConfigRecord& record,
                 const std::function<void(std::string_view)>& report_missing,
                 Files& files = posix_files());

}  // namespace tamb
