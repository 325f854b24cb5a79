/*
 * Reads the binary record into a DoorSession and later writes the same bytes back with the
 * credits, and in the long layout the minutes left, changed. open_pcboard_sys opens, locks and
 * reads the file, lets read_pcboard pick the layout and fill the session, and hands the descriptor
 * to PcboardFile on success. keep_pcboard_time_left changes just the copy in memory;
 * write_back_pcboard_sys puts that copy on disk and closes the file. The session's drop_format and
 * short_pcboard steer both later steps, so they must still match the record that was opened.
 */
#include "doorkit/pcboard_sys.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "common/byte_order.h"
#include "doorkit/drop_fields.h"
#include "doorkit/drop_files.h"

namespace doorkit {

namespace fs = field_size;
namespace lay = pcboard_sys::long_layout;
namespace sht = pcboard_sys::short_layout;
using pcboard_sys::kRecordLimit;

namespace {

// Record access by offset: a field past the bytes read is missing.
class PcboardRecord {
 public:
  // Holds a pointer, not a copy, so the bytes must outlive the reader. Bytes past kRecordLimit
  // count as missing.
  PcboardRecord(const uint8_t* bytes, size_t size)
      : bytes_(bytes), size_(std::min(size, kRecordLimit)) {}

  bool has(size_t offset, size_t length = 1) const { return offset + length <= size_; }
  // A missing byte reads as 0, so a test against a character such as ':' or '7' just fails; where
  // 0 is itself a valid value, ask has() first.
  uint8_t byte(size_t offset) const { return has(offset) ? bytes_[offset] : 0; }

  // n bytes up to the first space (or NUL).
  std::string field(size_t offset, size_t n) const {
    std::string out;
    for (size_t i = offset; i < offset + n && has(i); ++i) {
      char c = static_cast<char>(bytes_[i]);
      if (c == ' ' || c == 0) break;
      out += c;
    }
    return out;
  }
  // At most three space-separated words of the 25-byte name, joined by single spaces.
  std::string full_name(size_t offset) const {
    // The copy stops at a NUL but not at a space, since here the spaces separate the words.
    std::string name;
    for (size_t i = offset; i < offset + fs::kCallerName && has(i) && bytes_[i] != 0; ++i) {
      name += static_cast<char>(bytes_[i]);
    }
    std::string out;
    int words = 0;
    size_t at = 0;
    while (words < 3 && (at = name.find_first_not_of(' ', at)) != std::string::npos) {
      // find gives npos after the last word; the minimum turns that into the end of the name.
      size_t end = std::min(name.find(' ', at), name.size());
      if (words++ > 0) out += ' ';
      out += name.substr(at, end - at);
      at = end;
    }
    return out;
  }
  // '-' is 0x2D, low bit set, and ' ' is 0x20, low bit clear, so the first character settles the
  // flag. A little-endian flag word works too, as its low byte comes first.
  void flag(size_t offset, bool* out) const {
    if (has(offset)) *out = (bytes_[offset] & 1) != 0;
  }
  void chr(size_t offset, char* out) const {
    if (has(offset)) *out = static_cast<char>(bytes_[offset]);
  }
  void i16(size_t offset, int16_t* out) const {
    if (has(offset, 2)) *out = tamb::get_i16(bytes_ + offset);
  }
  // Seconds as an MBF single, truncated, in minutes.
  void mbf_minutes(size_t offset, int16_t* out) const {
    if (!has(offset, 4)) return;
    // The conversion truncates toward zero, as trunc() would: no call into libm,
    // which a clang or -Os build would otherwise load for this alone.
    const double seconds = std::clamp(mbf_single(bytes_ + offset), -2147483648.0, 2147483647.0);
    *out = clamp_to<int16_t>(static_cast<long long>(seconds) / 60);
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
};

void read_pcboard_long(const PcboardRecord& r, DoorSession& s) {
  r.flag(lay::kErrorCorrecting, &s.error_correcting);
  if (r.has(lay::kGraphics)) {
    // '7' must be tested before the low bit: it is 0x37, an odd number, and would otherwise read
    // as colour. 'Y' is 0x59, odd, and 'N' is 0x4E, even.
    if (r.byte(lay::kGraphics) == '7') {
      s.seven_bit = true;
    } else {
      s.ansi_colour = (r.byte(lay::kGraphics) & 1) != 0;
      s.ansi_codes = s.ansi_codes || s.ansi_colour;
    }
  }
  r.chr(lay::kNodeChat, &s.node_chat_char);
  s.dte_text = r.field(lay::kDteText, fs::kDteText);
  s.baud_text = r.field(lay::kBaudText, fs::kBaudText);
  r.i16(lay::kUserRecord, &s.user_record_number);
  s.caller_password = r.field(lay::kPassword, fs::kPassword);
  r.i16(lay::kLogonMinute, &s.logon_minute);
  if (r.has(lay::kUsedToday, 2)) {
    int16_t stored = 0;  // negative; negating -32768 would not fit
    r.i16(lay::kUsedToday, &stored);
    // A stored -30 becomes 30 minutes; -32768 becomes 32768 in the wider type and is clamped to
    // 32767.
    s.time_used_today = clamp_to<int16_t>(-static_cast<long long>(stored));
  }
  s.logon_time_text = r.field(lay::kLogonTime, fs::kTimeText);
  r.i16(lay::kTimeAllowed, &s.time_allowed);
  r.i16(lay::kDownloadK, &s.download_k_limit);
  if (r.has(lay::kConference)) s.conference = r.byte(lay::kConference);
  r.i16(lay::kConferenceAddTime, &s.conference_add_time);
  r.i16(lay::kCredits, &s.time_credits);
  s.caller_name = r.full_name(lay::kFullName);
  r.i16(lay::kTimeLeft, &s.time_left);
  if (r.has(lay::kNode)) {
    // The whole number is kept for node_file_text, and node_text gets its first characters: node
    // 200 gives "200" and "20".
    s.node_file_text = std::to_string(r.byte(lay::kNode));
    s.node_text = s.node_file_text.substr(0, fs::kNodeText);
  }
  s.event_time_text = r.field(lay::kEventTime, fs::kTimeText);
  r.flag(lay::kEventActive, &s.event_active);
  r.flag(lay::kEventSlide, &s.event_slide);
  // Any other character, or a record that ends earlier, leaves the port number and its text as
  // they were.
  if (r.byte(lay::kComPort) >= '0' && r.byte(lay::kComPort) <= '8') {
    s.com_port = static_cast<int16_t>(r.byte(lay::kComPort) - '0');
    s.port_text = std::to_string(s.com_port);
  }
  // This bit can add ANSI codes for a caller without colour, but a clear bit takes nothing away.
  if (r.byte(lay::kAnsiCodes) & 1) s.ansi_codes = true;
}

DoorError read_pcboard_short(const PcboardRecord& r, DoorSession& s) {
  s.short_pcboard = true;
  s.node_text.assign(1, ' ');
  s.node_file_text = s.node_text;
  const std::string rate = r.field(sht::kRate, 4);
  // A rate that starts with 'L' means a local session on port 0; anything else, an empty rate
  // included, means port 1.
  if (!rate.empty() && rate[0] == 'L') {
    s.baud_text = "Local";
    s.com_port = 0;
  } else {
    s.baud_text = rate;
    s.com_port = 1;
  }
  s.caller_name = r.full_name(sht::kFullName);
  s.first_name = r.field(sht::kFirstName, fs::kFirstName);
  // The fields set before this return stay set in the session, so a caller that gets kDropNotRead
  // must not rely on them.
  if (s.first_name.empty()) return kDropNotRead;
  if (r.has(sht::kGraphics)) {
    const size_t after = sht::kGraphics + 1;
    // '7' counts as seven-bit only with a NUL after it. Followed by a space it falls to the branch
    // below, where its odd code turns colour on.
    if (r.byte(sht::kGraphics) == '7' && r.has(after) && r.byte(after) == 0) {
      s.seven_bit = true;
    } else {
      s.ansi_colour = (r.byte(sht::kGraphics) & 1) != 0;
      s.ansi_codes = s.ansi_codes || s.ansi_colour;
    }
  }
  s.caller_password = r.field(sht::kPassword, fs::kPassword);
  r.i16(sht::kUserRecord, &s.user_record_number);
  r.mbf_minutes(sht::kLogonSeconds, &s.logon_minute);
  r.mbf_minutes(sht::kAllowedSeconds, &s.time_allowed);
  s.logon_time_text = r.field(sht::kLogonTime, fs::kTimeText);
  r.i16(sht::kConference, &s.conference);
  r.i16(sht::kConferenceAddTime, &s.conference_add_time);
  r.i16(sht::kCredits, &s.time_credits);
  r.flag(sht::kErrorCorrecting, &s.error_correcting);
  r.chr(sht::kNodeChat, &s.node_chat_char);
  return kDoorOk;
}

// Write lock on the whole file, the Linux form of opening it deny-all.
bool lock_whole_file(tamb::Files& files, int fd) {
  return files.lock(fd, F_WRLCK, 0, 0, false) == 0;
}

}  // namespace

DoorError read_pcboard(const uint8_t* record, size_t size, DoorSession& s) {
  namespace p = pcboard_sys;
  const PcboardRecord r(record, size);
  r.flag(p::kScreenOn, &s.screen_starts_on);
  r.flag(p::kPrinterOn, &s.printer_on);
  r.flag(p::kPageBell, &s.page_bell);
  r.flag(p::kCallerAlarm, &s.caller_alarm);
  r.chr(p::kSysopNext, &s.sysop_next_char);
  // Starting from true makes a record that ends before these bytes count as blank as well. A NUL
  // is not a blank.
  bool blank = true;
  for (size_t i = p::kCallerCheck; i < p::kCallerCheck + p::kCallerCheckSize && r.has(i); ++i) {
    blank = blank && r.byte(i) == ' ';
  }
  if (blank) return kDropNotRead;

  // A record of 114 bytes or fewer has no mark to read, so byte() gives 0 and the short layout is
  // taken.
  if (r.byte(lay::kLayoutMark) != ':') return read_pcboard_short(r, s);
  if (r.byte(lay::kFirstName) == ' ') return kDropNotRead;
  s.first_name = r.field(lay::kFirstName, fs::kFirstName);
  read_pcboard_long(r, s);
  return kDoorOk;
}

// The last byte is the exponent, the top bit of the third is the sign, and the 24-bit mantissa has
// its leading 1 implied. For 00 00 70 86 the mantissa is 0xF00000 = 15728640 and the power is 134
// - 128 - 24 = -18, which gives 15728640 / 262144 = 60.
double mbf_single(const uint8_t* bytes) {
  const int exponent = bytes[3];
  // A zero exponent means zero whatever the mantissa holds.
  if (exponent == 0) return 0.0;
  const uint32_t mantissa = (static_cast<uint32_t>((bytes[2] & 0x7F) | 0x80) << 16) |
                            (static_cast<uint32_t>(bytes[1]) << 8) | bytes[0];
  // 0.1mmm... (24 bits) times 2^(exponent - 128). The power of two is built
  // bit by bit (exact for every exponent a byte holds), so the program needs no
  // libm for this one multiplication.
  const int power = exponent - 128 - 24;
  // The power runs from -151 to 103, so the biased exponent lies between 872 and 1126, inside the
  // range of normal doubles; with the fraction bits zero the result is an exact power of two.
  const double scale = std::bit_cast<double>(static_cast<uint64_t>(power + 1023) << 52);
  const double magnitude = static_cast<double>(mantissa) * scale;
  return (bytes[2] & 0x80) ? -magnitude : magnitude;
}

PcboardFile::~PcboardFile() {
  // Never written back (the session ended before): nothing a close could lose.
  if (fd >= 0) static_cast<void>(files->close(fd));
}

// The lock comes before the read, so the bytes kept are those no other lock holder is changing.
// The descriptor goes into file only after the record has parsed; until then each failure closes
// it here and leaves file.fd alone.
DoorError open_pcboard_sys(const std::string& path, DoorSession& s, PcboardFile& file,
                           tamb::Files& files) {
  DoorError error = kDoorOk;
  int fd = open_drop_file(files, path, true, s, error);
  if (fd < 0) return error;
  // Nothing was written yet: a failed close of the file given up loses nothing.
  const auto give_up = [&files, fd] { static_cast<void>(files.close(fd)); };
  // Held by another door: as on DOS, where the deny-all open fails.
  if (!lock_whole_file(files, fd)) {
    give_up();
    return kDropNotOpened;
  }
  std::string data;
  if (!read_drop_data(files, fd, kRecordLimit, &data) || files.seek(fd, 0, SEEK_SET) != 0) {
    give_up();
    return kDropNotRead;
  }
  // Clears what an earlier, longer record may have left behind the new bytes. The copy below
  // relies on the limit given to read_drop_data to stay inside the array.
  file.record.fill(0);
  std::copy(data.begin(), data.end(), file.record.begin());
  file.size = data.size();
  const DoorError rc = read_pcboard(file.record.data(), file.size, s);
  if (rc != kDoorOk) {
    give_up();
    file.size = 0;
    return rc;
  }
  // A descriptor from an earlier open is closed through the Files it came from, before both are
  // replaced.
  if (file.fd >= 0) static_cast<void>(file.files->close(file.fd));
  file.fd = fd;
  file.path = path;
  file.files = &files;
  return kDoorOk;
}

// The short layout must be skipped: its bytes 109-110 hold the conference's added time. In the
// long layout the offset is certain to be within the bytes written back, since the mark at 114 was
// read.
void keep_pcboard_time_left(PcboardFile& file, const DoorSession& s, int16_t minutes_left) {
  if (s.drop_format != DropFormat::kPcboard || s.short_pcboard) return;
  tamb::put_i16(file.record.data() + lay::kTimeLeft, minutes_left);
}

tamb::FileStatus write_back_pcboard_sys(PcboardFile& file, DoorSession& s) {
  if (s.drop_format != DropFormat::kPcboard || file.fd < 0) return tamb::FileStatus();
  // With 3 saved and 4 earned the record gets 7; clearing time_credits keeps the same minutes from
  // being added twice.
  s.saved_credits = static_cast<int16_t>(s.saved_credits + s.time_credits);
  s.time_credits = 0;
  const size_t at = s.short_pcboard ? sht::kCredits : lay::kCredits;
  static_assert(lay::kCredits + 2 <= kRecordLimit && sht::kCredits + 2 <= kRecordLimit);
  tamb::put_i16(file.record.data() + at, s.saved_credits);

  // The same bytes as were read, over them: a short write is continued.
  tamb::FileStatus status;
  const uint8_t* p = file.record.data();
  size_t left = file.size;
  off_t offset = 0;
  while (left > 0 && status.ok()) {
    const ssize_t n = file.files->pwrite(file.fd, p, left, offset);
    // An interrupted write stored nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = tamb::FileStatus::from_errno(tamb::FileOp::kWrite, file.path);
    } else if (n == 0) {
      // A write of 0 bytes sets no errno and would keep the loop going forever, so it is turned
      // into an I/O error.
      status = tamb::FileStatus::error(tamb::FileOp::kWrite, file.path, EIO);
    } else {
      p += n;
      offset += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The close runs after a failed write too, but its own failure is reported only if the write
  // succeeded, so the first error is the one told.
  if (file.files->close(file.fd) != 0 && status.ok()) {
    status = tamb::FileStatus::from_errno(tamb::FileOp::kClose, file.path);
  }
  // Cleared even when the close failed, because the destructor would otherwise close the same
  // number again.
  file.fd = -1;
  return status;
}

}  // namespace doorkit
