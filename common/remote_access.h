// RemoteAccess user records: velan changes the caller's copy in exitinfo.bbs (flags,
// session time), tadjust gives banked time back in users.bbs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/activity_log.h"
#include "common/config_record.h"
#include "common/file_status.h"
#include "common/files.h"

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

// What an update came to is its status: ok when done (an empty value or no
// matching record changes nothing); else one of these.
// config.ra or the target could not be opened: the node's RemoteAccess files
// are unusable (missing(): an ordinary node without RemoteAccess). A plan's
// `path` is empty when it was config.ra.
bool ra_unusable(const FileStatus& status);
// config.ra is of a version the suite does not change: code kUnknownVersion.
// A read or write failed (nothing may be changed or banked on a guess); a
// failed write was put back as far as the file allowed.
bool ra_failed(const FileStatus& status);
// "Unknown R/A version: 200\n" for kUnknownVersion (the programs tell it where
// they tell the sysop), else empty.
std::string ra_version_text(const FileStatus& status);

struct RaContext {
  const ConfigRecord& config;
  RaTarget target;
  int minutes_left = 0;         // operation 5
  ActivityLog* log = nullptr;   // velan's log lines; null in tadjust
  // What config.ra and the target are read and written through.
  Files* files = &posix_files();
};

// A flag change text: set letter A-D (either case), digit 1-8, then + - or *.
struct FlagChange {
  int set = 0;       // 0..3
  int bit = 0;       // 0..7
  char action = 0;   // '+', '-', '*'
};
// False for a text not of that form; such a text changes nothing.
bool parse_flag_change(std::string_view text, FlagChange& change);

// One matching record and what the operation makes of it.
struct RaRecordChange {
  off_t offset = 0;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  std::string log_line;  // velan's line once the change is on disk; may be empty
};

// What an update would do, found without writing: its status (above), and
// every matching record of the target.
struct RaPlan {
  FileStatus status;
  std::string path;  // the target; empty until config.ra was read
  size_t record_size = 0;
  std::vector<RaRecordChange> changes;
  Files* files = &posix_files();  // the context's
};

// Reads config.ra and the target and works out the changes. Nothing is written
// but, for an unknown version, velan's two log lines.
RaPlan plan_ra_update(const RaContext& context, std::string_view name, int operation,
                      std::string_view value);
// Writes every change whole and syncs the target; on a failure some records may
// be written (restore_ra_changes puts them back).
FileStatus apply_ra_changes(const RaPlan& plan);
// Writes the records of `plan` back as they were before, and syncs.
FileStatus restore_ra_changes(const RaPlan& plan);

// plan_ra_update, then apply_ra_changes, then (velan) the log lines of the
// changes, which are written only once the change is on disk.
FileStatus update_ra_user(const RaContext& context, std::string_view name, int operation,
                          std::string_view value);

}  // namespace tamb
