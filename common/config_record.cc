/*
 * Converts the configuration between its 2054-byte file image and a ConfigRecord value, and loads
 * it from disk. encode_config and decode_config are mirror images that walk the same config_layout
 * offsets, so a change to one field's line needs the matching change in the other. Loading goes
 * from load_config through read_config_file to decode_config, and load_config then resets the lock
 * state or, on failure, puts in the fallback values and reports. Field values are taken as they
 * come; only valid_window_count bounds one, and only when a caller asks.
 */
#include "common/config_record.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/file_io.h"
#include "common/file_status.h"

namespace tamb {

namespace L = config_layout;

namespace {

// N is deduced from the field's array type, so the copied length follows the struct's declaration.
// The whole field is copied, including bytes after its first zero.
template <size_t N>
void put_chars(uint8_t* out, const std::array<char, N>& field) {
  std::memcpy(out, field.data(), N);
}
template <size_t N>
void get_chars(const uint8_t* in, std::array<char, N>& field) {
  std::memcpy(field.data(), in, N);
}

}  // namespace

// Clamps the count so that loops over the window arrays stay inside them: -2 gives 0, 100 gives
// 100 and 101 gives 100. The stored window_count is left alone, so encoding the record writes back
// the number that was read.
int ConfigRecord::valid_window_count() const {
  if (window_count < 0) return 0;
  if (window_count > static_cast<int>(L::kMaxWindows)) return L::kMaxWindows;
  return window_count;
}

ConfigBytes encode_config(const ConfigRecord& r) {
  ConfigBytes b{};
  uint8_t* p = b.data();
  put_chars(p + L::kFlagReserved, r.flag_reserved);
  put_chars(p + L::kFlagShortened, r.flag_shortened);
  put_chars(p + L::kFlagNoSession, r.flag_no_session);
  put_chars(p + L::kFlagRegular, r.flag_regular);
  put_i32(p + L::kGracePeriod, r.grace_period);
  put_i16(p + L::kMaxReservations, r.max_reservations);
  put_i32(p + L::kPermanentSecurity, r.permanent_security);
  p[L::kMultinode] = static_cast<uint8_t>(r.multinode);
  put_chars(p + L::kFilesPath, r.files_path);
  p[L::kLockHeld] = static_cast<uint8_t>(r.lock_held);
  put_i16(p + L::kLockHandle, r.lock_handle);
  // Windows are stored as four parallel arrays, not as one block per window: window 99 has its day
  // at 130 + 99 = 229 and its start at 230 + 4 * 99 = 626. All 100 slots are written whatever
  // window_count says, so unused slots survive a round trip too.
  for (size_t i = 0; i < L::kMaxWindows; ++i) {
    p[L::kWindowDay + i] = static_cast<uint8_t>(r.window_day[i]);
    put_i32(p + L::kWindowStart + 4 * i, r.window_start[i]);
    put_i32(p + L::kWindowStop + 4 * i, r.window_stop[i]);
    put_i32(p + L::kWindowLevel + 4 * i, r.window_level[i]);
  }
  put_i16(p + L::kWindowCount, r.window_count);
  put_i16(p + L::kLockDepth, r.lock_depth);
  put_u16(p + L::kOptions, r.options);
  put_i16(p + L::kNodeCount, r.node_count);
  put_i16(p + L::kBbsType, r.bbs_type);
  put_chars(p + L::kTimeZone, r.time_zone);
  put_chars(p + L::kUsersBbsPath, r.users_bbs_path);
  put_chars(p + L::kExitinfoPath, r.exitinfo_path);
  put_chars(p + L::kLimitsCtlPath, r.limits_ctl_path);
  put_chars(p + L::kConfigRaPath, r.config_ra_path);
  p[L::kPadding] = r.padding;
  put_i16(p + L::kSessionLimitCount, r.session_limit_count);
  // In the file the "second" array comes before the "first" one: slot 0 lies at 1854 and 1904.
  for (size_t i = 0; i < L::kSessionLimitSlots; ++i) {
    put_i16(p + L::kSessionLimitSecond + 2 * i, r.session_limit_second[i]);
    put_i16(p + L::kSessionLimitFirst + 2 * i, r.session_limit_first[i]);
  }
  // Reserved bytes are carried through like the padding byte, so that decoding and encoding again
  // does not wipe them.
  std::memcpy(p + L::kReserved, r.reserved.data(), L::kReservedSize);
  return b;
}

ConfigRecord decode_config(const uint8_t* bytes, size_t size) {
  ConfigBytes b{};
  // Copying into a zeroed buffer of full size lets the fixed-offset reads below run without bounds
  // checks, however short the input is. Input past 2054 bytes is ignored.
  std::memcpy(b.data(), bytes, size < b.size() ? size : b.size());
  const uint8_t* p = b.data();
  ConfigRecord r;
  get_chars(p + L::kFlagReserved, r.flag_reserved);
  get_chars(p + L::kFlagShortened, r.flag_shortened);
  get_chars(p + L::kFlagNoSession, r.flag_no_session);
  get_chars(p + L::kFlagRegular, r.flag_regular);
  r.grace_period = get_i32(p + L::kGracePeriod);
  r.max_reservations = get_i16(p + L::kMaxReservations);
  r.permanent_security = get_i32(p + L::kPermanentSecurity);
  r.multinode = static_cast<char>(p[L::kMultinode]);
  get_chars(p + L::kFilesPath, r.files_path);
  r.lock_held = static_cast<char>(p[L::kLockHeld]);
  r.lock_handle = get_i16(p + L::kLockHandle);
  for (size_t i = 0; i < L::kMaxWindows; ++i) {
    r.window_day[i] = static_cast<int8_t>(p[L::kWindowDay + i]);
    r.window_start[i] = get_i32(p + L::kWindowStart + 4 * i);
    r.window_stop[i] = get_i32(p + L::kWindowStop + 4 * i);
    r.window_level[i] = get_i32(p + L::kWindowLevel + 4 * i);
  }
  r.window_count = get_i16(p + L::kWindowCount);
  r.lock_depth = get_i16(p + L::kLockDepth);
  r.options = get_u16(p + L::kOptions);
  r.node_count = get_i16(p + L::kNodeCount);
  r.bbs_type = get_i16(p + L::kBbsType);
  get_chars(p + L::kTimeZone, r.time_zone);
  get_chars(p + L::kUsersBbsPath, r.users_bbs_path);
  get_chars(p + L::kExitinfoPath, r.exitinfo_path);
  get_chars(p + L::kLimitsCtlPath, r.limits_ctl_path);
  get_chars(p + L::kConfigRaPath, r.config_ra_path);
  r.padding = p[L::kPadding];
  r.session_limit_count = get_i16(p + L::kSessionLimitCount);
  for (size_t i = 0; i < L::kSessionLimitSlots; ++i) {
    r.session_limit_second[i] = get_i16(p + L::kSessionLimitSecond + 2 * i);
    r.session_limit_first[i] = get_i16(p + L::kSessionLimitFirst + 2 * i);
  }
  std::memcpy(r.reserved.data(), p + L::kReserved, L::kReservedSize);
  return r;
}

FileStatus read_config_file(const std::string& path, ConfigRecord& record, Files& files) {
  // Cleared before anything can fail, so that each early return leaves zeros and not the caller's
  // old values.
  record = ConfigRecord{};
  FileHandle file;
  FileStatus status = open_for_reading(files, path, file);
  if (!status.ok()) return status;
  ConfigBytes bytes{};
  // Asking for no more than the file holds makes a short file a complete read and not a failed
  // one: a 100-byte file asks for 100 bytes. The cap keeps a longer file from running past the
  // buffer.
  size_t want = static_cast<size_t>(file.size_at_open());
  if (want > bytes.size()) want = bytes.size();
  size_t got = 0;
  status = read_fully(file, bytes.data(), want, got);
  // A record read in part is no record: taking the rest as zeros would switch
  // the node lock and the limits off without a word.
  if (!status.ok()) return status;
  record = decode_config(bytes.data(), got);
  return FileStatus();
}

bool load_config(const std::string& path, ConfigRecord& record,
                 const std::function<void(std::string_view)>& report_missing, Files& files) {
  const FileStatus status = read_config_file(path, record, files);
  if (status.ok()) {
    // The lock fields are this run's own state, not settings: whatever a damaged
    // or hand-made file holds there, the run starts with nothing locked. A stale
    // depth would make the first take count instead of locking.
    record.lock_held = ' ';
    record.lock_handle = 0;
    record.lock_depth = 0;
    return true;
  }
  record = ConfigRecord{};
  // Ten minutes. The lock fields stay zero on this path, lock_held included, because ' ' is set
  // only after a successful read.
  record.grace_period = 600;
  // Calling an empty std::function would throw, so a caller that wants no reports may pass one.
  if (report_missing) {
    report_missing(kConfigMissingMessage);
    if (!status.missing()) report_missing(status.message());
  }
  return false;
}

}  // namespace tamb
