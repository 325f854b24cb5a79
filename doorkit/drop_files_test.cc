/*
 * Tests what the formats share: choosing one by path, splitting data into lines, the error codes,
 * and how the readers stand up to cut or damaged files. The first tests call drop_format_of and
 * split_drop_lines directly; the rest go through read_drop_file or the fixture's Open and look at
 * the result. A PCBOARD.SYS that was read stays open in pcboard, so a test that opens one closes
 * it and sets fd to -1 before it opens the next.
 */
#include "doorkit/drop_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/drop_file_fixture.h"

namespace doorkit {
namespace {

using testing_support::crlf;
using testing_support::DoorSys;
using testing_support::DropFileTest;
using testing_support::expect_fields_within_size;
using testing_support::kCallinfoLines;
using testing_support::kDoor32Lines;
using testing_support::kDorinfoLines;
using testing_support::long_pcboard;
using testing_support::open_fd_count;
using testing_support::short_pcboard;
using testing_support::write_file;
namespace lay = pcboard_sys::long_layout;

// ---- choosing the format ------------------------------------------------------

TEST(DropFormatTest, NameFoundFirstInSearchOrderDecides) {
  struct Case {
    const char* path;
    DropFormat format;
    const char* node;
  } cases[] = {
      {"/bbs/DOOR.SYS", DropFormat::kDoorSys, ""},
      {"/bbs/door.sys", DropFormat::kDoorSys, ""},
      {"/bbs/PCBOARD/DOOR.SYS", DropFormat::kPcboard, ""},
      {"/bbs/pcboard/door32.sys", DropFormat::kPcboard, ""},
      {"/bbs/pcboard.sys", DropFormat::kPcboard, ""},
      {"/bbs/CALLINFO.BBS", DropFormat::kCallinfo, ""},
      {"/DORINFO1/CALLINFO.BBS", DropFormat::kCallinfo, ""},
      {"/bbs/DORINFO3.DEF", DropFormat::kDorinfo, "3"},
      {"/bbs/dorinfoa.def", DropFormat::kDorinfo, "A"},
      {"/bbs/DORINFO", DropFormat::kDorinfo, ""},
      {"/DOOR.SYS.d/DORINFO2.DEF", DropFormat::kDorinfo, "2"},
      {"/bbs/GENERIC.SYS", DropFormat::kGenericSys, ""},
      {"/bbs/DOOR32.SYS", DropFormat::kDoor32, ""},
      {"/door.sys.d/DOOR32.SYS", DropFormat::kDoorSys, ""},
      {"/generic.sys/DOOR32.SYS", DropFormat::kGenericSys, ""},
      {"/bbs/EXITINFO.BBS", DropFormat::kNone, ""},
      {"/bbs/DOOR.SY", DropFormat::kNone, ""},
      {"", DropFormat::kNone, ""},
  };
  for (const auto& c : cases) {
    // Starts as "?" so that the empty results show that drop_format_of clears the node for other
    // formats too.
    std::string node = "?";
    EXPECT_EQ(drop_format_of(c.path, &node), c.format) << c.path;
    EXPECT_EQ(node, c.node) << c.path;
  }
  EXPECT_EQ(drop_format_of("/x/DORINFO1.DEF"), DropFormat::kDorinfo);
}

// ---- splitting into lines ---------------------------------------------------

TEST(SplitDropLinesTest, EndsLinesAtCrLfOrLfAndKeepsLoneCr) {
  // "a\r\r\n" loses just the CR next to the LF. "\x1a" and "b" are separate literals because b
  // would otherwise be read as a hex digit of the escape, and the last case gives its length, 5,
  // so that the NUL does not end the string.
  struct Case {
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\rb\r\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"a\r", {"a\r"}},
      {"\r\n\r\n", {"", ""}},
      {"\n", {""}},
      {"a\r\n\x1a"
       "b\r\n",
       {"a"}},
      {"ab\x1a\r\n", {"ab"}},
      {"\x1a", {}},
      {std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_drop_lines(c.data), c.lines) << testing::PrintToString(c.data);
  }
}

TEST(SplitDropLinesTest, UsesOnlyTheFirst4095Bytes) {
  // 4094 x's and the y fill the 4095 bytes exactly, so the CR LF and the COM1: line fall outside
  // and the one line has no line end.
  std::string data(4094, 'x');
  data += "y\r\nCOM1:\r\n";
  auto lines = split_drop_lines(data);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 4095u);
  EXPECT_EQ(lines[0].back(), 'y');
}

// ---- errors -------------------------------------------------------------------------

TEST_F(DropFileTest, ErrorCodes) {
  EXPECT_EQ(read_drop_file(dir_.file("DOOR.SYS"), "12:34:56", s), kDropNotOpened);
  EXPECT_EQ(read_drop_file(dir_.file("PCBOARD.SYS"), "12:34:56", s), kDropNotOpened);
  s = DoorSession{};
  // The bytes are those of a DOOR.SYS, but the name alone decides.
  EXPECT_EQ(Open("EXITINFO.BBS", DoorSys().bytes()), kDropUnknown);
  EXPECT_EQ(s.drop_format, DropFormat::kNone);
  EXPECT_FALSE(s.drop_text_read);
  // A directory opens read-only but cannot be read.
  ASSERT_EQ(::mkdir(dir_.file("DOOR.SYS.d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.file("DOOR.SYS.d/GENERIC.SYS").c_str(), 0755), 0);
  const int fds = open_fd_count();
  EXPECT_EQ(read_drop_file(dir_.file("DOOR.SYS.d/GENERIC.SYS"), "12:34:56", s), kDropNotRead);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(DropFileTest, PathIsOpenedExactlyAsGiven) {
  write_file(dir_.file("door.sys"), DoorSys().bytes());
  // The name matches DOOR.SYS whatever its case, but the open uses the path unchanged; this needs
  // a file system that tells upper from lower case.
  EXPECT_EQ(read_drop_file(dir_.file("DOOR.SYS"), "12:34:56", s), kDropNotOpened);
  EXPECT_EQ(read_drop_file(dir_.file("door.sys"), "12:34:56", s), kDoorOk);
  EXPECT_EQ(s.caller_name, "JOHN SMITH");
}

// ---- sweeps ---------------------------------------------------------------------------

struct SweepFormat {
  const char* name;
  std::string bytes;
  bool may_refuse;  // PCBOARD.SYS refuses a record without a caller
};

std::vector<SweepFormat> sweep_formats() {
  return {
      {"DOOR.SYS", DoorSys().bytes(), false},
      {"CALLINFO.BBS", crlf(kCallinfoLines), false},
      {"DORINFO1.DEF", crlf(kDorinfoLines), false},
      {"GENERIC.SYS", crlf({"SYSOP", "COM1:", "30"}), false},
      {"DOOR32.SYS", crlf(kDoor32Lines), false},
      {"PCBOARD.SYS", long_pcboard().str(), true},
      {"PCBOARD.SYS", short_pcboard().str(), true},
  };
}

TEST_F(DropFileTest, EveryPrefixOfADropFileOpensOrFailsCleanly) {
  const int fds = open_fd_count();
  for (const auto& f : sweep_formats()) {
    for (size_t len = 0; len <= f.bytes.size(); ++len) {
      // Without this a field that a short cut leaves alone would still hold the value of the round
      // before.
      s = DoorSession{};
      int rc = Open(f.name, f.bytes.substr(0, len));
      if (f.may_refuse && rc == kDropNotRead) {
        EXPECT_EQ(pcboard.fd, -1);
      } else {
        ASSERT_EQ(rc, kDoorOk) << f.name << " cut to " << len;
      }
      expect_fields_within_size(s);
      if (pcboard.fd >= 0) {
        EXPECT_EQ(pcboard.size, len);
        ::close(pcboard.fd);
        pcboard.fd = -1;
      }
      // Checked after every length, so a leak is reported at the cut that causes it.
      ASSERT_EQ(open_fd_count(), fds) << f.name << " cut to " << len;
    }
  }
}

TEST_F(DropFileTest, PcboardCutBeforeByte114IsReadInTheShortLayout) {
  const std::string bytes = long_pcboard().str();
  // The first cut ends just before the byte at offset kLayoutMark and the second, one byte longer,
  // includes it; that byte alone changes the layout.
  ASSERT_EQ(Open("PCBOARD.SYS", bytes.substr(0, lay::kLayoutMark)), kDoorOk);
  EXPECT_TRUE(s.short_pcboard);
  ::close(pcboard.fd);
  pcboard.fd = -1;
  s = DoorSession{};
  ASSERT_EQ(Open("PCBOARD.SYS", bytes.substr(0, lay::kLayoutMark + 1)), kDoorOk);
  EXPECT_FALSE(s.short_pcboard);
  // The data ends inside the event time, so only its first characters are there.
  EXPECT_EQ(s.event_time_text, "14:");
  EXPECT_EQ(s.time_left, 45);
  EXPECT_FALSE(s.event_active);  // past the end: left as it was
}

TEST_F(DropFileTest, RandomBytesNeverOverrunAField) {
  // The fixed seed makes each run change the same bytes, so a failure can be repeated.
  std::mt19937 rng(1992);
  const char* kAlphabet =
      "0123456789 -:YNGR7EL\r\n\x1a"
      "COMabc";
  for (const auto& f : sweep_formats()) {
    for (int round = 0; round < 200; ++round) {
      std::string bytes = f.bytes;
      for (int i = 0; i < 12 && !bytes.empty(); ++i) {
        size_t at = rng() % bytes.size();
        // About half the changes use characters the formats give meaning to, such as digits, Y, N,
        // line ends and Ctrl-Z; the others may be any byte value, NUL included.
        bytes[at] = (rng() % 2) ? kAlphabet[rng() % std::strlen(kAlphabet)]
                                : static_cast<char>(rng() % 256);
      }
      s = DoorSession{};
      int rc = Open(f.name, bytes);
      // Only PCBOARD.SYS may refuse; a damaged line-oriented file must still read as kDoorOk.
      EXPECT_TRUE(rc == kDoorOk || (f.may_refuse && rc == kDropNotRead)) << f.name;
      expect_fields_within_size(s);
      if (pcboard.fd >= 0) {
        ::close(pcboard.fd);
        pcboard.fd = -1;
      }
    }
  }
}

}  // namespace
}  // namespace doorkit
