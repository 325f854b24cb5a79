/*
 * Runs configuration text through compile_config and compares the outcome with records built by
 * hand. Compile() collects the record and everything printed; most checks then compare encoded
 * bytes, so a change to a field the line should not touch fails as well. The default record is
 * pinned byte by byte first, and later tests start from Defaults() and change only what a line
 * should set. A table covers single lines; the tests after it cover order, full arrays, cut paths
 * and the way lines are read.
 */
#include "compiler/config_compiler.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tamb {
namespace {

namespace L = config_layout;

// The record after compiling, and the echo and messages joined in the order they were printed.
struct Compiled {
  ConfigRecord record;
  std::string output;
};

// Compiles `text` over a record decoded from `start` (zero bytes by default).
Compiled Compile(const std::string& text, const ConfigRecord& start = ConfigRecord{}) {
  // Works on a copy of start, so the caller's record stays as it was for later comparison.
  Compiled c{start, ""};
  std::istringstream in(text);
  // The sink may be called several times for one line, for the echo and then for a message, so the
  // pieces are appended.
  compile_config(in, c.record, [&c](std::string_view s) { c.output.append(s); });
  return c;
}

// What compiling an empty text over a zeroed record gives; the tests describe their expected
// records as changes to this.
ConfigRecord Defaults() {
  ConfigRecord r;
  set_compiler_defaults(r);
  return r;
}

// Comparing encoded records covers all encoded fields at once, including those a test does not
// think of.
ConfigBytes Bytes(const ConfigRecord& r) { return encode_config(r); }

// Stores the low byte first, whatever the byte order of the machine: 600 is 0x258, so PutLe(b, 16,
// 600, 4) writes 58 02 00 00 from offset 16.
void PutLe(ConfigBytes& b, size_t offset, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(ConfigCompiler, EmptyTextGivesTheGoldenDefaultRecord) {
  // Offsets are written as numbers here and not taken from the compiler's code, so a field that
  // moves in the record fails the test. Bytes not listed must be zero.
  ConfigBytes golden{};
  PutLe(golden, 16, 600, 4);     // grace_period
  PutLe(golden, 20, 1, 2);       // max_reservations
  PutLe(golden, 22, 999999, 4);  // permanent_security
  golden[26] = 'N';              // multinode
  golden[127] = ' ';             // lock_held
  PutLe(golden, 1436, 1, 2);     // node_count
  Compiled c = Compile("");
  EXPECT_EQ(Bytes(c.record), golden);
  EXPECT_EQ(c.output, "");
}

TEST(ConfigCompiler, DefaultsKeepLoadedBytesThatNoKeywordSets) {
  ConfigBytes loaded;
  // A pattern other than zero tells a byte that was cleared from one that was kept; over a zeroed
  // record the two would look alike.
  loaded.fill(0xAA);
  ConfigRecord start = decode_config(loaded.data(), loaded.size());

  ConfigBytes golden = loaded;
  // Text fields are cleared over their whole size, not just ended by a zero in the first byte, so
  // nothing of the loaded text remains behind it.
  for (size_t off : {L::kFlagReserved, L::kFlagShortened, L::kFlagNoSession, L::kFlagRegular}) {
    for (size_t i = 0; i < L::kFlagSize; ++i) golden[off + i] = 0;
  }
  for (size_t i = 0; i < L::kFilesPathSize; ++i) golden[L::kFilesPath + i] = 0;
  for (size_t off : {L::kUsersBbsPath, L::kLimitsCtlPath, L::kConfigRaPath}) {
    for (size_t i = 0; i < L::kPathSize; ++i) golden[off + i] = 0;
  }
  for (size_t i = 0; i < L::kTimeZoneSize; ++i) golden[L::kTimeZone + i] = 0;
  PutLe(golden, 16, 600, 4);
  PutLe(golden, 20, 1, 2);
  PutLe(golden, 22, 999999, 4);
  golden[26] = 'N';
  golden[127] = ' ';
  PutLe(golden, 128, 0, 2);        // lock_handle
  // The counts go to zero while the entries they count keep the pattern.
  PutLe(golden, 1430, 0, 2);       // window_count
  PutLe(golden, 1432, 0, 2);       // lock_depth
  golden[1434] = 0;                // options low byte; the high byte stays 0xAA
  PutLe(golden, 1436, 1, 2);       // node_count
  PutLe(golden, 1438, 0, 2);       // bbs_type
  PutLe(golden, 1852, 0, 2);       // session_limit_count
  // exitinfo_path, the window and session arrays, padding and reserved stay 0xAA.

  EXPECT_EQ(Bytes(Compile("", start).record), golden);
}

// One row of the table: the line, the change it should make to the default record, and the printed
// text where it differs from the echo.
struct LineCase {
  const char* text;
  std::function<void(ConfigRecord&)> expect;  // applied to the defaults
  const char* output;                         // nullptr: the text echoed
};

// Fills slot i and sets the count to i + 1, so several windows must be set in rising order for the
// count to come out right.
void SetWindow(ConfigRecord& r, size_t i, int day, int32_t start, int32_t stop, int32_t level) {
  r.window_day[i] = static_cast<int8_t>(day);
  r.window_start[i] = start;
  r.window_stop[i] = stop;
  r.window_level[i] = level;
  r.window_count = static_cast<int16_t>(i + 1);
}

// Each row starts from fresh defaults, so rows do not build on each other. Rows with an empty
// change expect the line to leave the record alone; of these, the ones that expect empty output
// are skipped before the echo, and the others are echoed first. "08.30" passes as a time because
// the third character is never looked at.
const LineCase kLineCases[] = {
    {"GRACE PERIOD 15\n", [](ConfigRecord& r) { r.grace_period = 900; }, nullptr},
    {"Grace period\n", [](ConfigRecord& r) { r.grace_period = 0; }, nullptr},
    {"grace period   -5\n", [](ConfigRecord& r) { r.grace_period = -300; }, nullptr},
    {"grace period 15\r\n", [](ConfigRecord& r) { r.grace_period = 900; }, nullptr},
    {"grace period x15\n", [](ConfigRecord& r) { r.grace_period = 0; }, nullptr},
    {"grace period 99999999999\n",
     [](ConfigRecord& r) { r.grace_period = 2147483647 / 60 * 60; }, nullptr},
    {"maximum reservations per person 3\n", [](ConfigRecord& r) { r.max_reservations = 3; },
     nullptr},
    {"maximum reservations per person 70000\n",
     [](ConfigRecord& r) { r.max_reservations = 32767; }, nullptr},
    {"permanent reservation security level 100\n",
     [](ConfigRecord& r) { r.permanent_security = 100; }, nullptr},
    {"multinode system please\n", [](ConfigRecord& r) { r.multinode = 'Y'; }, nullptr},
    {"number of nodes 4\n",
     [](ConfigRecord& r) {
       r.node_count = 4;
       // The keyword sets two fields: a file that gives the number of nodes need not also say
       // "multinode system".
       r.multinode = 'Y';
     },
     nullptr},
    {"quiet mode\n", [](ConfigRecord& r) { r.options = kQuietModeBit; }, nullptr},
    {"quiet mode please\n", [](ConfigRecord& r) { r.options = kQuietModeBit; }, nullptr},
    {"QUIET MODE", [](ConfigRecord& r) { r.options = kQuietModeBit; }, nullptr},
    {" quiet mode\n", [](ConfigRecord&) {}, ""},
    {"\tquiet mode\n", [](ConfigRecord&) {}, ""},
    {";quiet mode\n", [](ConfigRecord&) {}, ""},
    {"\n", [](ConfigRecord&) {}, ""},
    {"\r\n", [](ConfigRecord&) {}, ""},
    {"what is this\n", [](ConfigRecord&) {}, nullptr},
    {"bbs type RA\n", [](ConfigRecord& r) { r.bbs_type = 1; }, nullptr},
    {"bbs type  r a 2.0\n", [](ConfigRecord& r) { r.bbs_type = 1; }, nullptr},
    {"bbs type remoteaccess\n", [](ConfigRecord&) {}, nullptr},
    {"time zone EST\n", [](ConfigRecord& r) { set_text(r.time_zone, "EST"); }, nullptr},
    {"time zone E S T\r\n", [](ConfigRecord& r) { set_text(r.time_zone, "EST"); }, nullptr},
    {"flag reserved session A3+\n", [](ConfigRecord& r) { set_text(r.flag_reserved, "A3+"); },
     nullptr},
    {"flag shortened session b8-\n", [](ConfigRecord& r) { set_text(r.flag_shortened, "b8-"); },
     nullptr},
    {"flag no session C1*\n", [](ConfigRecord& r) { set_text(r.flag_no_session, "C1*"); },
     nullptr},
    {"flag regular session D2+\n", [](ConfigRecord& r) { set_text(r.flag_regular, "D2+"); },
     nullptr},
    {"path to files C:\\BBS\n", [](ConfigRecord& r) { set_text(r.files_path, "C:\\BBS\\"); },
     nullptr},
    {"path to files C:\\BBS\\\n", [](ConfigRecord& r) { set_text(r.files_path, "C:\\BBS\\"); },
     nullptr},
    {"path to files C:\\BBS FILES\\\n",
     [](ConfigRecord& r) { set_text(r.files_path, "C:\\BBSFILES\\"); }, nullptr},
    {"path to files /srv/bbs\n", [](ConfigRecord& r) { set_text(r.files_path, "/srv/bbs/"); },
     nullptr},
    {"path to files /srv/bbs/\n", [](ConfigRecord& r) { set_text(r.files_path, "/srv/bbs/"); },
     nullptr},
    {"path to files\n", [](ConfigRecord& r) { set_text(r.files_path, "\\"); }, nullptr},
    {"path to files bbs\n", [](ConfigRecord& r) { set_text(r.files_path, "bbs/"); }, nullptr},
    {"path to users.bbs /ra\n", [](ConfigRecord& r) { set_text(r.users_bbs_path, "/ra/"); },
     nullptr},
    {"path to config.ra D:\\RA\n",
     [](ConfigRecord& r) { set_text(r.config_ra_path, "D:\\RA\\"); }, nullptr},
    {"path to limits.ctl /ra/\n", [](ConfigRecord& r) { set_text(r.limits_ctl_path, "/ra/"); },
     nullptr},
    {"access window Daily 08:00 17:00 20\n",
     [](ConfigRecord& r) { SetWindow(r, 0, 7, 8 * 3600, 17 * 3600, 20); }, nullptr},
    {"access window saturday 18:00 23:00 50\n",
     [](ConfigRecord& r) { SetWindow(r, 0, 6, 18 * 3600, 23 * 3600, 50); }, nullptr},
    {"access window SUNDAY 00:00 23:59\n",
     [](ConfigRecord& r) { SetWindow(r, 0, 0, 0, 23 * 3600 + 59 * 60, 0); }, nullptr},
    {"access window monday 8:00 17:00 20\n",
     [](ConfigRecord& r) { SetWindow(r, 0, 1, 8 * 3600, 17 * 3600, 20); }, nullptr},
    {"access window monday 08.30 17:00 20\n",
     [](ConfigRecord& r) { SetWindow(r, 0, 1, 8 * 3600 + 30 * 60, 17 * 3600, 20); }, nullptr},
    {"access window funday 08:00 17:00 20\n", [](ConfigRecord&) {},
     "access window funday 08:00 17:00 20\nInavlid day of the week!\n"},
    {"access window monday 17:00 08:00 20\n", [](ConfigRecord&) {},
     "access window monday 17:00 08:00 20\nStart time must be before the stop time.\n"},
    {"access window monday 08:00 08:00 20\n", [](ConfigRecord&) {},
     "access window monday 08:00 08:00 20\nStart time must be before the stop time.\n"},
    {"access window monday 08:01 08:00 20\n", [](ConfigRecord&) {},
     "access window monday 08:01 08:00 20\nStart time must be before the stop time.\n"},
    {"access window monday 08:00 08:01 20\n",
     [](ConfigRecord& r) { SetWindow(r, 0, 1, 8 * 3600, 8 * 3600 + 60, 20); }, nullptr},
    {"access window monday 23:58 23:59 20\n",
     [](ConfigRecord& r) { SetWindow(r, 0, 1, 23 * 3600 + 58 * 60, 23 * 3600 + 59 * 60, 20); },
     nullptr},
    {"access window monday 00:00 12:59 20\n",
     [](ConfigRecord& r) { SetWindow(r, 0, 1, 0, 12 * 3600 + 59 * 60, 20); }, nullptr},
    {"access window monday 24:00 23:00 20\n", [](ConfigRecord&) {},
     "access window monday 24:00 23:00 20\n"
     "Invalid time 24:00.  Must be 00:00 thru 23:59 inclusive.\n"},
    {"access window monday 08:00 12:60 20\n", [](ConfigRecord&) {},
     "access window monday 08:00 12:60 20\n"
     "Invalid time 12:60.  Must be 00:00 thru 23:59 inclusive.\n"},
    {"access window monday\n", [](ConfigRecord&) {},
     "access window monday\nStart time must be before the stop time.\n"},
    {"access window\n", [](ConfigRecord&) {}, "access window\nInavlid day of the week!\n"},
    {"session limit 10 20\n",
     [](ConfigRecord& r) {
       // Both numbers go to slot 0, and the count rises from 0 to 1.
       r.session_limit_first[0] = 10;
       r.session_limit_second[0] = 20;
       r.session_limit_count = 1;
     },
     nullptr},
    {"time zone ABCDEFGH\n", [](ConfigRecord& r) { set_text(r.time_zone, "ABCDEF"); },
     "time zone ABCDEFGH\nWarning: time zone too long, cut to 6 characters\n"},
    {"time zone ABCDEFG\n", [](ConfigRecord& r) { set_text(r.time_zone, "ABCDEF"); },
     "time zone ABCDEFG\nWarning: time zone too long, cut to 6 characters\n"},
    {"time zone ABCDEF\n", [](ConfigRecord& r) { set_text(r.time_zone, "ABCDEF"); }, nullptr},
    {"time zone ABCDE\n", [](ConfigRecord& r) { set_text(r.time_zone, "ABCDE"); }, nullptr},
    {"flag no session A1\n", [](ConfigRecord& r) { set_text(r.flag_no_session, "A1"); }, nullptr},
    {"flag no session A1+X\n", [](ConfigRecord& r) { set_text(r.flag_no_session, "A1+"); },
     "flag no session A1+X\nWarning: flag no session too long, cut to 3 characters\n"},
};

TEST(ConfigCompiler, EachLineSetsItsFieldAndPrintsWhatItShould) {
  for (const LineCase& c : kLineCases) {
    // Names the line in a failure message; without it a failing row could not be told from the
    // others.
    SCOPED_TRACE(c.text);
    ConfigRecord expected = Defaults();
    c.expect(expected);
    Compiled got = Compile(c.text);
    EXPECT_EQ(Bytes(got.record), Bytes(expected));
    // The echo includes the line end as written, "\r\n" too, so for a line without a message the
    // output equals the input.
    EXPECT_EQ(got.output, c.output ? std::string(c.output) : std::string(c.text));
  }
}

TEST(ConfigCompiler, KeywordsMustStartTheLine) {
  // The first line starts with blanks and is skipped without an echo. The second is echoed but
  // matches nothing, since a keyword is looked for only at the start. The grace period stays at
  // its default of 600.
  Compiled c = Compile("  grace period 5\nxgrace period 5\n");
  EXPECT_EQ(c.record.grace_period, 600);
  EXPECT_EQ(c.output, "xgrace period 5\n");
}

TEST(ConfigCompiler, LastSingleValueWinsAndWindowsAccumulateInOrder) {
  // The "funday" line is refused between two good windows, so the Tuesday window must land in slot
  // 1 with no gap, and the later grace period must replace the earlier one: 7 * 60 = 420.
  Compiled c = Compile(
      "grace period 5\n"
      "access window monday 08:00 09:00 10\n"
      "access window funday 08:00 09:00 10\n"
      "grace period 7\n"
      "access window tuesday 10:00 11:00 20\n");
  ConfigRecord expected = Defaults();
  expected.grace_period = 420;
  SetWindow(expected, 0, 1, 8 * 3600, 9 * 3600, 10);
  SetWindow(expected, 1, 2, 10 * 3600, 11 * 3600, 20);
  EXPECT_EQ(Bytes(c.record), Bytes(expected));
}

TEST(ConfigCompiler, HundredthWindowFitsAndTheNextIsRefused) {
  std::string text;
  for (int i = 0; i < 101; ++i) {
    // Each window carries its own line number as its level, so the levels show which lines were
    // stored.
    text += "access window daily 00:00 01:00 " + std::to_string(i) + "\n";
  }
  Compiled c = Compile(text);
  EXPECT_EQ(c.record.window_count, 100);
  // Had the 101st line overwritten the last slot, the level here would be 100.
  EXPECT_EQ(c.record.window_level[99], 99);
  const std::string warning = "Warning: more than 100 access windows, line ignored\n";
  ASSERT_GE(c.output.size(), warning.size());
  EXPECT_EQ(c.output.substr(c.output.size() - warning.size()), warning);
  // The first place the warning is found is also the end of the output, so it was printed once and
  // after the last line.
  EXPECT_EQ(c.output.find(warning), c.output.size() - warning.size()) << "warned once";
}

TEST(ConfigCompiler, SessionLimitsBeyondTheTwentyFourthOverwriteTheSpareSlot) {
  std::string text;
  for (int i = 1; i <= 26; ++i) {
    // Line i stores i and 100 + i, so any slot tells which line filled it.
    text += "session limit " + std::to_string(i) + " " + std::to_string(100 + i) + "\n";
  }
  Compiled c = Compile(text);
  EXPECT_EQ(c.record.session_limit_count, 24);
  EXPECT_EQ(c.record.session_limit_first[23], 24);
  EXPECT_EQ(c.record.session_limit_second[23], 124);
  EXPECT_EQ(c.record.session_limit_first[24], 26);
  EXPECT_EQ(c.record.session_limit_second[24], 126);

  Compiled exactly25 = Compile(text.substr(0, text.find("session limit 26")));
  EXPECT_EQ(exactly25.record.session_limit_count, 24);
  EXPECT_EQ(exactly25.record.session_limit_first[24], 25);
}

TEST(ConfigCompiler, OverlongPathsAreCutButKeepTheirSeparator) {
  // The two paths differ in kind and in field size, so one run checks both separators and both
  // limits, 99 and 100 characters.
  std::string files(150, 'f');
  std::string dos = "C:\\" + std::string(150, 'd');
  Compiled c = Compile("path to files /" + files + "\npath to users.bbs " + dos + "\n");
  // One slash, 97 letters and the closing slash make 99 characters. The path below keeps 99
  // characters and its backslash, 100 in all.
  EXPECT_EQ(text_of(c.record.files_path), std::string("/").append(files, 0, 97).append("/"));
  EXPECT_EQ(text_of(c.record.users_bbs_path), dos.substr(0, 99) + "\\");
  EXPECT_NE(c.output.find("Warning: path to files too long, cut to 99 characters\n"),
            std::string::npos);
  EXPECT_NE(c.output.find("Warning: path to users.bbs too long, cut to 100 characters\n"),
            std::string::npos);
  // Nothing spilled into the fields that follow.
  EXPECT_EQ(c.record.lock_held, ' ');
  EXPECT_EQ(text_of(c.record.exitinfo_path), "");
}

TEST(ConfigCompiler, PathsThatJustFitAreKeptWhole) {
  std::string files = "/" + std::string(97, 'f') + "/";  // 99 characters
  Compiled c = Compile("path to files " + files + "\n");
  EXPECT_EQ(text_of(c.record.files_path), files);
  EXPECT_EQ(c.output.find("Warning"), std::string::npos);
}

// The field's size on both sides: one character short, exactly full, one over.
TEST(ConfigCompiler, PathsAreCutFromTheFirstCharacterThatDoesNotFit) {
  const struct {
    size_t length;  // with the separator
    bool cut;
  } cases[] = {{98, false}, {99, false}, {100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The two slashes count towards the length. At 100 there are 98 letters; the text is cut to 98
    // characters, which drops the closing slash and one letter, and the slash is put back.
    const std::string files = "/" + std::string(c.length - 2, 'f') + "/";
    Compiled got = Compile("path to files " + files + "\n");
    EXPECT_EQ(text_of(got.record.files_path),
              c.cut ? "/" + std::string(97, 'f') + "/" : files);
    EXPECT_EQ(got.output.find("Warning: path to files too long, cut to 99 characters\n") !=
                  std::string::npos,
              c.cut)
        << got.output;
  }
}

TEST(ConfigCompiler, LongLinesAreReadInPiecesOf1023Characters) {
  // The first piece is a comment; what spills over is a line of its own.
  std::string line = ";" + std::string(1022, 'x') + "quiet mode\n";
  Compiled c = Compile(line);
  EXPECT_TRUE(c.record.quiet_mode());
  // The comment piece prints nothing, so only the second piece is echoed.
  EXPECT_EQ(c.output, "quiet mode\n");
}

TEST(ConfigCompiler, TheLastLineNeedsNoLineEnd) {
  // The text stops right after the 3, so the last line ends at the end of the stream and not at a
  // line feed; it must still be applied, as 180 seconds, and echoed without an added line end.
  Compiled c = Compile("time zone EST\ngrace period 3");
  EXPECT_EQ(text_of(c.record.time_zone), "EST");
  EXPECT_EQ(c.record.grace_period, 180);
  EXPECT_EQ(c.output, "time zone EST\ngrace period 3");
}

TEST(WithSeparator, AddsTheSeparatorOfThePathsKind) {
  // An empty path gets a backslash, a path that already ends in either separator is left alone,
  // and a bare name such as "bbs" gets a slash because it holds no backslash.
  const std::pair<const char*, const char*> cases[] = {
      {"", "\\"},          {"C:\\BBS", "C:\\BBS\\"}, {"C:\\BBS\\", "C:\\BBS\\"},
      {"/srv/bbs", "/srv/bbs/"}, {"/srv/bbs/", "/srv/bbs/"}, {"bbs", "bbs/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(with_separator(in), out) << in;
}

}  // namespace
}  // namespace tamb
