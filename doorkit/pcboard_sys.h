// PCBOARD.SYS, the BBS's binary drop file, declared once: the offsets of both
// layouts, the reader that fills DoorSession, the descriptor kept open and
// locked from door_open to door_close, and the write-back of the record (the
// credits and the minutes left) at the end.
//
// Offsets count from 0; 16-bit numbers are little-endian; a flag pair is "-1"
// or " 0", whose first character's low bit is the flag; a text field is its
// bytes up to the first space. The long layout has ':' at byte 114 (its event
// time "HH:MM"); any other record is read in the short layout. A field that
// lies past the bytes read is missing: numbers and flags stay as they were,
// texts take what is there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/file_status.h"
#include "common/files.h"
#include "doorkit/open_result.h"
#include "doorkit/session.h"

namespace doorkit {
namespace pcboard_sys {

constexpr size_t kFlagPair = 2;
constexpr size_t kInt16 = 2;
constexpr size_t kMbfSingle = 4;

// Bytes read, kept and written back: the longest record the kit knows.
constexpr size_t kRecordLimit = 160;

// Both layouts start with four flag pairs and the sysop's next character.
constexpr size_t kScreenOn = 0;
constexpr size_t kPrinterOn = kScreenOn + kFlagPair;
constexpr size_t kPageBell = kPrinterOn + kFlagPair;
constexpr size_t kCallerAlarm = kPageBell + kFlagPair;
constexpr size_t kSysopNext = kCallerAlarm + kFlagPair;
static_assert(kSysopNext == 8);
// Bytes 9-28 all blank (those the file has): no caller, whatever the layout.
constexpr size_t kCallerCheck = kSysopNext + 1;
constexpr size_t kCallerCheckSize = 20;
static_assert(kCallerCheck == 9 && kCallerCheck + kCallerCheckSize - 1 == 28);

namespace long_layout {
constexpr size_t kErrorCorrecting = kSysopNext + 1;         // flag pair
constexpr size_t kGraphics = kErrorCorrecting + kFlagPair;  // 'Y', 'N' or '7'
constexpr size_t kNodeChat = kGraphics + 1;
constexpr size_t kDteText = kNodeChat + 1;  // 5 bytes
constexpr size_t kBaudText = kDteText + 5;  // 5 bytes
constexpr size_t kUserRecord = kBaudText + 5;
constexpr size_t kFirstName = kUserRecord + kInt16;  // 15 bytes
constexpr size_t kPassword = kFirstName + 15;        // 12 bytes
constexpr size_t kLogonMinute = kPassword + 12;
constexpr size_t kUsedToday = kLogonMinute + kInt16;  // stored negative
constexpr size_t kLogonTime = kUsedToday + kInt16;    // 5 bytes
constexpr size_t kTimeAllowed = kLogonTime + 5;
constexpr size_t kDownloadK = kTimeAllowed + kInt16;
constexpr size_t kConference = kDownloadK + kInt16;  // 8-bit
constexpr size_t kConferenceSets = kConference + 1;  // 2 x 5 bytes, kept
constexpr size_t kConferenceAddTime = kConferenceSets + 2 * 5;
constexpr size_t kCredits = kConferenceAddTime + kInt16;  // written back
constexpr size_t kLanguage = kCredits + kInt16;           // 4 bytes, kept
constexpr size_t kFullName = kLanguage + 4;               // 25 bytes
constexpr size_t kTimeLeft = kFullName + 25;              // kept up to date
constexpr size_t kNode = kTimeLeft + kInt16;              // 8-bit
constexpr size_t kEventTime = kNode + 1;                  // "HH:MM"
constexpr size_t kLayoutMark = kEventTime + 2;            // its ':'
constexpr size_t kEventActive = kEventTime + 5;           // 16-bit flag word
constexpr size_t kEventSlide = kEventActive + kInt16;     // 16-bit flag word
constexpr size_t kMessageNumber = kEventSlide + kInt16;   // 4 bytes, kept
constexpr size_t kComPort = kMessageNumber + 4;           // digit '0'-'8'
constexpr size_t kAnsiCodes = kComPort + 3;               // low bit; 126-127 unread

static_assert(kErrorCorrecting == 9 && kGraphics == 11 && kNodeChat == 12);
static_assert(kDteText == 13 && kBaudText == 18 && kUserRecord == 23);
static_assert(kFirstName == 25 && kPassword == 40 && kLogonMinute == 52);
static_assert(kUsedToday == 54 && kLogonTime == 56 && kTimeAllowed == 61);
static_assert(kDownloadK == 63 && kConference == 65 && kConferenceSets == 66);
static_assert(kConferenceAddTime == 76 && kCredits == 78 && kLanguage == 80);
static_assert(kFullName == 84 && kTimeLeft == 109 && kNode == 111);
static_assert(kEventTime == 112 && kLayoutMark == 114 && kEventActive == 117);
static_assert(kEventSlide == 119 && kMessageNumber == 121 && kComPort == 125);
static_assert(kAnsiCodes == 128 && kAnsiCodes < kRecordLimit);
}  // namespace long_layout

namespace short_layout {
constexpr size_t kRate = kCallerCheck + 1;         // 4 bytes; 'L' local
constexpr size_t kFullName = kRate + 4;            // 25 bytes
constexpr size_t kFirstName = kFullName + 25 + 2;  // 15 bytes; 39-40 unread
constexpr size_t kGraphics = kFirstName + 15;      // '7' then NUL: 7-bit
constexpr size_t kPassword = kGraphics + 2;        // 12 bytes
constexpr size_t kUserRecord = kPassword + 12;
constexpr size_t kLogonSeconds = kUserRecord + kInt16;            // MBF single
constexpr size_t kAllowedSeconds = kLogonSeconds + kMbfSingle;    // MBF single
constexpr size_t kLogonTime = kAllowedSeconds + kMbfSingle + 4;   // 5 bytes; 80-83 unread
constexpr size_t kConference = kLogonTime + 5;                    // 16-bit
constexpr size_t kConferenceAddTime = kConference + kInt16 + 18;  // 91-108 unread
constexpr size_t kCredits = kConferenceAddTime + kInt16 + 8;      // written back; 111-118 unread
constexpr size_t kLanguage = kCredits + kInt16;                   // 4 bytes
constexpr size_t kErrorCorrecting = kLanguage + 4;                // flag pair
constexpr size_t kNodeChat = kErrorCorrecting + kFlagPair;
constexpr size_t kRecordSize = kNodeChat + 1;

static_assert(kRate == 10 && kFullName == 14 && kFirstName == 41 && kGraphics == 56);
static_assert(kPassword == 58 && kUserRecord == 70 && kLogonSeconds == 72);
static_assert(kAllowedSeconds == 76 && kLogonTime == 84 && kConference == 89);
static_assert(kConferenceAddTime == 109 && kCredits == 119 && kLanguage == 121);
static_assert(kErrorCorrecting == 125 && kNodeChat == 127 && kRecordSize == 128);
}  // namespace short_layout

static_assert(long_layout::kLayoutMark < short_layout::kRecordSize);

}  // namespace pcboard_sys

// Fills `s` from the record's bytes (at most kRecordLimit are used); kDoorOk, or
// kDropNotRead for a record that names no caller.
DoorError read_pcboard(const uint8_t* record, size_t size, DoorSession& s);

// Decodes a 4-byte Microsoft Binary Format single.
double mbf_single(const uint8_t* bytes);

// PCBOARD.SYS as the session keeps it, open and locked from door_open to the
// write-back: the bytes read, where they came from and the Files they were
// read through, which the write-back goes through too. Closed when destroyed.
struct PcboardFile {
  PcboardFile() = default;
  PcboardFile(const PcboardFile&) = delete;
  PcboardFile& operator=(const PcboardFile&) = delete;
  ~PcboardFile();

  std::array<uint8_t, pcboard_sys::kRecordLimit> record{};
  size_t size = 0;
  int fd = -1;
  std::string path;  // as opened, for the write-back's messages
  tamb::Files* files = &tamb::posix_files();
};

// Opens PCBOARD.SYS for update with a write lock on the whole file (the Linux
// form of DOS's deny-all open), reads the record into file.record and fills `s`
// from it. On kDoorOk the file stays open in `file` for write_back_pcboard_sys;
// on any other DoorError code it is closed. Every call goes through `files`.
DoorError open_pcboard_sys(const std::string& path, DoorSession& s, PcboardFile& file,
                           tamb::Files& files = tamb::posix_files());

// Keeps the minutes left in the long layout's record, for the write-back.
void keep_pcboard_time_left(PcboardFile& file, const DoorSession& s, int16_t minutes_left);

// At the session's end: adds the credit minutes to those saved at the start,
// stores them in the kept record, writes the record back over the bytes that
// were read and closes the file. Does nothing unless PCBOARD.SYS is open. The
// file is closed whatever the write gives; the status names the failed write or
// close.
tamb::FileStatus write_back_pcboard_sys(PcboardFile& file, DoorSession& s);

// What a failed write-back means, after the failure in the sysop's report.
inline constexpr char kPcboardNotWrittenBack[] =
    "the credits and minutes left are not handed back to the BBS";

}  // namespace doorkit
