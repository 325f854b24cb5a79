/*
 * Tests both directions of the drop file: the session filled from a record, and the record written
 * back from the session. The write-back tests open small records through open_pcboard_sys, set
 * credits or minutes in the session and compare the bytes on disk; one of them sweeps through
 * failing calls with a faulty Files. The reading tests go through DropFileTest, whose Open writes
 * a full record and leaves the results in s and pcboard. A successful open leaves the file open
 * and locked, so tests that loop over several records close it after each and start with a new
 * session.
 */
#include "doorkit/pcboard_sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "doorkit/drop_files.h"
#include "testing/drop_file_fixture.h"
#include "testing/faulty_files.h"
#include "testing/pcboard_record.h"
#include "testing/temp_dir.h"

namespace doorkit {
namespace {

namespace pcb = pcboard_sys;
namespace lay = pcboard_sys::long_layout;
namespace sht = pcboard_sys::short_layout;
using testing_support::DropFileTest;
using testing_support::long_pcboard;
using testing_support::open_fd_count;
using testing_support::Pcboard;
using testing_support::PcboardRecord;
using testing_support::read_file;
using testing_support::short_pcboard;
using testing_support::TempDir;
using testing_support::write_file;

// Each char goes through uint8_t first, because a signed char of 0x80 or more would spread its
// sign over the other byte. The outer cast brings the sign of the whole number back: FF FF gives
// -1.
int I16At(const std::string& bytes, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                              (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

// The ':' of "00:00" lands on byte 114 and makes this a long record; the first name at byte 25
// keeps bytes 9-28 from being all blank.
PcboardRecord LongCaller() {
  PcboardRecord record;
  record.put(lay::kFirstName, "JOHN").put(lay::kFullName, "JOHN SMITH");
  record.put(lay::kEventTime, "00:00").put_i16(lay::kCredits, 3);
  return record;
}

// No ':' is put at byte 114, so the reader takes the short layout. The rate starts with 'L', which
// makes the session local, and the full name at byte 14 passes the check for a caller.
PcboardRecord ShortCaller() {
  PcboardRecord record;
  record.put(sht::kRate, "LOCA").put(sht::kFullName, "JANE DOE").put(sht::kFirstName, "JANE");
  record.put_i16(sht::kCredits, 3);
  return record;
}

// ---- write-back ---------------------------------------------------------------

class PcboardSysTest : public ::testing::Test {
 protected:
  // The reader itself does not set drop_format, so it is set here; without it the write-back would
  // return at once and leave the file open.
  void Open(const std::string& bytes) {
    path_ = dir_.file("PCBOARD.SYS");
    write_file(path_, bytes);
    s_.drop_format = DropFormat::kPcboard;
    ASSERT_EQ(open_pcboard_sys(path_, s_, file_), kDoorOk);
    ASSERT_GE(file_.fd, 0);
  }
  void TearDown() override {
    if (file_.fd >= 0) ::close(file_.fd);
    // Without this the destructor of file_ would close the same number a second time.
    file_.fd = -1;
  }

  TempDir dir_;
  std::string path_;
  DoorSession s_;
  PcboardFile file_;
};

// The credits the door was given back at the start, plus those it earned, go to
// the layout's own offset; every other byte goes back as it was read.
TEST_F(PcboardSysTest, WriteBackStoresTheCreditsAtTheLayoutsOffsetAndNothingElse) {
  struct Case {
    const char* layout;
    PcboardRecord record;
    size_t credits_at;
    bool short_layout;
  } cases[] = {
      {"long", LongCaller(), lay::kCredits, false},
      {"short", ShortCaller(), sht::kCredits, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.layout);
    // The reader sets short_pcboard to true but does not reset it, so each layout needs a new
    // session.
    s_ = DoorSession{};
    Open(c.record.bytes());
    EXPECT_EQ(s_.short_pcboard, c.short_layout);
    // Opening put the record's 3 credits in time_credits. Both numbers are set by hand here, to
    // stand for 3 minutes given at the start and 4 earned since.
    s_.saved_credits = 3;
    s_.time_credits = 4;
    ASSERT_TRUE(write_back_pcboard_sys(file_, s_).ok());
    EXPECT_EQ(file_.fd, -1);
    EXPECT_EQ(s_.saved_credits, 7);
    EXPECT_EQ(s_.time_credits, 0);
    const std::string after = read_file(path_);
    // The file was written from the record's earlier bytes, so changing the record now gives the
    // expected result: the same bytes with 7 in place of 3.
    std::string expected = c.record.put_i16(c.credits_at, 7).bytes();
    EXPECT_EQ(after, expected);
  }
}

TEST_F(PcboardSysTest, TimeLeftIsKeptInTheLongLayoutOnly) {
  Open(LongCaller().bytes());
  keep_pcboard_time_left(file_, s_, 42);
  ASSERT_TRUE(write_back_pcboard_sys(file_, s_).ok());
  // The 42 was put into the copy in memory and reached the disk with the write-back.
  EXPECT_EQ(I16At(read_file(path_), lay::kTimeLeft), 42);

  s_ = DoorSession{};
  const std::string before = ShortCaller().bytes();
  Open(before);
  keep_pcboard_time_left(file_, s_, 42);
  // Moves the record's 3 credits to the saved side, so the write-back stores 3 + 0 and the whole
  // file can be compared with what it was. A 42 written at the long layout's offset would show up
  // as a change.
  s_.saved_credits = s_.time_credits;  // as door_open keeps them
  s_.time_credits = 0;
  ASSERT_TRUE(write_back_pcboard_sys(file_, s_).ok());
  EXPECT_EQ(read_file(path_), before);
}

// A write that fails is told, naming the file; the file is closed all the same.
TEST_F(PcboardSysTest, FailedWriteBackIsReportedAndTheFileClosed) {
  Open(LongCaller().bytes());
  ::close(file_.fd);
  // The locked descriptor is swapped for a read-only one on the same file, so the write is refused
  // while the close still works.
  file_.fd = ::open(path_.c_str(), O_RDONLY);  // pwrite fails: EBADF
  ASSERT_GE(file_.fd, 0);
  // The number is copied because the write-back sets file_.fd to -1, and the check below needs it
  // to see that the descriptor is closed.
  const int fd = file_.fd;
  const tamb::FileStatus status = write_back_pcboard_sys(file_, s_);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.op(), tamb::FileOp::kWrite);
  EXPECT_EQ(status.path(), path_);
  EXPECT_EQ(status.error_number(), EBADF);
  EXPECT_EQ(file_.fd, -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
  // The refused write left the record on disk untouched.
  EXPECT_EQ(read_file(path_), LongCaller().bytes());
}

// The write-back through the faulty Files: each call fails in turn, each write
// comes back short. The file holds the record as it was or the new one, the
// status names the failed call, and the file is closed whatever happened.
TEST(PcboardSysFaults, WriteBackLeavesTheRecordAsItWasOrTheNewOne) {
  for (const bool short_layout : {false, true}) {
    SCOPED_TRACE(short_layout ? "short" : "long");
    DoorSession s;
    // PcboardFile cannot be copied or assigned, so each preparation makes a new one, and the old
    // one closes whatever it still holds.
    std::unique_ptr<PcboardFile> file;
    testing_support::WriteProtocol write_back;
    // Sets up one run: a new file on disk, a new session, and the record opened through the Files
    // given here. The write-back uses the Files kept in PcboardFile, which is how the faults reach
    // its calls.
    write_back.prepare = [&](tamb::Files& files, const std::string& dir) {
      write_file(dir + "/PCBOARD.SYS", (short_layout ? ShortCaller() : LongCaller()).bytes());
      s = DoorSession{};
      s.drop_format = DropFormat::kPcboard;
      file = std::make_unique<PcboardFile>();
      ASSERT_EQ(open_pcboard_sys(dir + "/PCBOARD.SYS", s, *file, files), kDoorOk);
      s.saved_credits = 3;
      s.time_credits = 4;
    };
    write_back.run = [&](tamb::Files&, const std::string&) {
      // Taken before the call, which clears file->fd even when the write or the close fails.
      const int fd = file->fd;
      // Through the Files it was opened by.
      const tamb::FileStatus status = write_back_pcboard_sys(*file, s);
      EXPECT_EQ(file->fd, -1);
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "left open";
      return status;
    };
    // The record was written whole, but its close failed: told all the same.
    write_back.also_left =
        [](const testing_support::DirectoryState& left, const testing_support::DirectoryState&,
           const testing_support::DirectoryState& done, const tamb::FileStatus& status) {
          return left == done && status.op() == tamb::FileOp::kClose;
        };
    // Written back in place and handed to the BBS, which reads it at once.
    write_back.synced = false;
    EXPECT_GE(testing_support::sweep_write_protocol(write_back), 4);
  }
}

// Each early return must leave everything alone. With another drop format the descriptor stays as
// it was; with no open file the 5 credits stay in time_credits and are not moved to the saved
// ones.
TEST_F(PcboardSysTest, OtherDropFilesAndAClosedFileAreNotWritten) {
  DoorSession s;
  PcboardFile pcboard;
  s.drop_format = DropFormat::kDoorSys;
  pcboard.fd = 12345;  // never used: not PCBOARD.SYS
  EXPECT_TRUE(write_back_pcboard_sys(pcboard, s).ok());
  EXPECT_EQ(pcboard.fd, 12345);
  s.drop_format = DropFormat::kPcboard;
  // Also keeps the destructor from closing the made-up number 12345.
  pcboard.fd = -1;
  s.time_credits = 5;
  EXPECT_TRUE(write_back_pcboard_sys(pcboard, s).ok());
  EXPECT_EQ(s.time_credits, 5);
}

// ---- reading ------------------------------------------------------------------

TEST(MbfSingleTest, DecodesKnownValues) {
  // The second row has mantissa bits but a zero exponent, and is still zero. For 00 C0 28 8C the
  // mantissa is 0xA8C000 = 11059200 and the power 140 - 152 = -12, so 11059200 / 4096 = 2700. The
  // row with 01 in the first byte checks the lowest mantissa bit, worth 1/8388608 at this
  // exponent.
  struct Case {
    uint8_t bytes[4];
    double value;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0.0},
      {{0x12, 0x34, 0x56, 0x00}, 0.0},
      {{0x00, 0x00, 0x00, 0x81}, 1.0},
      {{0x00, 0x00, 0x80, 0x81}, -1.0},
      {{0x00, 0x00, 0x00, 0x80}, 0.5},
      {{0x00, 0x00, 0x70, 0x86}, 60.0},
      {{0x00, 0x00, 0x61, 0x8C}, 3600.0},
      {{0x00, 0xC0, 0x28, 0x8C}, 2700.0},
      {{0x00, 0xA0, 0x0C, 0x90}, 36000.0},
      {{0x00, 0x00, 0x20, 0x83}, 5.0},
      {{0x01, 0x00, 0x00, 0x81}, 1.0 + 1.0 / 8388608},
      {{0x00, 0x00, 0x6F, 0x86}, 59.75},
      {{0x00, 0x80, 0xEF, 0x87}, -119.75},
      {{0xC0, 0xDB, 0x0C, 0x90}, 36059.75},
  };
  // Exact comparison is right here: a 24-bit mantissa times a power of two fits a double without
  // rounding.
  for (const auto& c : cases) EXPECT_EQ(mbf_single(c.bytes), c.value) << c.value;
}

// Where a field is converted, the test looks at the result: the used time is stored negative and
// read as 30, and the port digit becomes both the number 2 and the text "2".
TEST_F(DropFileTest, ReadsEveryLongPcboardField) {
  const Pcboard p = long_pcboard();
  ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
  EXPECT_EQ(s.drop_format, DropFormat::kPcboard);
  EXPECT_FALSE(s.short_pcboard);
  EXPECT_TRUE(s.screen_starts_on);
  EXPECT_FALSE(s.printer_on);
  EXPECT_TRUE(s.page_bell);
  EXPECT_FALSE(s.caller_alarm);
  EXPECT_EQ(s.sysop_next_char, 'N');
  EXPECT_TRUE(s.error_correcting);
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
  EXPECT_FALSE(s.seven_bit);
  EXPECT_EQ(s.node_chat_char, 'U');
  EXPECT_EQ(s.dte_text, "38400");
  EXPECT_EQ(s.baud_text, "14400");
  EXPECT_EQ(s.user_record_number, 17);
  EXPECT_EQ(s.first_name, "JOHN");
  EXPECT_EQ(s.caller_password, "SECRET");
  EXPECT_EQ(s.logon_minute, 600);
  EXPECT_EQ(s.time_used_today, 30);
  EXPECT_EQ(s.logon_time_text, "10:00");
  EXPECT_EQ(s.time_allowed, 90);
  EXPECT_EQ(s.download_k_limit, 1024);
  EXPECT_EQ(s.conference, 3);
  EXPECT_EQ(s.conference_add_time, 10);
  EXPECT_EQ(s.time_credits, 5);
  EXPECT_EQ(s.caller_name, "JOHN Q SMITH");
  EXPECT_EQ(s.time_left, 45);
  EXPECT_EQ(s.node_text, "7");
  EXPECT_EQ(s.event_time_text, "14:00");
  EXPECT_TRUE(s.event_active);
  EXPECT_FALSE(s.event_slide);
  EXPECT_EQ(s.com_port, 2);
  EXPECT_EQ(s.port_text, "2");
  EXPECT_FALSE(s.drop_text_read);
  // The record stays open, locked and rewound for the write-back.
  EXPECT_EQ(pcboard.size, 160u);
  EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), pcboard.record.begin()));
  ASSERT_GE(pcboard.fd, 0);
  // A seek of 0 from the current position only reports where the descriptor stands.
  EXPECT_EQ(::lseek(pcboard.fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(fcntl(pcboard.fd, F_GETFL) & O_ACCMODE, O_RDWR);
  // An open file description lock belongs to one opening of the file and not to the process, so a
  // second open in this same process can be refused the lock. The zeroed l_len makes the request
  // reach to the end of the file.
  int other = ::open(path_.c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(other, F_OFD_SETLK, &fl), -1);
  ::close(other);
}

// The graphics character and the low bit of byte 128 act together: 'Y' gives colour and codes, 'N'
// with the bit gives codes alone, and '7' gives seven-bit with codes depending on the bit.
TEST_F(DropFileTest, LongPcboardGraphicsAndScreenCodeByte) {
  struct Case {
    char graphics;
    uint8_t byte128;
    bool colour, codes, seven_bit;
  } cases[] = {
      {'Y', 0, true, true, false},  {'N', 0, false, false, false}, {'7', 0, false, false, true},
      {'N', 1, false, true, false}, {'7', 1, false, true, true},
  };
  for (const auto& c : cases) {
    Pcboard p = long_pcboard();
    p.bytes[lay::kGraphics] = static_cast<uint8_t>(c.graphics);
    p.bytes[lay::kAnsiCodes] = c.byte128;
    // A new session for each row, since seven_bit and ansi_codes, once set, are not cleared by the
    // long layout's reader.
    s = DoorSession{};
    ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
    EXPECT_EQ(s.ansi_colour, c.colour) << c.graphics << int(c.byte128);
    EXPECT_EQ(s.ansi_codes, c.codes) << c.graphics << int(c.byte128);
    EXPECT_EQ(s.seven_bit, c.seven_bit) << c.graphics << int(c.byte128);
    ::close(pcboard.fd);
    // The close above gave up this round's lock; clearing the number keeps a later close from
    // hitting a descriptor that has since been given to something else.
    pcboard.fd = -1;
  }
}

// Runs of spaces count as one break, leading ones are dropped, and the fourth word and later ones
// are cut. The 25-letter name fills its field with no space or NUL after it, so only the field's
// length ends it. An empty full name is accepted, because the first name still identifies the
// caller.
TEST_F(DropFileTest, PcboardFullNameKeepsAtMostThreeWords) {
  struct Case {
    const char* name;
    const char* caller_name;
  } cases[] = {
      {"JOHN  Q   SMITH JR", "JOHN Q SMITH"},
      {"   MADONNA", "MADONNA"},
      {"A B C D E", "A B C"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Pcboard p = long_pcboard();
    // The field is blanked first, so that a name shorter than the fixture's does not keep the tail
    // of the old one.
    p.text(lay::kFullName, std::string(25, ' ')).text(lay::kFullName, c.name);
    s = DoorSession{};
    ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
    EXPECT_EQ(s.caller_name, c.caller_name) << c.name;
    ::close(pcboard.fd);
    pcboard.fd = -1;
  }
}

// Values at or past their limits: -32768 negates to 32768 and is clamped, node 200 loses its last
// digit, port '9' is ignored, and a name with no space in its first 15 bytes is cut there.
TEST_F(DropFileTest, LongPcboardEdgeValues) {
  Pcboard p = long_pcboard();
  p.i16(lay::kUsedToday, -32768)
      .raw(lay::kNode, {200})
      .text(lay::kComPort, "9")
      .text(lay::kFirstName, "BARTHOLOMEW-JONATHAN");
  ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
  EXPECT_EQ(s.time_used_today, 32767);
  EXPECT_EQ(s.node_text, "20");  // a three-digit node does not fit the field
  EXPECT_EQ(s.com_port, 0);      // only "0"-"8" is a port
  EXPECT_EQ(s.port_text, "");
  EXPECT_EQ(s.first_name, "BARTHOLOMEW-JON");
}

// The short record has no node number, so node_text is a single space. Its times are stored as
// seconds, so a logon minute of 600 comes from 36000 seconds.
TEST_F(DropFileTest, ReadsEveryShortPcboardField) {
  ASSERT_EQ(Open("PCBOARD.SYS", short_pcboard().str()), kDoorOk);
  EXPECT_TRUE(s.short_pcboard);
  EXPECT_EQ(s.node_text, " ");
  EXPECT_TRUE(s.screen_starts_on);
  EXPECT_TRUE(s.page_bell);
  EXPECT_EQ(s.sysop_next_char, 'N');
  EXPECT_EQ(s.baud_text, "2400");
  EXPECT_EQ(s.com_port, 1);
  EXPECT_EQ(s.caller_name, "JANE DOE");
  EXPECT_EQ(s.first_name, "JANE");
  EXPECT_TRUE(s.ansi_colour);
  EXPECT_TRUE(s.ansi_codes);
  EXPECT_EQ(s.caller_password, "PASS");
  EXPECT_EQ(s.user_record_number, 17);
  EXPECT_EQ(s.logon_minute, 600);
  EXPECT_EQ(s.time_allowed, 45);
  EXPECT_EQ(s.logon_time_text, "10:00");
  EXPECT_EQ(s.conference, 2);
  EXPECT_EQ(s.conference_add_time, 10);
  EXPECT_EQ(s.time_credits, 5);
  EXPECT_TRUE(s.error_correcting);
  EXPECT_EQ(s.node_chat_char, 'U');
  // The kept size is that of the file, not of the 160-byte buffer, so the write-back does not make
  // the file longer.
  EXPECT_EQ(pcboard.size, 128u);
  EXPECT_GE(pcboard.fd, 0);
}

// Seconds cut to a whole number first, then divided by 60 (C division, towards
// zero): 119.75 s is 1 minute, not 2; -59.75 s is 0, not -1.
TEST_F(DropFileTest, ShortPcboardMbfTimesAreTruncatedThenMinutes) {
  struct Case {
    std::initializer_list<uint8_t> seconds;
    int16_t minutes;
  } cases[] = {
      {{0x00, 0x00, 0x70, 0x86}, 1},      // 60.0
      {{0x00, 0x00, 0x61, 0x8C}, 60},     // 3600.0
      {{0x00, 0x00, 0x6C, 0x86}, 0},      // 59.0
      {{0x00, 0x00, 0x6F, 0x86}, 0},      // 59.75
      {{0x00, 0x00, 0x72, 0x86}, 1},      // 60.5
      {{0x00, 0x80, 0x6F, 0x87}, 1},      // 119.75
      {{0x00, 0xF8, 0x60, 0x8C}, 59},     // 3599.5
      {{0x00, 0x00, 0x00, 0x00}, 0},      // 0
      {{0x00, 0x00, 0xEF, 0x86}, 0},      // -59.75
      {{0x00, 0x00, 0xF2, 0x86}, -1},     // -60.5
      {{0x00, 0x80, 0xEF, 0x87}, -1},     // -119.75
      {{0x00, 0x00, 0xE1, 0x8C}, -60},    // -3600.0
      {{0x00, 0x00, 0x00, 0xFF}, 32767},  // about 2^126: clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    Pcboard p = short_pcboard();
    // Both time fields get the same bytes, so one table checks the two places where the conversion
    // is used.
    p.raw(sht::kAllowedSeconds, c.seconds).raw(sht::kLogonSeconds, c.seconds);
    s = DoorSession{};
    ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
    EXPECT_EQ(s.time_allowed, c.minutes);
    EXPECT_EQ(s.logon_minute, c.minutes);
    ::close(pcboard.fd);
    pcboard.fd = -1;
  }
}

// The rate field is four bytes, so a local session shows up as "LOCA" and is turned into the text
// "Local" with port 0; every other rate in the table is kept as text with port 1.
TEST_F(DropFileTest, ShortPcboardRateAndGraphics) {
  struct Case {
    const char* rate;
    uint8_t g56, g57;
    const char* baud;
    int port;
    bool colour, seven_bit;
  } cases[] = {
      {"LOCA", 'Y', 0, "Local", 0, true, false},
      {"9600", 'N', 0, "9600", 1, false, false},
      {"2400", '7', 0, "2400", 1, false, true},
      {"2400", '7', ' ', "2400", 1, true, false},  // "7" alone only when byte 57 is zero
  };
  for (const auto& c : cases) {
    Pcboard p = short_pcboard();
    p.text(sht::kRate, c.rate).raw(sht::kGraphics, {c.g56, c.g57});
    s = DoorSession{};
    ASSERT_EQ(Open("PCBOARD.SYS", p.str()), kDoorOk);
    EXPECT_EQ(s.baud_text, c.baud) << c.rate;
    EXPECT_EQ(s.com_port, c.port) << c.rate;
    EXPECT_EQ(s.ansi_colour, c.colour) << c.rate << c.g56;
    EXPECT_EQ(s.seven_bit, c.seven_bit) << c.rate << c.g56;
    ::close(pcboard.fd);
    pcboard.fd = -1;
  }
}

// A blank range 9-28 is refused before the layout is chosen. The records with a bad first name get
// past that check and are refused by their own layout: the long one looks at the first byte, while
// the short one reads up to the first space and so finds " JANE" empty.
TEST_F(DropFileTest, PcboardWithoutACallerIsNotReadAndIsClosed) {
  struct Case {
    const char* what;
    Pcboard record;
  } cases[] = {
      {"long, blank bytes 9-28",
       long_pcboard().text(pcb::kCallerCheck, std::string(pcb::kCallerCheckSize, ' '))},
      {"short, blank bytes 9-28",
       short_pcboard().text(pcb::kCallerCheck, std::string(pcb::kCallerCheckSize, ' '))},
      {"long, first name starts with a space", long_pcboard().text(lay::kFirstName, " JOHN")},
      {"short, blank first name", short_pcboard().text(sht::kFirstName, std::string(15, ' '))},
      {"short, first name starts with a space", short_pcboard().text(sht::kFirstName, " JANE")},
  };
  // Counted before the first open; each refused record must bring the count back to this number.
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    s = DoorSession{};
    EXPECT_EQ(Open("PCBOARD.SYS", c.record.str()), kDropNotRead) << c.what;
    EXPECT_EQ(pcboard.fd, -1) << c.what;
    EXPECT_EQ(open_fd_count(), fds) << c.what;
  }
}

// The test holds the lock itself, through a descriptor of its own, as another door would. The
// attempt must fail as not opened, which tells it apart from a record that was opened but could
// not be read.
TEST_F(DropFileTest, PcboardHeldByAnotherDoorIsNotOpened) {
  path_ = dir_.file("PCBOARD.SYS");
  write_file(path_, long_pcboard().str());
  int other = ::open(path_.c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &fl), 0);
  // Counted after the other descriptor was opened, so that one is part of the number and only a
  // leak by the reader would change it.
  const int fds = open_fd_count();
  // Called directly, because the file must stay as it was written and locked above.
  EXPECT_EQ(read_drop_file(path_, "12:34:56", s, 0, &pcboard), kDropNotOpened);
  EXPECT_EQ(pcboard.fd, -1);
  EXPECT_EQ(open_fd_count(), fds);
  ::close(other);
}

}  // namespace
}  // namespace doorkit
