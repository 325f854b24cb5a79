// mobra end to end: the real booking door driven by a remote caller over a pipe
// pair (DOOR.SYS says COM1:, the line is standard input and output), in a
// temporary directory, under faketime.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/log_lines.h"
#include "testing/other_node.h"
#include "testing/site_config.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::file_exists;
using testing_support::LineKind;
using testing_support::node_lock_taken;
using testing_support::OtherNodeLock;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The program under test comes from the build as a macro, and this string goes in as argv[0] of
// each launch.
const std::string kMobra = MOBRA_BIN;
// A Saturday.
const char kSaturdayMorning[] = "2024-03-02 10:00:00";
// The leading space is part of the prompt. Tests append this text directly to a line's CR LF to
// prove that the pause follows at once, with no further line in between.
constexpr char kPressEnter[] = " Press (Enter) to continue: ";

// Seconds since midnight, the form in which a record keeps its start: At(18, 30) is 64800 + 1800 =
// 66600. Nothing is range-checked here.
int32_t At(int hour, int minute) {
  return hour * 3600 + minute * 60;
}

// DOOR.SYS of a remote caller on COM1. The long form (52 lines) carries the
// sysop's name on line 35.
std::string DoorSys(const std::string& caller, int level, const std::string& sysop = "") {
  // The position in this list is the meaning: the caller's name must stay the tenth line and the
  // security level the fifteenth. As it stands the list has 31 entries, which is the short form
  // without a sysop name.
  std::vector<std::string> lines = {
      "COM1:",       "2400",     "8",        "1",      "19200",
      "Y",           "Y",        "Y",        "Y",      caller,
      "Springfield", "555-1234", "555-1234", "SECRET", std::to_string(level),
      "10",          "03/01/24", "3600",     "60",     "NG",
      "23",          "N",        "1",        "1",      "12/31/99",
      "1",           "Z",        "0",        "0",      "0",
      "9999"};
  // With an empty sysop name the file stays at 31 lines, so the door finds no sysop line at all.
  // AnEmptySysopNameMakesNobodyTheSysop depends on that.
  if (!sysop.empty()) {
    while (lines.size() < 52) lines.push_back("0");
    lines[34] = sysop;
  }
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// Builds the record a booking by the holder is expected to leave: holder and booked_by are the
// same name, and fields not set here keep their defaults. Tests compare whole records with ==, so
// a field the door fills differently shows up as a mismatch. The date is the stored text, either
// "20240309" or "DAILY", not the MM/DD/YY a caller types.
tamb::ReservationRecord Reservation(const std::string& holder, const std::string& date,
                                    int32_t start, char status = 'P') {
  tamb::ReservationRecord r;
  r.status = status;
  tamb::set_text(r.date, date);
  r.start_seconds = start;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  return r;
}

// Lays the encoded records end to end with no separator, as the file holds them. The header is not
// added: a test that wants a proper reservation file passes header_record() first.
std::string Bytes(const std::vector<tamb::ReservationRecord>& records) {
  std::string bytes;
  for (const auto& r : records) {
    tamb::ReservationBytes b = tamb::encode_reservation(r);
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return bytes;
}

// The inverse of Bytes, reading whole records only. A shorter remainder at the end is dropped
// without a word, so 374 bytes give two records of 186; tests that care about a torn tail also
// check the size or the raw bytes.
std::vector<tamb::ReservationRecord> Records(const std::string& bytes) {
  std::vector<tamb::ReservationRecord> records;
  for (size_t at = 0; at + tamb::kReservationRecordSize <= bytes.size();
       at += tamb::kReservationRecordSize)
    records.push_back(
        tamb::decode_reservation(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
  return records;
}

// Counts occurrences, moving on by one character after each hit, so overlapping ones count too.
// The pieces searched for here are log phrases and line ends, which cannot overlap themselves.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Each test gets a fresh temporary directory, a configuration held in memory and a drop file for
// John Smith at level 40. The usual order is to change config_, write the reservations and the
// caller, then call Start, which puts the configuration on disk and brings the door to its menu.
// Changes to config_ after that do not reach the running door.
class MobraProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests build on this configuration's defaults: the time zone is EST and the limit is one
    // pending reservation, so a test that books more than once per caller raises max_reservations.
    // Neither the configuration nor the reservation file is on disk yet.
    config_ = testing_support::site_config();
    WriteCaller("John Smith", 40);
  }
  // Start calls this itself. A test that goes through Launch has to call it first, unless it wants
  // the door to run without a configuration.
  void WriteConfig() { testing_support::write_config(config_path_, config_); }
  // Replaces the one DOOR.SYS of the test directory, so it must run before the launch that is
  // meant to see the new caller.
  void WriteCaller(const std::string& name, int level, const std::string& sysop = "") {
    write_file(dir_.file("DOOR.SYS"), DoorSys(name, level, sysop));
  }
  void WriteReservations(const std::vector<tamb::ReservationRecord>& records) {
    write_file(resv_path_, Bytes(records));
  }
  // Adds a restricted time window for one weekday, 6 being Saturday, in which a caller below
  // `level` is refused. The window's parts sit in parallel arrays under one index, and
  // window_count grows with them; the caller keeps the count within the arrays' size.
  void AddWindow(int day, int32_t start, int32_t stop, int32_t level) {
    const int i = config_.window_count++;
    config_.window_day[i] = static_cast<int8_t>(day);
    config_.window_start[i] = start;
    config_.window_stop[i] = stop;
    config_.window_level[i] = level;
  }

  // R, the date, the time, and "y" to the question whether they are right.
  static void AnswerBooking(Caller& caller, const std::string& date, const std::string& time) {
    // Stops as soon as the confirmation is answered and leaves the outcome to the test, unlike
    // Book, which goes on to the menu. An ASSERT in here only returns from this helper, which is
    // why tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    caller.type("R\r");
    ASSERT_TRUE(caller.expect("(MM/DD/YY): "));
    caller.type(date + "\r");
    ASSERT_TRUE(caller.expect("(HH:MM): "));
    caller.type(time + "\r");
    ASSERT_TRUE(caller.expect("(N/y)? "));
    // The confirmation takes a single key. An Enter sent after it would be left over as the answer
    // to whatever is asked next.
    caller.type("y");
  }
  // Starts the door with the configuration written and answers the welcome.
  std::unique_ptr<Caller> Start(const char* moment = kSaturdayMorning) {
    WriteConfig();
    auto caller = Launch({kMobra, config_path_, resv_path_, dir_.file("DOOR.SYS")}, moment);
    // EXPECT and not ASSERT, because a function that returns a value cannot use gtest's fatal
    // assertions. After a failure here the script runs on and the test reports the later
    // mismatches as well.
    EXPECT_TRUE(caller->expect("All times are for the EST time zone.")) << caller->received();
    EXPECT_TRUE(caller->expect(kPressEnter));
    caller->type("\r");
    EXPECT_TRUE(caller->expect("Your choice? ")) << caller->received();
    return caller;
  }
  // Starts the door and waits for nothing. Used directly where the start differs from the usual
  // one: too few arguments, no configuration, a welcome with extra pages, or many nodes started
  // together.
  std::unique_ptr<Caller> Launch(std::vector<std::string> argv,
                                 const char* moment = kSaturdayMorning) {
    CallerOptions options;
    options.argv = std::move(argv);
    // The tests look for tamb.log, tamb.lck and mobra.tmp in this directory. It stays the same for
    // nodes that have their own drop file elsewhere, so those nodes share one log and one lock.
    options.cwd = dir_.path();
    // The clock starts at the given moment and is not expected to stand still: the log checks
    // match only "10:0", which leaves a test almost ten minutes of door time.
    options.faketime = moment;
    options.line = LineKind::kPipe;
    return std::make_unique<Caller>(options);
  }
  // From the menu through the booking to the menu again.
  static void Book(Caller& c, const std::string& date, const std::string& time) {
    // The limit must leave room for this booking, since a caller at the limit is sent back to the
    // menu without being asked for a date, and the first wait here would fail.
    c.type("R\r");
    ASSERT_TRUE(c.expect("(MM/DD/YY): ")) << c.received();
    c.type(date + "\r");
    ASSERT_TRUE(c.expect("(HH:MM): ")) << c.received();
    c.type(time + "\r");
    ASSERT_TRUE(c.expect("Is this information correct (N/y)? ")) << c.received();
    c.type("y");
    // A booking that could not be saved also ends at this pause. Getting through Book therefore
    // proves only the dialogue; tests read the reservation file to see that the record was stored.
    ASSERT_TRUE(c.expect(kPressEnter)) << c.received();
    c.type("\r");
    ASSERT_TRUE(c.expect("Your choice? ")) << c.received();
  }
  // From the menu: cancels the reservation at `place`, back at the menu.
  static void Cancel(Caller& c, const std::string& place) {
    // `place` is the number the listing shows, counted with the header as 1. The caller must hold
    // at least one reservation, because otherwise the door does not ask which one to cancel. A
    // refusal passes through here just like a success, so the test checks the text or the file
    // afterwards.
    c.type("C\r");
    ASSERT_TRUE(c.expect("Which reservation do you wish to cancel? ")) << c.received();
    c.type(place + "\r");
    ASSERT_TRUE(c.expect(kPressEnter)) << c.received();
    c.type("\r");
    ASSERT_TRUE(c.expect("Your choice? ")) << c.received();
  }
  static void Leave(Caller& c) {
    // Leaving from the menu must end the program with status 0, so every test that closes with
    // this also checks a clean exit.
    c.type("E\r");
    EXPECT_EQ(c.wait_exit(), 0);
  }
  // Reads the file anew at each call, so it can be used while a door is still running to see what
  // has been stored so far.
  std::vector<tamb::ReservationRecord> StoredRecords() { return Records(read_file(resv_path_)); }

  // Must stay ahead of the two paths below: members are initialised in the order of declaration,
  // and both paths are made by calling dir_.file().
  TempDir dir_;
  tamb::ConfigRecord config_;
  std::string config_path_ = dir_.file("velan.cfg");
  std::string resv_path_ = dir_.file("resv.dat");
};

// ---------------------------------------------------------------- start-up and menu

TEST_F(MobraProgram, FewerThanThreeArgumentsPrintsUsageAndTouchesNothing) {
  // Two arguments after the program name, one short of what the door needs: the drop file is
  // missing.
  auto caller = Launch({kMobra, config_path_, resv_path_});
  EXPECT_EQ(caller->wait_exit(), 1);
  // The exit alone does not mean that all output has been read from the pipe, so the test waits
  // for the line to close before it looks at the text.
  caller->wait_line_closed();
  // Position 0, and not merely present: the usage must be the first thing printed.
  EXPECT_EQ(caller->received().find("Usage: mobra <configuration file> <reservation file> "
                                    "<drop file path>"),
            0u);
  // A normal start creates the reservation file with its header, so its absence shows that the
  // arguments were checked before that.
  EXPECT_FALSE(file_exists(resv_path_));
}

TEST_F(MobraProgram, DropFileThatCannotBeOpenedIsReportedToTheSysopOnly) {
  WriteConfig();
  // The directory "nowhere" does not exist, so opening the file fails whatever the rights of the
  // user running the test.
  const std::string missing = dir_.file("nowhere/DOOR.SYS");
  auto caller = Launch({kMobra, config_path_, resv_path_, missing});
  // A drop file that cannot be opened still ends with status 0, unlike the usage error, which
  // gives 1.
  EXPECT_EQ(caller->wait_exit(), 0);
  EXPECT_NE(caller->sysop_output().find("Open door error! "), std::string::npos);
  // The space before and the line end after pin the path as the last item of the message; what
  // stands between it and "Open door error! " is left open.
  EXPECT_NE(caller->sysop_output().find(" " + missing + "\n"), std::string::npos);
  EXPECT_EQ(caller->received(), "");
}

// Nothing calls WriteConfig here, so the directory holds no configuration under either spelling.
// Start cannot be used, as it would write one and then wait for the EST line.
TEST_F(MobraProgram, WithoutConfigurationTheWelcomeShowsAnEmptyTimeZone) {
  auto caller = Launch({kMobra, dir_.file("VELAN.CFG"), resv_path_, dir_.file("DOOR.SYS")});
  ASSERT_TRUE(caller->expect("Mobrasta 02.18.92\r\n\r\n"));
  ASSERT_TRUE(caller->expect("Welcome to the Mobrasta.  With this program, you may reserve\r\n"));
  // The two spaces in "the  time zone" are where the empty name stands.
  ASSERT_TRUE(caller->expect("All times are for the  time zone.\r\n" + std::string(kPressEnter)));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Leave(*caller);
  // The door was given a full path, yet the message carries the file name alone. The comparison is
  // exact, so nothing else may be reported to the sysop either.
  EXPECT_EQ(caller->sysop_output(), "Unable to open VELAN.CFG.  Default values assumed!\n");
  // The file was made at start-up, holding only the header.
  EXPECT_EQ(StoredRecords(), std::vector<tamb::ReservationRecord>{tamb::header_record()});
}

// The notice about the missing configuration is one of the door's lines: the
// first page of a listing ends one line sooner than with a configuration.
TEST_F(MobraProgram, WithoutConfigurationTheNoticeCountsTowardsTheFirstPage) {
  // With the header at place 1, the reservation for day d stands at place d + 1: April 20 is (21)
  // and April 25 is (26).
  std::vector<tamb::ReservationRecord> records = {tamb::header_record()};
  for (int day = 1; day <= 25; ++day) {
    char date[32];
    std::snprintf(date, sizeof date, "202404%.2d", day);
    records.push_back(Reservation("Ann Lee", date, At(10, 0)));
  }
  WriteReservations(records);
  // The configuration is written in both passes. The second pass names VELAN.CFG, which does not
  // exist, since file names on Linux are case-sensitive and the written file is velan.cfg.
  for (const bool with_config : {true, false}) {
    SCOPED_TRACE(with_config);
    WriteConfig();
    const std::string config = with_config ? config_path_ : dir_.file("VELAN.CFG");
    auto caller = Launch({kMobra, config, resv_path_, dir_.file("DOOR.SYS")});
    ASSERT_TRUE(caller->expect(" time zone.\r\n" + std::string(kPressEnter)));
    caller->type("\r");
    ASSERT_TRUE(caller->expect("Your choice? "));
    caller->type("L\r");
    ASSERT_TRUE(caller->expect("(Y/A)? "));
    caller->type("A\r");
    // Door start (1), title (2), welcome (10), own listing (7), menu (6) and the
    // listing head (2) before the reservations; the count restarts after 24.
    const std::string last = with_config ? "(21)      Date: 04/20/2024 at: 10:00\r\n"
                                         : "(20)      Date: 04/19/2024 at: 10:00\r\n";
    // With a configuration 28 lines go before the reservations; 24 of them complete one count and
    // 4 carry over, so 20 reservations fill the page and (21) is the last. The notice makes it 29,
    // 5 carry over, and the page ends after 19 at (20).
    ASSERT_TRUE(caller->expect(last + kPressEnter)) << caller->received();
    caller->type("\r");
    // The few reservations left do not fill another page, so the next pause must be the one that
    // closes the listing.
    ASSERT_TRUE(
        caller->expect("(26)      Date: 04/25/2024 at: 10:00\r\n" + std::string(kPressEnter)));
    caller->type("\r");
    ASSERT_TRUE(caller->expect("Your choice? "));
    Leave(*caller);
  }
}

// The two text files are picked up from the directory the door runs in. With mobrain.asc there is
// a page and a pause ahead of the title, which Start does not expect, so the welcome is answered
// step by step.
TEST_F(MobraProgram, MenuRefusesOtherChoicesAndAnEmptyAnswerLeavesThroughMobraout) {
  write_file(dir_.file("mobrain.asc"), "THE BOOKING DOOR\r\n");
  write_file(dir_.file("mobraout.asc"), "SEE YOU SOON\r\n");
  WriteConfig();
  auto caller = Launch({kMobra, config_path_, resv_path_, dir_.file("DOOR.SYS")});
  ASSERT_TRUE(caller->expect("THE BOOKING DOOR"));
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Mobrasta 02.18.92"));
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("You have the following reservations:\r\n"));
  ASSERT_TRUE(caller->expect("     No reservation records found!\r\n"));
  ASSERT_TRUE(caller->expect(
      "Select an option: \r\n   E - Exit, and return to BBS\r\n   R - Make a reservation\r\n"
      "   C - Cancel your reservation(s)\r\n   L - List your reservation(s)\r\nYour choice? "));
  caller->type("x\r");
  ASSERT_TRUE(caller->expect("You must select one of E, R, C, or L!\r\nSelect an option: "));
  ASSERT_TRUE(caller->expect("Your choice? "));
  // An empty answer at the menu counts as leaving, not as a wrong choice: the farewell page comes,
  // with its own pause, and then the program ends.
  caller->type("\r");
  ASSERT_TRUE(caller->expect("SEE YOU SOON"));
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  EXPECT_EQ(caller->wait_exit(), 0);
}

// ---------------------------------------------------------------- making

TEST_F(MobraProgram, BookingAppendsOnePendingRecordAndLogsIt) {
  auto caller = Start();
  Book(*caller, "03/09/24", "18:30");
  Leave(*caller);

  const std::string bytes = read_file(resv_path_);
  // Header and one booking. The test wrote no reservation file, so the header is the one the door
  // made at start-up.
  ASSERT_EQ(bytes.size(), 2 * tamb::kReservationRecordSize);
  EXPECT_EQ(bytes.substr(0, 186), std::string("H") + std::string(185, '\0'));
  // The record spelled out byte by byte, so that an error shared by the encoder and the decoder
  // cannot hide. Status takes 1 byte, the date 9 with its NUL, the start 4, the holder 36, and the
  // booker's name with zeros to the end 136: together 186.
  std::string expected = std::string("P") + "20240309" + '\0';
  // The explicit length keeps the zero byte, where building the string from the literal alone
  // would stop. 66600 is 0x00010428, hence 28 04 01 00.
  expected += std::string("\x28\x04\x01\x00", 4);  // 66600 seconds, little-endian
  expected += "John Smith" + std::string(26, '\0');
  expected += "John Smith" + std::string(126, '\0');
  EXPECT_EQ(bytes.substr(186), expected);

  const std::string log = read_file(dir_.file("tamb.log"));
  // The line must open the log and carry the faked date. Only the first digit of the minutes is
  // fixed, since the door's clock runs on during the dialogue.
  EXPECT_EQ(log.rfind("03/02/24 | 10:0", 0), 0u) << log;
  EXPECT_NE(log.find(" | John Smith has reserved this board 03/09/2024 at: 18:30\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "\r\n"), 1u);
}

// Walks one booking through each wrong answer. A wrong date repeats the date question and a wrong
// time only the time question, so a date once accepted is kept. "02/29/97" has the right form but
// 1997 has no such day, while "02/29/96" passes, 1996 being a leap year.
TEST_F(MobraProgram, WrongAnswersAskTheirOwnQuestionAgain) {
  auto caller = Start();
  caller->type("R\r");
  const char date_prompt[] =
      "Enter the date that you wish to reserve time on this BBS (MM/DD/YY): ";
  const char time_prompt[] = "Enter the time that you wish to reserve on this BBS (HH:MM): ";
  const struct {
    const char* answer;
    std::string reply;  // what follows the echoed answer, up to the next question
  } steps[] = {
      {"1/2/93", "\r\nThe date must be entered in MM/DD/YY format, including the slashes!\r\n\r\n" +
                     std::string(date_prompt)},
      {"02/29/97", "\r\nInvalid date, try again\r\n\r\n" + std::string(date_prompt)},
      {"02/29/96", "\r\n" + std::string(time_prompt)},
      {"9:30", "\r\nThe time must be entered in HH:MM format, including the colon!\r\n\r\n" +
                   std::string(time_prompt)},
      {"24:00", "\r\nThe hour portion must be 00 to 23 inclusive!\r\n" + std::string(time_prompt)},
      {"23:60",
       "\r\nThe minute portion must be 00 to 59 inclusive!\r\n" + std::string(time_prompt)},
      {"23:59", "\r\nIs this information correct (N/y)? "},
  };
  ASSERT_TRUE(caller->expect(date_prompt));
  for (const auto& step : steps) {
    caller->type(std::string(step.answer) + "\r");
    // The typed answer is part of the awaited text, so the echo, the complaint and the repeated
    // question must follow each other with nothing in between.
    ASSERT_TRUE(caller->expect(step.answer + step.reply)) << step.answer << caller->received();
  }
  caller->type("x");  // neither Y nor N: asked again
  ASSERT_TRUE(caller->expect("\r\nIs this information correct (N/y)? "));
  // "n" discards both answers and starts again with the date, not with the time that was typed
  // last.
  caller->type("n");  // back to the date
  ASSERT_TRUE(caller->expect(date_prompt));
  // Dashes are accepted as separators too. The two-digit year 93 is stored as 1993 and lies long
  // before the faked clock, so this also shows that a past date is not refused.
  caller->type("01-02-93\r");
  ASSERT_TRUE(caller->expect(time_prompt));
  caller->type("00:00\r");
  ASSERT_TRUE(caller->expect("(N/y)? "));
  caller->type("Y");
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Leave(*caller);
  auto records = StoredRecords();
  ASSERT_EQ(records.size(), 2u);
  // 00:00 is stored as start 0, and the earlier answers, 02/29/96 and 23:59, have left no trace.
  EXPECT_EQ(records[1], Reservation("John Smith", "19930102", 0));
}

TEST_F(MobraProgram, EnterAtTheConfirmationLeavesWithoutStoring) {
  auto caller = Start();
  caller->type("R\r");
  ASSERT_TRUE(caller->expect("(MM/DD/YY): "));
  caller->type("03/09/24\r");
  ASSERT_TRUE(caller->expect("(HH:MM): "));
  caller->type("10:00\r");
  ASSERT_TRUE(caller->expect("(N/y)? "));
  // Enter at this question is neither yes nor no: it ends the whole program rather than going back
  // to the menu.
  caller->type("\r");
  EXPECT_EQ(caller->wait_exit(), 0);
  // Only the header made at start-up.
  EXPECT_EQ(StoredRecords().size(), 1u);
  EXPECT_FALSE(file_exists(dir_.file("tamb.log")));
}

TEST_F(MobraProgram, BookingThatCannotBeStoredIsNotReportedAsMade) {
  // A directory where the reservation file should be cannot be appended to.
  ASSERT_EQ(::mkdir(resv_path_.c_str(), 0755), 0);
  // The start-up and the menu still work with a directory in the file's place; the failure comes
  // out only when the booking is to be stored.
  auto caller = Start();
  ASSERT_NO_FATAL_FAILURE(AnswerBooking(*caller, "03/09/24", "10:00"));
  ASSERT_TRUE(caller->expect("\r\nSorry, your reservation could not be saved.\r\n" +
                             std::string(kPressEnter)));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  // Nothing was counted against the limit of one.
  caller->type("R\r");
  // The date question directly after the echoed R shows that the door did not refuse for the
  // limit, so the failed booking was not counted as a pending one.
  ASSERT_TRUE(caller->expect("R\r\nEnter the date"));
  caller->type("\r");
  EXPECT_EQ(caller->wait_exit(), 0);
  // The log tells what happened, never that the board was reserved.
  const std::string log = read_file(dir_.file("tamb.log"));
  EXPECT_EQ(log.find("has reserved"), std::string::npos) << log;
  // The log names the caller and the time asked for, so the sysop can enter the booking by hand;
  // the message on the sysop's own output below gives only the file and the reason.
  EXPECT_NE(log.find(" | File error: " + resv_path_ +
                     " is not a regular file; John Smith's reservation for 03/09/2024 at: 10:00 "
                     "was not stored\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(caller->sysop_output().find(resv_path_ + " is not a regular file; the reservation "
                                                     "was not stored\n"),
            std::string::npos)
      << caller->sysop_output();
}

// The reservation file as a link to somebody else's file, and a file in its place
// that is no reservation file but ends in what looks like a torn tail: a booking
// neither cuts nor appends, the caller hears it was not saved, the sysop why.
TEST_F(MobraProgram, ABookingNeverWritesThroughALinkNorCutsAFileThatIsNoReservationFile) {
  TempDir outside;
  const std::string victim = outside.file("victim");
  const std::string precious(1000, 'v');  // 1000 = 5 records and a 70-byte "tail"
  struct Case {
    const char* what;
    bool link;
    const char* sysop;
  };
  // The sysop texts are matched in full after the path, because the reason is what tells the two
  // refusals apart. The caller sees the same sentence in both cases.
  const Case kCases[] = {
      {"a link", true,
       " is not a regular file but a symbolic link, and the reservation file is never used "
       "through one (share its directory instead); the reservation was not stored\n"},
      {"no reservation file", false,
       " does not start with a reservation file's header record; nothing is appended; the "
       "reservation was not stored\n"},
  };
  // Each case starts by removing what the one before left at the path. unlink takes away the link
  // itself, not the file it leads to.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ::unlink(resv_path_.c_str());
    if (c.link) {
      write_file(victim, precious);
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
      ASSERT_EQ(::symlink(victim.c_str(), resv_path_.c_str()), 0);
    } else {
      write_file(resv_path_, precious);
    }
    auto caller = Start();
    ASSERT_NO_FATAL_FAILURE(AnswerBooking(*caller, "03/09/24", "10:00"));
    ASSERT_TRUE(caller->expect("Sorry, your reservation could not be saved.")) << caller->received();
    caller->type("\r");
    ASSERT_TRUE(caller->expect("Your choice? "));
    Leave(*caller);
    // Compared byte for byte. For the link it is the target outside the directory that counts,
    // since a booking made through the link would have landed there.
    EXPECT_EQ(read_file(c.link ? victim : resv_path_), precious);
    EXPECT_NE(caller->sysop_output().find(resv_path_ + c.sysop), std::string::npos)
        << caller->sysop_output();
    EXPECT_EQ(read_file(dir_.file("tamb.log")).find("has reserved"), std::string::npos);
  }
}

// The torn-tail cut tells a reservation file by its first byte, the header's
// 'H', and a whole record: a header record with a stray byte elsewhere is still
// one (another program's header, an old writer's), and the booking goes after
// the cut; a file whose first record is a booking is left byte for byte.
TEST_F(MobraProgram, ATornTailIsCutWhenTheFileStartsWithTheHeaderLetter) {
  // Only byte 100 is changed, so the first byte is still 'H' while the record no longer equals
  // header_record().
  tamb::ReservationBytes odd_header = tamb::encode_reservation(tamb::header_record());
  odd_header[100] = 'x';
  const std::string header(odd_header.begin(), odd_header.end());
  const std::string one = Bytes({Reservation("Mary Jones", "20240309", At(9, 0))});
  struct Case {
    const char* what;
    std::string whole;  // before the two torn bytes
    bool stored;
  };
  const Case kCases[] = {
      {"a header with a stray byte", header + one, true},
      {"no header record", one + one, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Two bytes past a whole record, the first being the 'P' of a pending booking, as if a write
    // had broken off right after it began.
    const std::string before = c.whole + "PZ";
    write_file(resv_path_, before);
    auto caller = Start();
    ASSERT_NO_FATAL_FAILURE(AnswerBooking(*caller, "03/09/24", "11:00"));
    // Success and refusal both reach this pause, so the steps are the same for the two cases and
    // only the checks below differ.
    ASSERT_TRUE(caller->expect(kPressEnter)) << caller->received();
    caller->type("\r");
    ASSERT_TRUE(caller->expect("Your choice? "));
    Leave(*caller);
    const std::string after = read_file(resv_path_);
    if (c.stored) {
      // Two whole records are 372 bytes and the torn file 374. The cut takes it back to 372 and
      // the booking brings it to 558; without the cut the new record would start two bytes off and
      // be misread.
      ASSERT_EQ(after.size(), c.whole.size() + tamb::kReservationRecordSize);
      EXPECT_EQ(after.substr(0, c.whole.size()), c.whole);
      EXPECT_EQ(tamb::text_of(Records(after).back().holder), "John Smith");
      EXPECT_EQ(caller->received().find("could not be saved"), std::string::npos);
    } else {
      // Here the torn bytes stay as well: without the header letter the door may not assume that
      // the tail is its own to cut.
      EXPECT_EQ(after, before);
      EXPECT_NE(caller->received().find("Sorry, your reservation could not be saved."),
                std::string::npos);
    }
  }
}

TEST_F(MobraProgram, CallerAtTheLimitIsTold) {
  WriteReservations({tamb::header_record(), Reservation("John Smith", "20240309", At(10, 0))});
  auto caller = Start();
  caller->type("R\r");
  // The refusal comes straight after R, before any date is asked, and leads back to the menu
  // without a pause.
  ASSERT_TRUE(
      caller->expect("\r\n   Sorry, you have the maximum number of pending reservations (1)\r\n"
                     "Select an option: "));
  Leave(*caller);
  EXPECT_EQ(StoredRecords().size(), 2u);
}

// The faked day, March 2, is a Saturday and the caller has level 40 against the 50 the window asks
// for. 18:00 is refused, so the start of the window belongs to it; 17:59 on the same day and 18:00
// on Sunday are both free.
TEST_F(MobraProgram, SaturdayEveningWindowRefusesLevel40AtSixButNotBeforeOrOnSunday) {
  constexpr int kSaturday = 6;
  AddWindow(kSaturday, At(18, 0), At(23, 0), 50);
  // Raised so that the second booking is judged by the window and not stopped by the limit of one.
  config_.max_reservations = 5;
  auto caller = Start();
  ASSERT_NO_FATAL_FAILURE(AnswerBooking(*caller, "03/02/24", "18:00"));
  // The level is checked only after the caller has confirmed, and the refusal goes straight back
  // to the menu. Book cannot be used for it, because it waits for a pause.
  ASSERT_TRUE(caller->expect(
      "\r\nYour security level denies your reservation for this time.\r\nSelect an option: "));
  ASSERT_TRUE(caller->expect("Your choice? "));
  Book(*caller, "03/02/24", "17:59");
  Book(*caller, "03/03/24", "18:00");
  Leave(*caller);
  auto records = StoredRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], Reservation("John Smith", "20240302", At(17, 59)));
  EXPECT_EQ(records[2], Reservation("John Smith", "20240303", At(18, 0)));
}

TEST_F(MobraProgram, DailyRepetitionIsOfferedOnlyFromThePermanentLevel) {
  // The first caller is at level 40, below this, and the second exactly at it, which shows that
  // the level itself is enough.
  config_.permanent_security = 100;
  config_.max_reservations = 5;
  {
    auto caller = Start();
    caller->type("R\r");
    // Level 40 gets the date question directly after R, with no offer of a daily repetition.
    ASSERT_TRUE(caller->expect("R\r\nEnter the date that you wish"));
    caller->hang_up();
    EXPECT_EQ(caller->wait_exit(), 0);
  }
  WriteCaller("John Smith", 100);
  auto caller = Start();
  caller->type("R\r");
  ASSERT_TRUE(caller->expect("Is this reservation to be repeated daily (N/y)?"));
  // This question is ended with Enter, unlike the confirmation further down, which takes the key
  // alone.
  caller->type("y\r");
  // Choosing daily skips the date question, since the stored date is then the word DAILY.
  ASSERT_TRUE(caller->expect("y\r\nEnter the time that you wish to reserve on this BBS (HH:MM): "));
  caller->type("08:05\r");
  ASSERT_TRUE(caller->expect("(N/y)? "));
  caller->type("y");
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  caller->type("L\r");
  ASSERT_TRUE(caller->expect("List (A)ll reservations, or just (Y)ours (Y/A)? "));
  // Enter alone means the caller's own reservations, the same as Y.
  caller->type("\r");
  // Place 2 also shows that the first session, which ended in a hang-up, stored nothing. A daily
  // entry has its own wording, with a space before the colon.
  ASSERT_TRUE(
      caller->expect("\r\n   Reservation records for John Smith: \r\n\r\n"
                     "(2)      Date: Every day at : 08:05\r\n"));
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Leave(*caller);
  EXPECT_NE(read_file(dir_.file("tamb.log"))
                .find("John Smith has reserved this board Every day "
                      "at : 08:05\r\n"),
            std::string::npos);
  EXPECT_EQ(StoredRecords()[1], Reservation("John Smith", "DAILY", At(8, 5)));
}

// ---------------------------------------------------------------- listing

TEST_F(MobraProgram, ListingNumbersByPlaceAndNamesHoldersOnlyForTheSysop) {
  // The third reservation has status 'I' and must not appear in any listing below, not even in the
  // one with all reservations. It stands last, so the pending ones are at places 2 and 3.
  WriteReservations({tamb::header_record(), Reservation("Ann Lee", "20240305", At(9, 0)),
                     Reservation("Sam Sysop", "20240306", At(21, 15)),
                     Reservation("Sam Sysop", "20240307", At(8, 0), 'I')});
  WriteCaller("Sam Sysop", 100, "Sam Sysop");
  auto sysop = Start();
  // The listing made at start-up shows only the caller's own reservations and leaves out the name,
  // even for the sysop; names come only with A.
  EXPECT_NE(sysop->received().find("   Reservation records for Sam Sysop: \r\n\r\n"
                                   "(3)      Date: 03/06/2024 at: 21:15\r\n"),
            std::string::npos);
  sysop->type("L\r");
  ASSERT_TRUE(sysop->expect("(Y/A)? "));
  sysop->type("A\r");
  ASSERT_TRUE(
      sysop->expect("A\r\n(2) Ann Lee:      Date: 03/05/2024 at: 09:00\r\n"
                    "(3) Sam Sysop:      Date: 03/06/2024 at: 21:15\r\n"
                    " Press (Enter) to continue: "));
  sysop->type("\r");
  ASSERT_TRUE(sysop->expect("Your choice? "));
  Leave(*sysop);

  // The same file and the same sysop name, but now with an ordinary caller: the places are
  // unchanged and the holders' names are gone.
  WriteCaller("John Smith", 40, "Sam Sysop");
  auto caller = Start();
  caller->type("L\r");
  ASSERT_TRUE(caller->expect("(Y/A)? "));
  caller->type("A\r");
  ASSERT_TRUE(
      caller->expect("A\r\n(2)      Date: 03/05/2024 at: 09:00\r\n"
                     "(3)      Date: 03/06/2024 at: 21:15\r\n"));
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Leave(*caller);
}

TEST_F(MobraProgram, AnEmptySysopNameMakesNobodyTheSysop) {
  // John Smith needs a reservation of his own here, because a caller with none is not asked for a
  // number and the attempt on Ann Lee's could not be made.
  WriteReservations({tamb::header_record(), Reservation("Ann Lee", "20240305", At(9, 0)),
                     Reservation("John Smith", "20240306", At(9, 0))});
  auto caller = Start();  // the short DOOR.SYS has no sysop name
  caller->type("L\r");
  ASSERT_TRUE(caller->expect("(Y/A)? "));
  caller->type("A\r");
  ASSERT_TRUE(caller->expect("\r\n(2)      Date: 03/05/2024 at: 09:00\r\n"));
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Cancel(*caller, "2");
  Leave(*caller);
  // Cancel passes for a refusal too, so the text and the untouched record count are what prove
  // that nobody got the sysop's rights.
  EXPECT_NE(caller->received().find("This reservation is NOT yours!.  You can't delete it."),
            std::string::npos);
  EXPECT_EQ(StoredRecords().size(), 3u);
}

TEST_F(MobraProgram, LongListingPausesAfterTheTwentyFourthLineEnd) {
  std::vector<tamb::ReservationRecord> records = {tamb::header_record()};
  for (int day = 1; day <= 30; ++day) {
    char date[32];
    std::snprintf(date, sizeof date, "202404%.2d", day);
    records.push_back(Reservation("John Smith", date, At(10, 0)));
  }
  WriteReservations(records);
  auto caller = Start();
  // A first listing, so that the second one starts right after a fresh title.
  caller->type("L\r");
  ASSERT_TRUE(caller->expect("(Y/A)? "));
  caller->type("\r");
  // How many pauses the first listing needs depends on what was printed before it, so the loop
  // presses Enter until the menu shows up. The short wait of 1500 ms keeps each miss cheap.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(caller->expect(kPressEnter)) << caller->received();
    caller->type("\r");
    if (caller->expect("Your choice? ", 1500)) break;
  }
  caller->type("L\r");
  ASSERT_TRUE(caller->expect("(Y/A)? "));
  caller->type("Y\r");
  // Title (2 line ends), menu (6), listing head (4), then twelve reservations.
  ASSERT_TRUE(
      caller->expect("(12)      Date: 04/11/2024 at: 10:00\r\n"
                     "(13)      Date: 04/12/2024 at: 10:00\r\n" +
                     std::string(kPressEnter)))
      << caller->received();
  // Searches only behind the last pause prompt. If the door had gone on printing without waiting
  // for Enter, (14) would turn up there.
  EXPECT_EQ(caller->received().find("(14)", caller->received().rfind(kPressEnter)),
            std::string::npos);
  caller->type("\r");
  // The 18 reservations left, places 14 to 31, fit on one page, so the next pause is the closing
  // one.
  ASSERT_TRUE(
      caller->expect("(31)      Date: 04/30/2024 at: 10:00\r\n" + std::string(kPressEnter)));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Leave(*caller);
}

// ---------------------------------------------------------------- cancelling

TEST_F(MobraProgram, CancellingChecksTheNumberAndTheHolder) {
  WriteReservations({tamb::header_record(), Reservation("Ann Lee", "20240305", At(9, 0)),
                     Reservation("John Smith", "20240306", At(21, 15))});
  const size_t size_before = read_file(resv_path_).size();
  auto caller = Start();
  // The file has three records, so 4 is just past the end and 0 just before the start. Place 2
  // exists but belongs to Ann Lee, and that refusal is followed by a count of zero.
  const struct {
    const char* answer;
    const char* reply;
  } refusals[] = {
      {"0", "0\r\nReservation number out of range!\r\n"},
      {"4", "4\r\nReservation number out of range!\r\n"},
      {"1", "1\r\nReservation number out of range!\r\n"},  // the header stays
      {"2",
       "2\r\nThis reservation is NOT yours!.  You can't delete it.\r\n\r\n"
       "0 reservation(s) deleted.\r\n"},
  };
  for (const auto& r : refusals) {
    caller->type("C\r");
    // The offer is printed again before each question and lists the caller's own reservation under
    // its place in the file, 3, not under a running number.
    ASSERT_TRUE(caller->expect("(3)      Date: 03/06/2024 at: 21:15\r\n"));
    ASSERT_TRUE(caller->expect("Which reservation do you wish to cancel? "));
    caller->type(std::string(r.answer) + "\r");
    ASSERT_TRUE(caller->expect(r.reply)) << r.answer << caller->received();
    ASSERT_TRUE(caller->expect(kPressEnter));
    caller->type("\r");
    ASSERT_TRUE(caller->expect("Your choice? "));
    EXPECT_EQ(read_file(resv_path_).size(), size_before);
  }
  // Refused attempts leave no trace in the log; the file would exist if any of the four had been
  // written down.
  EXPECT_FALSE(file_exists(dir_.file("tamb.log")));

  caller->type("C\r");
  ASSERT_TRUE(caller->expect("Which reservation do you wish to cancel? "));
  caller->type("3\r");
  ASSERT_TRUE(caller->expect("3\r\n\r\n1 reservation(s) deleted.\r\n"));
  ASSERT_TRUE(caller->expect(kPressEnter));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  // Nothing left to offer: the listing says so and no number is asked.
  caller->type("C\r");
  ASSERT_TRUE(caller->expect("     No reservation records found!\r\n\r\nSelect an option: "));
  Leave(*caller);

  // The file becomes shorter by one whole record, so the cancelled reservation is taken out and
  // not merely marked.
  EXPECT_EQ(read_file(resv_path_).size(), size_before - tamb::kReservationRecordSize);
  EXPECT_EQ(StoredRecords(),
            (std::vector<tamb::ReservationRecord>{tamb::header_record(),
                                                  Reservation("Ann Lee", "20240305", At(9, 0))}));
  const std::string log = read_file(dir_.file("tamb.log"));
  EXPECT_EQ(Count(log, "\r\n"), 1u);
  EXPECT_NE(log.find(" | John Smith, cancelled 1 (all) reservations\r\n"), std::string::npos);
  // The rewrite goes through mobra.tmp, which must be gone once the cancel is complete.
  EXPECT_FALSE(file_exists(dir_.file("mobra.tmp")));
}

TEST_F(MobraProgram, CancelThatCannotRewriteTheFileChangesNothingAndSaysSo) {
  WriteReservations({tamb::header_record(), Reservation("John Smith", "20240306", At(9, 0))});
  const std::string before = read_file(resv_path_);
  // A directory in the temporary file's place can be neither removed nor replaced.
  ASSERT_EQ(::mkdir(dir_.file("mobra.tmp").c_str(), 0755), 0);
  auto caller = Start();
  caller->type("C\r");
  ASSERT_TRUE(caller->expect("Which reservation do you wish to cancel? "));
  caller->type("2\r");
  ASSERT_TRUE(caller->expect(
      "2\r\nSorry, the reservation file could not be rewritten; nothing was cancelled.\r\n" +
      std::string(kPressEnter)));
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Leave(*caller);
  // The old file must survive byte for byte when the rewrite fails, and with nothing cancelled
  // there is nothing to log either.
  EXPECT_EQ(read_file(resv_path_), before);
  EXPECT_FALSE(file_exists(dir_.file("tamb.log")));
}

// A reservation file the sysop linked into place is listed, but a cancel is a
// rewrite, never made through a link: the caller hears nothing was cancelled,
// the sysop why, and the file the link leads to stays as it was.
TEST_F(MobraProgram, ACancelThroughALinkIsRefusedAndSaysSo) {
  TempDir outside;
  const std::string target = outside.file("reserve.dat");
  write_file(target,
             Bytes({tamb::header_record(), Reservation("John Smith", "20240306", At(9, 0))}));
  const std::string before = read_file(target);
  ::unlink(resv_path_.c_str());
  ASSERT_EQ(::symlink(target.c_str(), resv_path_.c_str()), 0);
  auto caller = Start();
  // Reading through the link is allowed: the reservation shows up in the listing at start-up.
  EXPECT_NE(caller->received().find("(2)      Date: 03/06/2024 at: 09:00"), std::string::npos)
      << caller->received();
  caller->type("C\r");
  ASSERT_TRUE(caller->expect("Which reservation do you wish to cancel? "));
  caller->type("2\r");
  ASSERT_TRUE(caller->expect(
      "2\r\nSorry, the reservation file could not be rewritten; nothing was cancelled.\r\n" +
      std::string(kPressEnter))) << caller->received();
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Leave(*caller);
  // Read by its own path, so the check holds for the target itself and not for whatever stands at
  // the link's place by now.
  EXPECT_EQ(read_file(target), before);
  EXPECT_NE(caller->sysop_output().find(resv_path_ + " is not a regular file but a symbolic link"),
            std::string::npos)
      << caller->sysop_output();
}

// ---------------------------------------------------------------- hang-up

TEST_F(MobraProgram, HangUpAtAnyQuestionEndsTheDoor) {
  // The keys of a case go out in one piece, and the door takes them as the answers to its
  // successive questions. The third case gets as far as the confirmation, where a whole booking is
  // waiting for its last key.
  const struct {
    const char* keys;      // typed at the menu
    const char* question;  // where the caller hangs up
  } cases[] = {
      {"x\r", "Your choice? "},
      {"R\r", "(MM/DD/YY): "},
      {"R\r03/09/24\r10:00\r", "(N/y)? "},
      {"L\r", "(Y/A)? "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    auto caller = Start();
    caller->type(c.keys);
    ASSERT_TRUE(caller->expect(c.question));
    caller->hang_up();
    // The kit takes about five seconds of lost carrier before it ends the session.
    EXPECT_EQ(caller->wait_exit(10000), 0);
  }
  // Checked once for all four sessions, as they share the file: not even the booking left at its
  // confirmation was stored.
  EXPECT_EQ(StoredRecords().size(), 1u);
}

// ---------------------------------------------------------------- several nodes

TEST_F(MobraProgram, EightNodesBookingAndCancellingAtOnceLoseNothing) {
  constexpr int kNodes = 8;
  config_.multinode = 'Y';
  // Each caller makes three bookings, so the limit of one has to go; a refusal would break the
  // script at the missing date question.
  config_.max_reservations = 10;
  WriteConfig();
  tamb::ReservationRecord header = tamb::header_record();
  WriteReservations({header});

  std::vector<std::unique_ptr<Caller>> callers;
  std::vector<std::string> names;
  for (int n = 0; n < kNodes; ++n) {
    names.push_back("Caller Number" + std::to_string(n));
    // Each node has its own directory for the drop file only. Configuration, reservation file,
    // working directory and with it the lock and the log are common to all.
    const std::string node_dir = dir_.file("node" + std::to_string(n));
    ::mkdir(node_dir.c_str(), 0755);
    write_file(node_dir + "/DOOR.SYS", DoorSys(names.back(), 40));
    callers.push_back(Launch({kMobra, config_path_, resv_path_, node_dir + "/DOOR.SYS"}));
  }

  // Holds every node back until all have made their first two bookings, so the cancels and the
  // third bookings really fall together.
  std::latch both_booked(kNodes);
  // Each thread writes only its own element, so no mutex is needed. That holds for int but would
  // not for vector<bool>, whose neighbouring elements share memory.
  std::vector<int> deleted(kNodes, 0);
  // The threads only note their failures here, and the main thread reports them after the join,
  // together with the node's number.
  std::vector<std::string> failures(kNodes);
  auto script = [&](int n) {
    Caller& c = *callers[n];
    auto fail = [&](const std::string& what) {
      // Keeps the first failure, since later ones in the same script are usually its consequences.
      if (failures[n].empty()) failures[n] = what + "\n" + c.received();
    };
    // Listings page, so a prompt to press Enter may come before the awaited text;
    // what went by is kept in `passed`.
    std::string passed;
    auto until = [&](std::string_view text) {
      for (;;) {
        // The result is the index of the text that came first: 0 is the awaited one, 1 the pause,
        // which is answered before waiting on, and a negative value means that neither came in
        // time.
        int got = c.expect_first({text, kPressEnter}, 30000);
        if (got >= 0) passed += c.last_match();
        if (got == 0) return true;
        if (got < 0) return false;
        c.type("\r");
      }
    };
    auto book = [&](int k) {
      char date[32];
      // Each node books on a day of its own, node 0 on April 1, at 10:00, 11:00 and 12:00.
      std::snprintf(date, sizeof date, "04/%.2d/24", n + 1);
      char time[32];
      std::snprintf(time, sizeof time, "%.2d:00", k + 10);
      c.type("R\r");
      if (!until("(MM/DD/YY): ")) return fail("date");
      c.type(std::string(date) + "\r");
      if (!until("(HH:MM): ")) return fail("time");
      c.type(std::string(time) + "\r");
      if (!until("(N/y)? ")) return fail("confirm");
      c.type("y");
      // Waits for the pause itself and not through `until`, which would treat it as a page break
      // and answer it.
      if (c.expect_first({kPressEnter}, 30000) != 0) return fail("stored");
      c.type("\r");
      if (!until("Your choice? ")) return fail("menu");
    };
    auto cancel_first_own = [&]() {
      // Drops everything seen earlier, so that the place is taken from the listing printed for
      // this cancel.
      passed.clear();
      c.type("C\r");
      if (!until("Which reservation do you wish to cancel? ")) return fail("which");
      const std::string listing = passed;
      const size_t open = listing.find("\r\n(");
      if (open == std::string::npos) return fail("no listing");
      // Cuts the number out of the first listed line. With "\r\n(12)" at position 0 the ')' is at
      // 5, so the length is 5 - 0 - 3 = 2 and the place "12".
      const std::string place = listing.substr(open + 3, listing.find(')', open) - open - 3);
      c.type(place + "\r");
      // The place may since hold someone else's reservation or lie past the end.
      int got = c.expect_first({"1 reservation(s) deleted.", "0 reservation(s) deleted.",
                                "Reservation number out of range!"},
                               30000);
      if (got < 0) return fail("cancel");
      // Only a confirmed deletion counts. Another node's cancel can shift the places between
      // listing and answer, and then the attempt may rightly delete nothing.
      if (got == 0) deleted[n] = 1;
      if (!until("Your choice? ")) return fail("menu after cancel");
    };
    if (!until("Your choice? ")) return fail("first menu");
    book(0);
    book(1);
    both_booked.count_down();
    both_booked.wait();
    // Half the nodes cancel while the other half book.
    if (n % 2 == 0) {
      cancel_first_own();
      book(2);
    } else {
      book(2);
      cancel_first_own();
    }
    c.type("E\r");
    if (c.wait_exit(30000) != 0) fail("exit");
  };
  std::vector<std::thread> threads;
  // One thread per node, so each dialogue moves at its own pace and the doors compete for the
  // file.
  for (int n = 0; n < kNodes; ++n) threads.emplace_back(script, n);
  for (auto& t : threads) t.join();
  for (int n = 0; n < kNodes; ++n) EXPECT_EQ(failures[n], "") << n;

  const std::string bytes = read_file(resv_path_);
  // A size that is no multiple of the record size would mean that two writes had run into each
  // other.
  EXPECT_EQ(bytes.size() % tamb::kReservationRecordSize, 0u);
  auto records = Records(bytes);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], header);
  std::map<std::string, int> held;
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].status, 'P') << i;
    EXPECT_EQ(tamb::text_of(records[i].holder), tamb::text_of(records[i].booked_by)) << i;
    ++held[std::string(tamb::text_of(records[i].holder))];
  }
  int total_deleted = 0;
  for (int n = 0; n < kNodes; ++n) {
    // Three bookings less the one the node saw deleted. The check per name also catches a cancel
    // that took another caller's record, which the total alone would miss.
    EXPECT_EQ(held[names[n]], 3 - deleted[n]) << names[n];
    total_deleted += deleted[n];
  }
  // The header and 24 bookings, less the deletions. A booking appended while another node rewrites
  // the file would be missing here if the lock did not keep the two apart.
  EXPECT_EQ(records.size(), static_cast<size_t>(1 + 3 * kNodes - total_deleted));
  const std::string log = read_file(dir_.file("tamb.log"));
  // Bookings are logged when made and cancels add lines of their own, so all 24 stay in the log
  // whatever was deleted later.
  EXPECT_EQ(Count(log, " has reserved this board "), static_cast<size_t>(3 * kNodes));
  EXPECT_EQ(Count(log, ", cancelled 1 (all) reservations"), static_cast<size_t>(total_deleted));
}

// ---------------------------------------------------------------- the log and the node lock

TEST_F(MobraProgram, LogLinesOfABookingAndACancelEndInCrLfAfterOlderLfLines) {
  // Two lines that end in LF alone, standing for a log that was begun by another writer.
  const std::string older =
      "03/01/24 | 09:00:00 | Ann Lee has reserved this board 03/05/2024 at: 09:00\n"
      "03/01/24 | 09:30:00 | a line of a Linux node that wrote LF\n";
  write_file(dir_.file("tamb.log"), older);
  WriteReservations({tamb::header_record()});
  auto caller = Start();
  Book(*caller, "03/09/24", "18:30");
  Cancel(*caller, "2");
  Leave(*caller);
  const std::string log = read_file(dir_.file("tamb.log"));
  // The old part must stay as it is: new lines are appended, and the older line ends are not
  // converted.
  ASSERT_EQ(log.substr(0, older.size()), older);
  const std::vector<std::string> events =
      testing_support::appended_events(log, older.size(), "03/02/24 | 10:0");
  EXPECT_EQ(events,
            (std::vector<std::string>{"John Smith has reserved this board 03/09/2024 at: 18:30",
                                      "John Smith, cancelled 1 (all) reservations"}));
}

TEST_F(MobraProgram, BookingWhileAnotherNodeHoldsTheLockIsStoredAndLoggedOnceItIsFree) {
  config_.multinode = 'Y';
  WriteReservations({tamb::header_record()});
  auto caller = Start();
  // Taken only after Start, so that the door is already at its menu and the booking is the first
  // step that can meet the held lock.
  OtherNodeLock other(dir_.file("tamb.lck"));
  caller->type("R\r03/09/24\r18:30\r");
  ASSERT_TRUE(caller->expect("Is this information correct (N/y)? "));
  caller->type("y");
  ASSERT_TRUE(caller->expect("\r\n"));  // the answer was taken; the door waits for the lock
  // A door that ignored the lock would have stored and logged well within this second; the two
  // checks below show that it did neither.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(StoredRecords().size(), 1u);
  EXPECT_FALSE(file_exists(dir_.file("tamb.log")));
  other.release();
  ASSERT_TRUE(caller->expect(kPressEnter));
  // The matched text includes what came before the pause, so an apology for a failed booking would
  // be found in it.
  EXPECT_EQ(caller->last_match().find("Sorry"), std::string::npos);
  caller->type("\r");
  ASSERT_TRUE(caller->expect("Your choice? "));
  Leave(*caller);
  EXPECT_EQ(StoredRecords(),
            (std::vector<tamb::ReservationRecord>{
                tamb::header_record(), Reservation("John Smith", "20240309", At(18, 30))}));
  EXPECT_EQ(Count(read_file(dir_.file("tamb.log")), " has reserved this board "), 1u);
}

TEST_F(MobraProgram, CallerWhoHangsUpWhileTheLockIsHeldEndsTheDoorWithStatusZeroAndNothingStored) {
  config_.multinode = 'Y';
  WriteReservations({tamb::header_record()});
  auto caller = Start();
  OtherNodeLock other(dir_.file("tamb.lck"));
  caller->type("R\r03/09/24\r18:30\r");
  ASSERT_TRUE(caller->expect("Is this information correct (N/y)? "));
  caller->type("y");
  ASSERT_TRUE(caller->expect("\r\n"));
  caller->hang_up();
  // Within the kit's usual carrier-loss time, while the lock is still held here.
  EXPECT_EQ(caller->wait_exit(10000), 0);
  other.release();
  // With the test's own lock gone, any lock still found would have been left by the door that has
  // ended.
  EXPECT_FALSE(node_lock_taken(dir_.file("tamb.lck")));
  EXPECT_EQ(StoredRecords(), std::vector<tamb::ReservationRecord>{tamb::header_record()});
  EXPECT_FALSE(file_exists(dir_.file("tamb.log")));
  EXPECT_FALSE(file_exists(dir_.file("mobra.tmp")));
}

// A lock file that cannot be opened ends the session where the booking takes
// the lock: the door session is closed first, then the sysop reads the DOS
// text, and the program ends with status 3. Nothing is stored, and the caller
// is not told of a booking that failed.
TEST_F(MobraProgram, LockFileThatCannotBeOpenedEndsTheBookingWithStatusThree) {
  config_.multinode = 'Y';
  WriteReservations({tamb::header_record()});
  // A directory under the lock file's name cannot be opened for writing, not even by root.
  ASSERT_EQ(mkdir(dir_.file("tamb.lck").c_str(), 0755), 0);
  auto caller = Start();
  AnswerBooking(*caller, "03/09/24", "18:30");
  // Status 3 sets this apart from the usage error with 1 and from an ordinary end or a hang-up
  // with 0.
  EXPECT_EQ(caller->wait_exit(), 3);
  EXPECT_EQ(caller->sysop_output(), "Unable to open tamb.lck\n");  // in the current directory
  EXPECT_EQ(caller->received().find("Sorry"), std::string::npos);
  EXPECT_EQ(StoredRecords(), std::vector<tamb::ReservationRecord>{tamb::header_record()});
  EXPECT_FALSE(file_exists(dir_.file("tamb.log")));
}

TEST_F(MobraProgram, FortyEightNodesBookingAtTheSameMomentAreAllStoredLoggedAndToldSo) {
  constexpr int kNodes = 48;
  // The limit stays at one, which is enough, as each caller books once. All 48 ask for the same
  // day and time, and each must be accepted: a time already taken is no ground for refusal.
  config_.multinode = 'Y';
  WriteConfig();
  WriteReservations({tamb::header_record()});
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Caller>> callers;
  for (int n = 0; n < kNodes; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "Caller %.2d", n);
    names.push_back(name);
    const std::string node_dir = dir_.file("node" + std::to_string(n));
    ASSERT_EQ(::mkdir(node_dir.c_str(), 0755), 0);
    write_file(node_dir + "/DOOR.SYS", DoorSys(name, 40));
    callers.push_back(Launch({kMobra, config_path_, resv_path_, node_dir + "/DOOR.SYS"}));
  }
  // The nodes are led one after another to the confirmation, so that all of them are a single key
  // away from storing when the lock is taken.
  for (auto& c : callers) {
    ASSERT_TRUE(c->expect(kPressEnter, 30000)) << c->received();
    c->type("\r");
    ASSERT_TRUE(c->expect("Your choice? ", 30000)) << c->received();
    c->type("R\r03/09/24\r18:30\r");
    ASSERT_TRUE(c->expect("Is this information correct (N/y)? ", 30000)) << c->received();
  }
  // Every node answers while the lock is taken, and goes for it when it is freed.
  OtherNodeLock other(dir_.file("tamb.lck"));
  for (auto& c : callers) c->type("y");
  // The line end after "y" shows that the answer was taken. Waiting for it at each node before the
  // release makes sure that they all compete for the lock.
  for (auto& c : callers) ASSERT_TRUE(c->expect("\r\n", 30000));
  other.release();
  for (int n = 0; n < kNodes; ++n) {
    SCOPED_TRACE(names[n]);
    Caller& c = *callers[n];
    ASSERT_TRUE(c.expect(kPressEnter, 30000)) << c.received();
    EXPECT_EQ(c.last_match().find("Sorry"), std::string::npos) << c.last_match();
    c.type("\r");
    ASSERT_TRUE(c.expect("Your choice? ", 30000));
    c.type("E\r");
  }
  for (int n = 0; n < kNodes; ++n) EXPECT_EQ(callers[n]->wait_exit(30000), 0) << names[n];

  const auto records = StoredRecords();
  // 48 bookings and the header. Two appends landing on the same place would leave fewer records.
  ASSERT_EQ(records.size(), static_cast<size_t>(kNodes + 1));
  std::map<std::string, int> held;
  for (size_t i = 1; i < records.size(); ++i) ++held[std::string(tamb::text_of(records[i].holder))];
  const std::string log = read_file(dir_.file("tamb.log"));
  // One line per booking and no others, so a failed attempt that was logged and then repeated
  // would show here.
  EXPECT_EQ(Count(log, "\r\n"), static_cast<size_t>(kNodes));
  // The totals alone could hide one caller stored twice and another lost, so each name is checked
  // for exactly one record and one complete log line.
  for (const std::string& name : names) {
    EXPECT_EQ(held[name], 1) << name;
    EXPECT_EQ(Count(log, " | " + name + " has reserved this board 03/09/2024 at: 18:30\r\n"), 1u)
        << name;
  }
}

}  // namespace
