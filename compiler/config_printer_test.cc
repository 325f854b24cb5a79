/*
 * Checks that printed configuration text compiles back to the same record. Most tests start from
 * text or from a default record with some fields overwritten, print it, and compile the result
 * again or search it for expected lines. Fields are set by hand where the test needs values that
 * cannot be written as a keyword line.
 */
#include "compiler/config_printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "compiler/config_compiler.h"

namespace tamb {
namespace {

// Starts from a default record and drops everything the compiler reports, so a misspelt line in a
// test's text goes unnoticed here.
ConfigRecord Compile(const std::string& text) {
  ConfigRecord record;
  std::istringstream in(text);
  compile_config(in, record, [](std::string_view) {});
  return record;
}

// Compares the encoded bytes of both records and not the two texts, because the printer is free to
// change the order, the case of day names and the comments. The printed text is shown when the
// comparison fails.
void ExpectRoundTrip(const std::string& text) {
  ConfigRecord first = Compile(text);
  std::string printed = print_config(first);
  SCOPED_TRACE(printed);
  EXPECT_EQ(encode_config(Compile(printed)), encode_config(first));
}

TEST(ConfigPrinter, EveryKeywordRoundTrips) {
  ExpectRoundTrip(
      "flag reserved session A3+\n"
      "flag shortened session b8-\n"
      "flag no session C1*\n"
      "flag regular session D2+\n"
      "grace period 10\n"
      "maximum reservations per person 3\n"
      "permanent reservation security level 250\n"
      "number of nodes 4\n"
      "path to files /srv/bbs\n"
      "path to users.bbs C:\\RA\n"
      "path to config.ra\n"
      "path to limits.ctl /ra/\n"
      "quiet mode\n"
      "bbs type RA\n"
      "time zone EST\n"
      "access window daily 08:00 17:00 20\n"
      "access window Saturday 18:30 23:59 50\n"
      "session limit 10 20\n"
      "session limit -1 300\n");
}

// A count of 1 is the case where the printer looks at the multinode flag. The negative grace
// period is -300 seconds, a whole number of minutes, so it is printed as -5 without a comment.
TEST(ConfigPrinter, DefaultsAndMultinodeWithoutCountRoundTrip) {
  ExpectRoundTrip("");
  ExpectRoundTrip("multinode system\n");
  ExpectRoundTrip("number of nodes 1\n");
  ExpectRoundTrip("grace period -5\n");
}

TEST(ConfigPrinter, FullTablesRoundTripWithTheSpareSessionSlot) {
  std::string text;
  // The stop time runs from 01:00 at i = 0 to 02:39 at i = 99, so it stays after the 00:00 start,
  // and the level i makes each window different.
  for (int i = 0; i < 100; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "access window monday 00:00 %.2d:%.2d %d\n", 1 + i / 60,
                  i % 60, i);
    text += line;
  }
  for (int i = 1; i <= 27; ++i) text += "session limit " + std::to_string(i) + " 5\n";
  ExpectRoundTrip(text);
}

TEST(ConfigPrinter, NamesWhatNoKeywordCanExpress) {
  ConfigRecord r = Compile("");
  r.grace_period = 601;
  r.bbs_type = 3;
  r.window_count = 1;
  // Day 9 is past the last day name, so the printer has to refuse the window before it looks the
  // name up.
  r.window_day[0] = 9;
  std::string printed = print_config(r);
  EXPECT_NE(printed.find("; grace period of 601 seconds is not whole minutes"), std::string::npos);
  EXPECT_NE(printed.find("\ngrace period 10\n"), std::string::npos);
  EXPECT_NE(printed.find("; bbs type 3 has no keyword"), std::string::npos);
  EXPECT_NE(printed.find("; access window 1 cannot be written back"), std::string::npos);
  EXPECT_EQ(printed.find("\naccess window "), std::string::npos);
}

// A window is written as a line only when kilto takes that line back as the same
// window; one it would refuse (start not before stop, a time outside the day or
// between minutes, a day outside 0-7) is named in a comment instead, so that the
// printed text always compiles without a complaint.
TEST(ConfigPrinter, AWindowIsWrittenBackExactlyWhenKiltoTakesTheLineBack) {
  constexpr int32_t kMinute = 60, kDay = 24 * 3600;
  const struct {
    int day;
    int32_t start, stop;
    const char* line;  // nullptr: a comment
  } cases[] = {
      {1, 8 * 3600, 8 * 3600 + kMinute, "access window monday 08:00 08:01 20"},
      {1, 8 * 3600, 8 * 3600, nullptr},
      {1, 8 * 3600 + kMinute, 8 * 3600, nullptr},
      {1, 0, kMinute, "access window monday 00:00 00:01 20"},
      {1, -kMinute, kMinute, nullptr},
      {1, 0, kDay - kMinute, "access window monday 00:00 23:59 20"},
      {1, 0, kDay, nullptr},
      {1, 30, kMinute, nullptr},
      {1, 0, kMinute + 30, nullptr},
      {0, 0, kMinute, "access window sunday 00:00 00:01 20"},
      {-1, 0, kMinute, nullptr},
      {7, 0, kMinute, "access window daily 00:00 00:01 20"},
      {8, 0, kMinute, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.day) + " " + std::to_string(c.start) + " " +
                 std::to_string(c.stop));
    ConfigRecord r = Compile("");
    r.window_count = 1;
    r.window_day[0] = static_cast<int8_t>(c.day);
    r.window_start[0] = c.start;
    r.window_stop[0] = c.stop;
    r.window_level[0] = 20;
    const std::string printed = print_config(r);
    // The leading line end matters: a refused window also contains the words "access window", but
    // after a semicolon and a blank.
    EXPECT_EQ(printed.find("\naccess window ") != std::string::npos, c.line != nullptr) << printed;
    if (c.line) {
      EXPECT_NE(printed.find("\n" + std::string(c.line) + "\n"), std::string::npos);
    } else {
      EXPECT_NE(printed.find("; access window 1 cannot be written back"), std::string::npos);
    }

    ConfigRecord back;
    std::istringstream in(printed);
    std::string complaints;
    // The callback receives the echoed lines as well as the complaints, so the checks below look
    // for particular messages and do not expect an empty string. The spelling "Inavlid" matches
    // what the compiler writes.
    compile_config(in, back, [&complaints](std::string_view text) { complaints.append(text); });
    EXPECT_EQ(complaints.find("Start time must be before"), std::string::npos) << complaints;
    EXPECT_EQ(complaints.find("Invalid time"), std::string::npos) << complaints;
    EXPECT_EQ(complaints.find("Inavlid day"), std::string::npos) << complaints;
    // Stops the test on a wrong count, before the checks on entry 0 could read a window that was
    // not compiled.
    ASSERT_EQ(back.window_count, c.line ? 1 : 0);
    if (c.line) {
      EXPECT_EQ(back.window_day[0], c.day);
      EXPECT_EQ(back.window_start[0], c.start);
      EXPECT_EQ(back.window_stop[0], c.stop);
      EXPECT_EQ(back.window_level[0], 20);
    }
  }
}

TEST(ConfigPrinter, PrintsOnlyCommentsAndKeywordLines) {
  std::istringstream lines(print_config(Compile("time zone EST\nquiet mode\n")));
  std::string line;
  // The text ends with a line end, after which getline yields no further line, so the check for
  // empty lines also holds at the end.
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line[0], ' ') << line;
  }
}

}  // namespace
}  // namespace tamb
