#include "common/remote_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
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

// Reads the version word; false when config.ra cannot be opened.
bool read_ra_version(const std::string& path, uint16_t& version) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t word[2] = {0, 0};
  ssize_t got = read_up_to(fd, word, sizeof word);
  ::close(fd);
  // A file shorter than the word reads as version 0, which nothing accepts.
  version = got == static_cast<ssize_t>(sizeof word) ? get_u16(word) : 0;
  return true;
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

int update_ra_user(const RaContext& context, std::string_view name, int operation,
                   std::string_view value) {
  if (value.empty()) return kRaValueEmpty;

  uint16_t version = 0;
  if (!read_ra_version(std::string(text_of(context.config.config_ra_path)) + "config.ra", version))
    return kRaNoConfigRa;
  if (version != kRaVersion101 && version != kRaVersion111) {
    if (context.log) {
      context.log->write_log("Unsupported version of R/A found, no updates to R/A");
      context.log->write_log("  system files have occured!");
    }
    FILE* out = context.messages ? context.messages : sysop_stream();
    std::fprintf(out, "Unknown R/A version: %x\n", version);
    std::fflush(out);
    return kRaUnknownVersion;
  }

  const bool exitinfo = context.target == RaTarget::kExitinfo;
  const std::string path = exitinfo
                               ? std::string(text_of(context.config.exitinfo_path)) + "exitinfo.bbs"
                               : std::string(text_of(context.config.users_bbs_path)) + "users.bbs";
  const size_t record_size = exitinfo ? L::kExitinfoRecordSize : L::kUsersRecordSize;
  const size_t user = exitinfo ? L::kExitinfoUserPart : L::kUsersUserPart;

  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return kRaNoTarget;

  const int number = leading_number(value);
  FlagChange flag;
  const bool flag_valid = parse_flag_change(value, flag);
  std::vector<uint8_t> record(record_size);
  bool wrote = false;
  for (off_t offset = 0;; offset += static_cast<off_t>(record_size)) {
    ssize_t n;
    do {
      n = ::pread(fd, record.data(), record_size, offset);
    } while (n < 0 && errno == EINTR);
    // A partial last record ends the scan untouched.
    if (n != static_cast<ssize_t>(record_size)) break;

    uint8_t* part = record.data() + user;
    std::string_view record_name =
        field_text(reinterpret_cast<const char*>(part + L::kName), L::kNameSize);
    if (!same_name(record_name, name)) continue;

    uint8_t* minutes = part + L::kMinutes;
    switch (operation) {
      case kRaSubtractMinutes:
        put_i16(minutes, clamp_minutes(static_cast<long>(get_i16(minutes)) - number));
        break;
      case kRaChangeFlags:
        if (!flag_valid) {
          // The text would pick a byte outside the four flag sets: change nothing.
          if (context.log) {
            char buf[256];
            std::snprintf(buf, sizeof buf,
                          "User %.*s, flag change %.*s is invalid, no flags changed",
                          static_cast<int>(name.size()), name.data(),
                          static_cast<int>(value.size()), value.data());
            context.log->write_log(buf);
          }
          break;
        }
        {
          uint8_t& byte = part[L::kFlags + flag.set];
          const uint8_t mask = static_cast<uint8_t>(1u << flag.bit);
          if (flag.action == '+') byte |= mask;
          if (flag.action == '-') byte &= static_cast<uint8_t>(~mask);
          if (flag.action == '*') byte ^= mask;
        }
        if (context.log) context.log->write_log(format_line("User %.*s, flags changed: ", name));
        break;
      case kRaShortenTo:
        put_i16(minutes, clamp_minutes(static_cast<long>(get_i16(minutes)) +
                                       (static_cast<long>(context.minutes_left) - number)));
        if (context.log) {
          char buf[256];
          std::snprintf(buf, sizeof buf, "User %.*s, time remaining shortened to %d minutes",
                        static_cast<int>(name.size()), name.data(), number);
          context.log->write_log(buf);
        }
        break;
      default:
        break;  // unknown operation: the record goes back as it was
    }
    do {
      n = ::pwrite(fd, record.data(), record_size, offset);
    } while (n < 0 && errno == EINTR);
    wrote = true;
  }
  if (wrote) ::fdatasync(fd);
  ::close(fd);
  return kRaDone;
}

}  // namespace tamb
