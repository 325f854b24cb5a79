// The drop-file tests' vocabulary: a whole file of each format that a test
// changes line by line or byte by byte, and a fixture that writes it into a
// temporary directory and reads it back through read_drop_file.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/drop_files.h"
#include "doorkit/pcboard_sys.h"
#include "testing/temp_dir.h"

namespace testing_support {

// The last line gets its CR LF too: {"A", "B"} gives "A\r\nB\r\n", and no lines give an empty
// string.
inline std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// The count takes in ".", ".." and the descriptor opendir itself holds. It serves for comparing a
// count before with one after, as this surplus of three is the same in both.
inline int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Checks upper bounds, so empty fields pass. EXPECT_LE lets the test go on after a failure, and
// one run shows each field listed here that is too long.
inline void expect_fields_within_size(const doorkit::DoorSession& s) {
  namespace fs = doorkit::field_size;
  EXPECT_LE(s.caller_name.size(), fs::kCallerName);
  EXPECT_LE(s.first_name.size(), fs::kFirstName);
  EXPECT_LE(s.caller_password.size(), fs::kPassword);
  EXPECT_LE(s.sysop_name.size(), fs::kSysopName);
  EXPECT_LE(s.bbs_name.size(), fs::kBbsName);
  EXPECT_LE(s.node_text.size(), fs::kNodeText);
  EXPECT_LE(s.port_text.size(), fs::kPortText);
  EXPECT_LE(s.baud_text.size(), fs::kBaudText);
  EXPECT_LE(s.dte_text.size(), fs::kDteText);
  EXPECT_LE(s.security_text.size(), fs::kSecurityText);
  EXPECT_LE(s.event_time_text.size(), fs::kTimeText);
  EXPECT_LE(s.logon_time_text.size(), fs::kTimeText);
  EXPECT_LE(s.start_time_text.size(), fs::kClockText);
  EXPECT_LE(s.protocol_text.size(), fs::kProtocolText);
  EXPECT_LE(s.caller_record.name.size(), fs::kCallerName);
  EXPECT_LE(s.caller_record.city.size(), fs::kCity);
  EXPECT_LE(s.caller_record.password.size(), fs::kPassword);
  EXPECT_LE(s.caller_record.home_phone.size(), fs::kPhone);
  EXPECT_LE(s.caller_record.data_phone.size(), fs::kPhone);
  EXPECT_LE(s.caller_record.last_call_date.size(), fs::kYymmdd);
  EXPECT_LE(s.caller_record.expiry_date.size(), fs::kYymmdd);
  EXPECT_LE(s.caller_record.last_call_time.size(), fs::kTimeText);
  EXPECT_LE(s.caller_record.comment.size(), fs::kComment);
}

// A DOOR.SYS of all 52 lines; tests change single lines (numbered from 1).
struct DoorSys {
  // clang-format off
  std::vector<std::string> lines = {
      "COM2:", "14400", "8", "3", "38400", "Y", "N", "Y", "N", "JOHN SMITH",          // 1-10
      "SPRINGFIELD, IL", "217-555-1212", "217-555-1313", "SECRET", "100", "42",       // 11-16
      "01-15-24", "3600", "60", "GR", "24", "Y", "1,2,3", "2", "12-31-25", "17",     // 17-26
      "Z", "0", "0", "0", "9999", "01-01-70", "C:\\BBS\\", "C:\\BBS\\FILES\\",        // 27-34
      "SYSOP NAME", "JOHNNY", "14:00", "Y", "Y", "Y", "7", "5", "01-14-24", "10:00",  // 35-44
      "09:00", "3", "0", "10", "20", "A comment", "4", "6",                          // 45-52
  };
  // clang-format on
  DoorSys& set(size_t n, std::string text) {
    // Counting from 1, set(11, ...) changes lines[10], the town. at() throws std::out_of_range for
    // a line that is not there, such as 11 after keep(10), or 0, where n - 1 wraps round to a huge
    // index.
    lines.at(n - 1) = std::move(text);
    return *this;
  }
  DoorSys& keep(size_t count) {
    // A count above the present number of lines adds empty ones instead of cutting.
    lines.resize(count);
    return *this;
  }
  std::string bytes() const { return crlf(lines); }
};

// clang-format off
inline const std::vector<std::string> kCallinfoLines = {
    "JANE DOE", "3", "BOSTON", "50", "45", "COLOR", "PASSWORD", "12", "7", "08:15",  // 1-10
    "x", "1 2 3", "x", "x", "x", "500", "617-555-0000", "x", "E", "ZMODEM",         // 11-20
    "x", "9", "23", "x", "x", "x", "8", "x", "R", "COM2",                           // 21-30
    "x", "57600", "x", "Y", "x", "x", "4", "x",                                     // 31-38
};
// clang-format on

inline const std::vector<std::string> kDorinfoLines = {
    "THE BBS", "SYSOP", "PERSON", "COM1", "2400 BAUD,N,8,1", "0", "JOHN", "SMITH",
    "CITY",    "2",     "30",     "55",
};

inline const std::vector<std::string> kDoor32Lines = {
    "2", "7", "38400", "Mystic BBS 1.12", "33", "John Q Public", "JQP", "20", "50", "1", "5",
};

// A 160-byte PCBOARD.SYS record, blank but for the fields a test puts in.
struct Pcboard {
  // Spaces fill the record, so a text shorter than its field is already padded. The setters below
  // write in place and the vector does not grow, so offset plus length must stay inside it.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(doorkit::pcboard_sys::kRecordLimit, ' ');
  Pcboard& text(size_t at, std::string_view t) {
    std::copy(t.begin(), t.end(), bytes.begin() + at);
    return *this;
  }
  Pcboard& i16(size_t at, int v) {
    // Low byte first: 1024 is stored as 00 04, and -30, which is 0xFFE2 in 16 bits, as E2 FF.
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  // Copies bytes as they are, for single-byte numbers and four-byte reals; i16() would also
  // overwrite the byte after a one-byte field.
  Pcboard& raw(size_t at, std::initializer_list<uint8_t> b) {
    std::copy(b.begin(), b.end(), bytes.begin() + at);
    return *this;
  }
  std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};

// Stays at the full kRecordLimit bytes. A test can take the returned record and overwrite single
// fields with further calls.
inline Pcboard long_pcboard() {
  Pcboard p;
  p.text(doorkit::pcboard_sys::kScreenOn, "-1 0-1 0N")
      .text(doorkit::pcboard_sys::long_layout::kErrorCorrecting, "-1Y")
      .text(doorkit::pcboard_sys::long_layout::kNodeChat, "U")
      .text(doorkit::pcboard_sys::long_layout::kDteText, "38400")
      .text(doorkit::pcboard_sys::long_layout::kBaudText, "14400");
  // Minute 600 is 10 * 60, the same moment as the "10:00" in kLogonTime below; keep the two in
  // step.
  p.i16(doorkit::pcboard_sys::long_layout::kUserRecord, 17)
      .text(doorkit::pcboard_sys::long_layout::kFirstName, "JOHN")
      .text(doorkit::pcboard_sys::long_layout::kPassword, "SECRET")
      .i16(doorkit::pcboard_sys::long_layout::kLogonMinute, 600)
      .i16(doorkit::pcboard_sys::long_layout::kUsedToday, -30);
  p.text(doorkit::pcboard_sys::long_layout::kLogonTime, "10:00")
      .i16(doorkit::pcboard_sys::long_layout::kTimeAllowed, 90)
      .i16(doorkit::pcboard_sys::long_layout::kDownloadK, 1024)
      .raw(doorkit::pcboard_sys::long_layout::kConference, {3})
      .i16(doorkit::pcboard_sys::long_layout::kConferenceAddTime, 10)
      .i16(doorkit::pcboard_sys::long_layout::kCredits, 5);
  p.text(doorkit::pcboard_sys::long_layout::kLanguage, "ENG ")
      .text(doorkit::pcboard_sys::long_layout::kFullName, "JOHN  Q   SMITH JR")
      .i16(doorkit::pcboard_sys::long_layout::kTimeLeft, 45)
      .raw(doorkit::pcboard_sys::long_layout::kNode, {7});
  p.text(doorkit::pcboard_sys::long_layout::kEventTime, "14:00")
      .i16(doorkit::pcboard_sys::long_layout::kEventActive, 1)
      .i16(doorkit::pcboard_sys::long_layout::kEventSlide, 0)
      .text(doorkit::pcboard_sys::long_layout::kComPort, "2")
      .raw(doorkit::pcboard_sys::long_layout::kAnsiCodes, {0});
  return p;
}

inline Pcboard short_pcboard() {
  Pcboard p;
  p.text(doorkit::pcboard_sys::kScreenOn, "-1 0-1 0N")
      .text(doorkit::pcboard_sys::short_layout::kRate, "2400")
      .text(doorkit::pcboard_sys::short_layout::kFullName, "JANE DOE")
      .text(doorkit::pcboard_sys::short_layout::kFirstName, "JANE");
  // raw() puts a zero byte after the letter; text() with "Y" would leave the blank there.
  p.raw(doorkit::pcboard_sys::short_layout::kGraphics, {'Y', 0})
      .text(doorkit::pcboard_sys::short_layout::kPassword, "PASS")
      .i16(doorkit::pcboard_sys::short_layout::kUserRecord, 17);
  // Four-byte Microsoft Binary Format, low byte first. The last byte is the exponent plus 128:
  // 0x90 - 0x80 = 16. The other three, with the implied top bit set, make 0x8CA000; divided by
  // 2^24 and multiplied by 2^16 that is 0x8CA0 = 36000, ten hours after midnight, as in the
  // "10:00" below.
  p.raw(doorkit::pcboard_sys::short_layout::kLogonSeconds,
        {0x00, 0xA0, 0x0C, 0x90});  // 36000.0 seconds
  // By the same rule the exponent is 0x8C - 0x80 = 12 and the mantissa 0xA8C000, which gives 0xA8C
  // = 2700, or 45 minutes.
  p.raw(doorkit::pcboard_sys::short_layout::kAllowedSeconds,
        {0x00, 0xC0, 0x28, 0x8C});  // 2700.0 seconds
  p.text(doorkit::pcboard_sys::short_layout::kLogonTime, "10:00")
      .i16(doorkit::pcboard_sys::short_layout::kConference, 2)
      .i16(doorkit::pcboard_sys::short_layout::kConferenceAddTime, 10)
      .i16(doorkit::pcboard_sys::short_layout::kCredits, 5)
      .text(doorkit::pcboard_sys::short_layout::kLanguage, "ENG ")
      .text(doorkit::pcboard_sys::short_layout::kErrorCorrecting, "1");
  p.text(doorkit::pcboard_sys::short_layout::kNodeChat, "U");
  // The record is filled at its first size and brought to the short size last, so a field added to
  // this function goes above this line.
  p.bytes.resize(doorkit::pcboard_sys::short_layout::kRecordSize);
  return p;
}

class DropFileTest : public ::testing::Test {
 protected:
  // Writes the bytes, then parses them into s and pcboard, and hands back the reader's result for
  // the test to check. Neither object is reset here between two calls in one test.
  int Open(const std::string& name, const std::string& bytes,
           const std::string& clock = "12:34:56") {
    path_ = dir_.file(name);
    write_file(path_, bytes);
    return doorkit::read_drop_file(path_, clock, s, 0, &pcboard);
  }

  // Members are destroyed in reverse order, so pcboard goes before the directory object that its
  // file was written under.
  TempDir dir_;
  std::string path_;
  doorkit::DoorSession s;
  doorkit::PcboardFile pcboard;  // closed when the test ends
};

}  // namespace testing_support
