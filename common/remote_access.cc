#include "common/remote_access.h"

#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "common/file_io.h"
#include "common/sysop_message.h"

namespace tamb {

namespace L = ra_layout;

namespace {

// Leading decimal digits; none gives 0. Saturates instead of wrapping.
int leading_number(std::string_view text) {
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT_MAX) value = INT_MAX;
  }
  return static_cast<int>(value);
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The minutes counter is 16 bits on disk; a result beyond it is held at the edge.
int16_t clamp_minutes(long minutes) {
  if (minutes < 0) return 0;
  if (minutes > INT16_MAX) return INT16_MAX;
  return static_cast<int16_t>(minutes);
}

std::string format_line(const char* format, std::string_view name) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(name.size()), name.data());
  return buf;
}

// Reads the version word; not ok when config.ra cannot be opened or read.
FileStatus read_ra_version(Files& files, const std::string& path, uint16_t& version) {
  FileHandle file;
  FileStatus status = open_for_reading(files, path, file);
  if (!status.ok()) return status;
  uint8_t word[2] = {0, 0};
  size_t got = 0;
  status = read_fully(file, word, sizeof word, got);
  if (!status.ok()) return status;
  // A file shorter than the word reads as version 0, which nothing accepts.
  version = got == sizeof word ? get_u16(word) : 0;
  return status;
}

}  // namespace

bool parse_flag_change(std::string_view text, FlagChange& change) {
  if (text.size() != 3) return false;
  char letter = lower(text[0]);
  if (letter < 'a' || letter > 'd') return false;
  if (text[1] < '1' || text[1] > '8') return false;
  if (text[2] != '+' && text[2] != '-' && text[2] != '*') return false;
  change.set = letter - 'a';
  change.bit = text[1] - '1';
  change.action = text[2];
  return true;
}

RaPlan plan_ra_update(const RaContext& context, std::string_view name, int operation,
                      std::string_view value) {
  RaPlan plan;
  if (value.empty()) return plan;

  plan.files = context.files;
  uint16_t version = 0;
  const std::string config_ra = std::string(text_of(context.config.config_ra_path)) + "config.ra";
  plan.status = read_ra_version(*plan.files, config_ra, version);
  if (!plan.status.ok()) {
    // A config.ra that opened but could not be read is a failure (ra_failed),
    // not a node without RemoteAccess: nothing is to be changed or banked on a
    // guess.
    return plan;
  }
  if (version != kRaVersion101 && version != kRaVersion111) {
    if (context.log) {
      context.log->write_log("Unsupported version of R/A found, no updates to R/A");
      context.log->write_log("  system files have occured!");
    }
    char shown[8];
    std::snprintf(shown, sizeof shown, "%x", version);
    plan.status = FileStatus::unknown_version(config_ra, shown);
    return plan;
  }

  const bool exitinfo = context.target == RaTarget::kExitinfo;
  plan.path = exitinfo ? std::string(text_of(context.config.exitinfo_path)) + "exitinfo.bbs"
                       : std::string(text_of(context.config.users_bbs_path)) + "users.bbs";
  plan.record_size = exitinfo ? L::kExitinfoRecordSize : L::kUsersRecordSize;
  const size_t user = exitinfo ? L::kExitinfoUserPart : L::kUsersUserPart;

  FileHandle file;
  plan.status = open_for_update(*plan.files, plan.path, file);
  if (!plan.status.ok()) return plan;

  const int number = leading_number(value);
  FlagChange flag;
  const bool flag_valid = parse_flag_change(value, flag);
  std::vector<uint8_t> record(plan.record_size);
  const off_t end = file.size_at_open();
  for (off_t offset = 0; offset + static_cast<off_t>(plan.record_size) <= end;
       offset += static_cast<off_t>(plan.record_size)) {
    size_t got = 0;
    plan.status = pread_fully(file, record.data(), plan.record_size, offset, got);
    if (!plan.status.ok()) {
      plan.changes.clear();
      return plan;
    }
    // A partial last record ends the scan untouched.
    if (got != plan.record_size) break;

    uint8_t* part = record.data() + user;
    std::string_view record_name =
        field_text(reinterpret_cast<const char*>(part + L::kName), L::kNameSize);
    if (!same_name(record_name, name)) continue;

    RaRecordChange change;
    change.offset = offset;
    change.before = record;
    uint8_t* minutes = part + L::kMinutes;
    switch (operation) {
      case kRaSubtractMinutes:
        put_i16(minutes, clamp_minutes(static_cast<long>(get_i16(minutes)) - number));
        break;
      case kRaChangeFlags:
        if (!flag_valid) {
          // The text would pick a byte outside the four flag sets: change nothing.
          char buf[256];
          std::snprintf(buf, sizeof buf,
                        "User %.*s, flag change %.*s is invalid, no flags changed",
                        static_cast<int>(name.size()), name.data(),
                        static_cast<int>(value.size()), value.data());
          change.log_line = buf;
          break;
        }
        {
          uint8_t& byte = part[L::kFlags + flag.set];
          const uint8_t mask = static_cast<uint8_t>(1u << flag.bit);
          if (flag.action == '+') byte |= mask;
          if (flag.action == '-') byte &= static_cast<uint8_t>(~mask);
          if (flag.action == '*') byte ^= mask;
        }
        change.log_line = format_line("User %.*s, flags changed: ", name);
        break;
      case kRaShortenTo: {
        put_i16(minutes, clamp_minutes(static_cast<long>(get_i16(minutes)) +
                                       (static_cast<long>(context.minutes_left) - number)));
        char buf[256];
        std::snprintf(buf, sizeof buf, "User %.*s, time remaining shortened to %d minutes",
                      static_cast<int>(name.size()), name.data(), number);
        change.log_line = buf;
        break;
      }
      default:
        break;  // unknown operation: the record goes back as it was
    }
    change.after = record;
    plan.changes.push_back(std::move(change));
  }
  return plan;
}

FileStatus apply_ra_changes(const RaPlan& plan) {
  if (plan.changes.empty()) return FileStatus();
  FileHandle file;
  FileStatus status = open_for_update(*plan.files, plan.path, file);
  for (size_t i = 0; status.ok() && i < plan.changes.size(); ++i) {
    const RaRecordChange& change = plan.changes[i];
    status = pwrite_fully(file, change.after.data(), change.after.size(), change.offset);
  }
  if (status.ok()) status = sync_data(file);
  if (!status.ok()) return status;
  // Synced: a failed close cannot lose the records now.
  FileStatus closed = file.close();
  static_cast<void>(closed);
  return status;
}

FileStatus restore_ra_changes(const RaPlan& plan) {
  RaPlan undo = plan;
  for (RaRecordChange& change : undo.changes) std::swap(change.before, change.after);
  return apply_ra_changes(undo);
}

FileStatus update_ra_user(const RaContext& context, std::string_view name, int operation,
                          std::string_view value) {
  const RaPlan plan = plan_ra_update(context, name, operation, value);
  if (!plan.status.ok()) return plan.status;
  const FileStatus applied = apply_ra_changes(plan);
  if (!applied.ok()) {
    // Put back what may have reached the file (a short write counts); the
    // write's failure is the one reported.
    FileStatus restored = restore_ra_changes(plan);
    static_cast<void>(restored);
    return applied;
  }
  // The log tells what is on disk: its lines follow the synced change.
  if (context.log) {
    for (const RaRecordChange& change : plan.changes)
      if (!change.log_line.empty()) context.log->write_log(change.log_line);
  }
  return applied;
}

std::string ra_version_text(const FileStatus& status) {
  if (status.code() != FileCode::kUnknownVersion) return std::string();
  return "Unknown R/A version: " + status.detail() + "\n";
}

bool ra_unusable(const FileStatus& status) {
  return !status.ok() && status.code() != FileCode::kUnknownVersion &&
         (status.op() == FileOp::kOpen || status.op() == FileOp::kExamine);
}

bool ra_failed(const FileStatus& status) {
  return !status.ok() && status.code() != FileCode::kUnknownVersion && !ra_unusable(status);
}

}  // namespace tamb
