// BBSDEV.DRP end to end: velan and mobra started by a Linux BBS that writes the new
// drop file, with the caller on standard input and output.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "common/config_record.h"
#include "common/cp437.h"
#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/child_process.h"
#include "testing/site_config.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::LineKind;
using testing_support::TempDir;
using testing_support::write_file;

// Each door started here, through Run or directly, gets this as its clock, so dates in the tests
// are fixed against it: a reservation for 2024-03-03 is always one day ahead.
const char kMoment[] = "2024-03-02 10:00:00";

// Keys are line numbers counted from 1, and the map hands them back in ascending order, so the
// text comes out in file order. A test names just the lines it cares about: {{18, "7"}} moves the
// caller from node 4 to node 7 and leaves the other eighteen lines alone.
std::string Bbsdev(const std::map<int, std::string>& changes = {}) {
  std::map<int, std::string> l = {
      {1, "1.0"},        {2, "stdio"},
      {3, ""},           {4, "Jane Doe"},
      {5, "42"},         {6, "80"},
      {7, "24"},         {8, "N"},
      {9, "N"},          {10, ""},
      {11, ""},          {12, "IBM437"},
      {13, "en"},        {14, "Some BBS 1.0"},
      {15, "Night Owl"}, {16, "Sam Sysop"},
      {17, "50"},        {18, "4"},
      {19, "N"},
  };
  for (const auto& [n, text] : changes) l[n] = text;
  std::string out;
  // Empty values still get their CR LF; without it the lines after them would move up and be read
  // as other fields.
  for (const auto& [n, text] : l) out += text + "\r\n";
  return out;
}

class BbsdevProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::write_config(dir_.file("velan.cfg"),
                                  testing_support::site_config(dir_.path() + "/", "UTC"));
  }
  // The drop file must be written before this call, because the door is given just its path, or
  // "-" to take the path from the environment. Words in extra follow the drop file argument, as in
  // "hex --charset utf-8".
  std::unique_ptr<Caller> Run(const char* program, const std::string& drop_argument,
                              std::vector<std::string> env = {}, LineKind line = LineKind::kPipe,
                              std::vector<std::string> extra = {}) {
    CallerOptions options;
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // by address. The test door takes the drop file alone, while velan and mobra want the
    // configuration and the reservation file before it.
    if (program == std::string(TESTDOOR_BIN)) {
      options.argv = {program, drop_argument};
    } else {
      options.argv = {program, dir_.file("velan.cfg"), dir_.file("resv.dat"), drop_argument};
    }
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.cwd = dir_.path();
    options.faketime = kMoment;
    options.line = line;
    options.env = std::move(env);
    return std::make_unique<Caller>(options);
  }
  // gtest builds a new fixture for each test, so no files carry over between tests. Passes of a
  // loop inside one test do share the directory, which is why they write their drop file again.
  TempDir dir_;
};

TEST_F(BbsdevProgram, VelanGreetsWithTheBbsNameAndNodeOfTheFile) {
  write_file(dir_.file("bbsdev.drp"), Bbsdev());
  auto velan = Run(VELAN_BIN, dir_.file("bbsdev.drp"));
  // A wrong greeting is recorded and the test goes on, but a missing prompt stops it, as there
  // would be nothing to answer.
  EXPECT_TRUE(velan->expect("Welcome to Night Owl, Node #4")) << velan->received();
  ASSERT_TRUE(velan->expect("Press (Enter) to continue:")) << velan->received();
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
}

TEST_F(BbsdevProgram, ADashReadsTheFileTheEnvironmentNames) {
  write_file(dir_.file("node4.info"), Bbsdev({{18, "7"}}));
  auto velan = Run(VELAN_BIN, "-", {"BBSDEV_DRP=" + dir_.file("node4.info")});
  EXPECT_TRUE(velan->expect("Welcome to Night Owl, Node #7")) << velan->received();
  ASSERT_TRUE(velan->expect("Press (Enter) to continue:")) << velan->received();
  velan->type("\r");
  EXPECT_EQ(velan->wait_exit(), 0);
}

TEST_F(BbsdevProgram, ARefusedFileIsAnOpenDoorErrorWithItsReasonForTheSysopOnly) {
  write_file(dir_.file("BBSDEV.DRP"), Bbsdev({{2, "carrier-pigeon"}}));
  auto velan = Run(VELAN_BIN, dir_.file("BBSDEV.DRP"));
  // A refusal also exits with 0, so the status cannot tell it from a normal run and the messages
  // have to be checked.
  EXPECT_EQ(velan->wait_exit(), 0);
  // The caller's side must have ended before its text is searched for something that should be
  // absent; otherwise late output could be missed.
  velan->wait_line_closed();
  EXPECT_NE(velan->sysop_output().find("Open door error! 2 " + dir_.file("BBSDEV.DRP") +
                                       "\n"
                                       "BBSDEV.DRP line 2: unknown communications type "
                                       "\"carrier-pigeon\"\n"),
            std::string::npos)
      << velan->sysop_output();
  EXPECT_EQ(velan->received().find("BBSDEV"), std::string::npos) << velan->received();
}

// CSI (9Bh) and the other C1 controls, as UTF-8 and as lone bytes, in the lines a
// refusal or a notice quotes: none reaches the sysop's terminal.
TEST_F(BbsdevProgram, NoC1ControlOfTheFileReachesTheSysop) {
  // The first form is the two-byte UTF-8 encoding of U+009B, the second the bare byte.
  for (const char* csi : {"\xC2\x9B", "\x9B"}) {
    for (int line : {1, 2, 12}) {
      // For the one-byte form csi[1] is the terminating zero, which picks "as a byte".
      SCOPED_TRACE(std::to_string(line) + (csi[1] ? " as UTF-8" : " as a byte"));
      const std::string value = std::string(line == 1 ? "1.0" : line == 2 ? "socket" : "UTF-8") +
                                csi + "2J" + csi + "31m";
      write_file(dir_.file("BBSDEV.DRP"), Bbsdev({{line, value}}));
      auto door = Run(VELAN_BIN, dir_.file("BBSDEV.DRP"));
      if (line == 12) {
        ASSERT_TRUE(door->expect("Press (Enter) to continue:")) << door->sysop_output();
        door->type("\r\r\r\r");
      }
      EXPECT_EQ(door->wait_exit(), 0);
      const std::string sysop = door->sysop_output();
      // This shows that the message about the line was really printed; without it the next check
      // would also pass on empty output.
      EXPECT_NE(sysop.find(line == 12 ? "Character set" : "BBSDEV.DRP line"), std::string::npos)
          << sysop;
      // One search covers both forms, since the UTF-8 encoding ends in the same byte 9Bh.
      EXPECT_EQ(sysop.find('\x9B'), std::string::npos) << sysop;
    }
  }
}

// A BBSDEV.DRP planted as a link to a file only its owner may read: the file's
// first line never reaches the sysop's messages; a link another user made to a
// file not theirs is not followed at all.
TEST_F(BbsdevProgram, ALinkToAPrivateFileShowsNothingOfIt) {
  TempDir outside;
  const std::string secret = outside.file("secret");
  write_file(secret, Bbsdev({{1, "hunter2-root-password"}}));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(secret.c_str(), dir_.file("BBSDEV.DRP").c_str()), 0);
  auto velan = Run(VELAN_BIN, dir_.file("BBSDEV.DRP"));
  EXPECT_EQ(velan->wait_exit(), 0);
  // Just the start of the message is compared; what matters is that the door refused and, below,
  // that neither side saw the marker.
  EXPECT_NE(velan->sysop_output().find("Open door error! 2 "), std::string::npos)
      << velan->sysop_output();
  EXPECT_EQ(velan->sysop_output().find("hunter2"), std::string::npos) << velan->sysop_output();
  EXPECT_EQ(velan->received().find("hunter2"), std::string::npos) << velan->received();
}

TEST_F(BbsdevProgram, ALinkAnotherUserMadeToAFileNotTheirsIsNotFollowed) {
  // Giving a link to another user with lchown needs root.
  if (::geteuid() != 0) {
    SKIP_UNLESS_CI("planting another user's link needs root");
  }
  TempDir outside;
  const std::string secret = outside.file("secret");
  // Apart from the name this is a valid drop file, so if the link were followed the door would
  // start a normal session instead of refusing.
  write_file(secret, Bbsdev({{4, "Private Person"}}));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string link = dir_.file("BBSDEV.DRP");
  // The target belongs to root, who runs this test. The first owner therefore matches the target's
  // and the second does not, with all else equal.
  for (uid_t owner : {uid_t{0}, uid_t{65534}}) {
    SCOPED_TRACE(owner);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    // lchown changes the link itself. chown would follow it and hand over the target, so that link
    // and file no longer differed in the way the test needs.
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
    auto velan = Run(VELAN_BIN, link);
    if (owner == 0) {  // the sysop's own link is followed
      ASSERT_TRUE(velan->expect("Press (Enter) to continue:")) << velan->sysop_output();
      velan->type("\r\r\r\r");
      EXPECT_EQ(velan->wait_exit(), 0);
      continue;
    }
    EXPECT_EQ(velan->wait_exit(), 0);
    EXPECT_NE(velan->sysop_output().find("Open door error! 2 " + link + "\n" + link +
                                         " is a link another user made to a file not theirs\n"),
              std::string::npos)
        << velan->sysop_output();
    EXPECT_EQ(velan->received().find("Private"), std::string::npos) << velan->received();
  }
}

// The access level the door takes from the file decides whether a caller may book
// a daily reservation.
TEST_F(BbsdevProgram, MobraOffersDailyBookingsByTheFilesAccessLevel) {
  struct Case {
    const char* level;
    bool daily;
  };
  for (const Case& c : {Case{"50", false}, Case{"cosysop", true}, Case{"sysop", true}}) {
    SCOPED_TRACE(c.level);
    write_file(dir_.file("bbsdev.drp"), Bbsdev({{17, c.level}}));
    auto mobra = Run(MOBRA_BIN, dir_.file("bbsdev.drp"));
    ASSERT_TRUE(mobra->expect(" Press (Enter) to continue: ")) << mobra->received();
    mobra->type("\r");
    ASSERT_TRUE(mobra->expect("Your choice? ")) << mobra->received();
    mobra->type("R\r");
    // The result is the index of the text that came: 0 for the daily question, 1 when mobra goes
    // straight to the date.
    const int asked = mobra->expect_first(
        {"Is this reservation to be repeated daily (N/y)?", "Enter the date that you wish"});
    EXPECT_EQ(asked, c.daily ? 0 : 1) << mobra->received();
    // The booking is left half made; a caller who hangs up in the middle of a question must still
    // give exit status 0.
    mobra->hang_up();
    EXPECT_EQ(mobra->wait_exit(), 0);
  }
}

// "sysop" makes the caller the sysop, who sees the holder of every reservation.
TEST_F(BbsdevProgram, MobraTreatsTheLevelSysopAsTheSysop) {
  // The holder is not Jane Doe, the caller in the drop file, so the name can be shown to her by
  // her level alone.
  tamb::ReservationRecord other;
  other.status = 'P';
  tamb::set_text(other.date, "20240303");
  // Seconds since midnight: 9 * 3600 = 32400, which the listing below shows as 09:00.
  other.start_seconds = 9 * 3600;
  tamb::set_text(other.holder, "Other Caller");
  tamb::set_text(other.booked_by, "Other Caller");
  std::string file;
  // The header record comes first in the file and the reservations follow it.
  for (const auto& r : {tamb::header_record(), other}) {
    const tamb::ReservationBytes b = tamb::encode_reservation(r);
    file.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  struct Case {
    const char* level;
    bool sees_holder;
  };
  // "cosysop" is enough for daily bookings in the test above but not for seeing holders, so the
  // two rights are checked apart.
  for (const Case& c : {Case{"cosysop", false}, Case{"sysop", true}}) {
    SCOPED_TRACE(c.level);
    write_file(dir_.file("resv.dat"), file);
    write_file(dir_.file("bbsdev.drp"), Bbsdev({{17, c.level}}));
    auto mobra = Run(MOBRA_BIN, dir_.file("bbsdev.drp"));
    ASSERT_TRUE(mobra->expect(" Press (Enter) to continue: ")) << mobra->received();
    mobra->type("\r");
    ASSERT_TRUE(mobra->expect("Your choice? ")) << mobra->received();
    mobra->type("L\r");
    ASSERT_TRUE(mobra->expect("(Y/A)? ")) << mobra->received();
    mobra->type("A\r");
    ASSERT_TRUE(mobra->expect("Date: 03/03/2024 at: 09:00")) << mobra->received();
    // Comparing the two truth values tests both directions: the name must be there for "sysop" and
    // must be absent for "cosysop".
    EXPECT_EQ(mobra->last_match().find("Other Caller: ") != std::string::npos, c.sees_holder)
        << mobra->last_match();
    mobra->hang_up();
    EXPECT_EQ(mobra->wait_exit(), 0);
  }
}

// ---------------------------------------------------------------- character sets

// A CP437 frame around an o-umlaut, as a sysop's display file would hold it.
constexpr char kFrame[] = "\xC9\xCD\xBB\r\n\xBA\x94\xBA\r\n\xC8\xCD\xBC\r\n";

TEST_F(BbsdevProgram, AUtf8CallerOnAPtyGetsDisplayFilesAsUtf8) {
  for (const char* program : {VELAN_BIN, MOBRA_BIN}) {
    SCOPED_TRACE(program);
    write_file(dir_.file("velanin.asc"), kFrame);
    write_file(dir_.file("mobrain.asc"), kFrame);
    write_file(dir_.file("bbsdev.drp"), Bbsdev({{12, "UTF-8"}}));
    auto door = Run(program, dir_.file("bbsdev.drp"), {}, LineKind::kSocketPair);
    ASSERT_TRUE(door->expect("Press (Enter) to continue:")) << door->received();
    const std::string got = door->received();
    std::string as_cp437;
    // The whole stream has to convert, prompts included, so a single CP437 byte sent raw anywhere
    // would fail here. The converted text itself is not used.
    EXPECT_TRUE(tamb::utf8_to_cp437(got, &as_cp437)) << "not UTF-8: " << got;
    // The nine CP437 characters become 26 bytes: eight box drawings of three bytes each, such as
    // C9h to E2 95 94, and the o-umlaut, 94h to C3 B6.
    EXPECT_NE(got.find("\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\r\n"  // box drawings
                       "\xE2\x95\x91\xC3\xB6\xE2\x95\x91\r\n"
                       "\xE2\x95\x9A\xE2\x95\x90\xE2\x95\x9D\r\n"),
              std::string::npos)
        << got;
    door->hang_up();
    EXPECT_EQ(door->wait_exit(), 0);
  }
}

TEST_F(BbsdevProgram, AnIbm437CallerGetsTheBytesUnchanged) {
  write_file(dir_.file("velanin.asc"), kFrame);
  write_file(dir_.file("bbsdev.drp"), Bbsdev({{12, "IBM437"}}));
  auto velan = Run(VELAN_BIN, dir_.file("bbsdev.drp"), {}, LineKind::kSocketPair);
  ASSERT_TRUE(velan->expect("Press (Enter) to continue:")) << velan->received();
  // The umlaut's 94h must come through as that one byte, which is not valid UTF-8 on its own.
  EXPECT_NE(velan->received().find(kFrame), std::string::npos) << velan->received();
  velan->hang_up();
  EXPECT_EQ(velan->wait_exit(), 0);
}

// What the caller types in UTF-8 reaches the door as CP437: the e-acute is the one
// byte 82h; as IBM437 the same keys are the two bytes the terminal sent.
TEST_F(BbsdevProgram, TypedUtf8ArrivesAsItsCp437ByteAndCharsetOnTheCommandLineWins) {
  struct Case {
    const char* file_charset;
    std::vector<std::string> extra;
    const char* got;
  };
  // The first two cases follow the file; the last two override it in each direction, once with the
  // value as a separate word in lower case and once after "=". In the results 5a is the Z,
  // followed by 82 or by c3 a9.
  const Case kCases[] = {
      {"UTF-8", {"hex"}, "[5a82]"},
      {"IBM437", {"hex"}, "[5ac3a9]"},
      {"IBM437", {"hex", "--charset", "utf-8"}, "[5a82]"},
      {"UTF-8", {"hex", "--charset=IBM437"}, "[5ac3a9]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.got);
    write_file(dir_.file("bbsdev.drp"), Bbsdev({{12, c.file_charset}}));
    auto door = Run(TESTDOOR_BIN, dir_.file("bbsdev.drp"), {}, LineKind::kPty, c.extra);
    ASSERT_TRUE(door->expect("Say: ")) << door->received();
    door->type("Z\xC3\xA9\r");
    ASSERT_TRUE(door->expect(c.got)) << door->received();
    ASSERT_TRUE(door->expect("Say: "));
    // An empty line ends the test door.
    door->type("\r");
    EXPECT_EQ(door->wait_exit(), 0);
  }
}

// A 16 KiB welcome screen of box characters, to a caller on a socket pair who reads
// at once: every character set gets the whole screen (a UTF-8 caller three bytes
// for each), and the door waits at its prompt rather than hanging up.
TEST_F(BbsdevProgram, ALongScreenOfBoxCharactersReachesEveryCharsetWhole) {
  // Rows are 80 bytes, 78 characters and CR LF. The loop stops after 204 of them, at 16320 bytes,
  // as one more would pass 16384.
  std::string screen;
  while (screen.size() + 80 <= 16384) screen += std::string(78, '\xC4') + "\r\n";
  // The remaining 64 bytes are filled with another box character and have no line end, so a lost
  // tail shows up as a missing match.
  screen += std::string(16384 - screen.size(), '\xCD');
  ASSERT_EQ(screen.size(), 16384u);
  write_file(dir_.file("vewel.asc"), screen);
  struct Case {
    const char* charset;
    // The exact bytes the caller should receive. For UTF-8 that is 15976 characters of three bytes
    // plus 408 bytes of line ends, 48336 in all.
    std::string wire;
  };
  const Case kCases[] = {
      {"UTF-8", tamb::cp437_to_utf8(screen)},
      {"IBM437", screen},
      {"US-ASCII", tamb::cp437_to_ascii(screen)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.charset);
    write_file(dir_.file("bbsdev.drp"), Bbsdev({{12, c.charset}, {7, "0"}}));
    auto velan = Run(VELAN_BIN, dir_.file("bbsdev.drp"), {}, LineKind::kSocketPair);
    ASSERT_TRUE(velan->expect("Press (Enter) to continue:", 10000))
        << velan->received().size() << " bytes received\n"
        << velan->sysop_output();
    EXPECT_NE(velan->received().find(c.wire), std::string::npos);
    velan->type("\r\r\r\r");
    EXPECT_EQ(velan->wait_exit(), 0);
  }
}

// The same screen to a caller on a telnet socket (DOOR32.SYS comm type 2), where
// the telnet layer holds what the socket does not take: the door must wait for
// the caller to read it all, not count it sent and hang up.
TEST_F(BbsdevProgram, ALongScreenOfBoxCharactersReachesATelnetCallerWhole) {
  std::string screen;
  while (screen.size() + 80 <= 16384) screen += std::string(78, '\xC4') + "\r\n";
  screen += std::string(16384 - screen.size(), '\xCD');
  write_file(dir_.file("vewel.asc"), screen);
  const std::string door32 = dir_.file("DOOR32.SYS");
  for (const char* charset : {"UTF-8", "IBM437", "US-ASCII"}) {
    SCOPED_TRACE(charset);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The lowest free descriptor from 40 up is taken, clear of the low numbers a child uses for
    // its standard streams. The same number goes into the drop file and into inherit_fds, so it
    // must stay valid in the door.
    const int door_end = fcntl(pair[1], F_DUPFD_CLOEXEC, 40);
    ASSERT_GE(door_end, 40);
    ::close(pair[1]);
    write_file(door32, "2\r\n" + std::to_string(door_end) +
                           "\r\n38400\r\nNight Owl\r\n1\r\nJane Doe\r\nJD\r\n50\r\n60\r\n1\r\n4\r\n");
    CallerOptions options;
    // The character set comes from the command line here, as this drop file has no line for it.
    options.argv = {VELAN_BIN, dir_.file("velan.cfg"), dir_.file("resv.dat"), door32,
                    "--charset", charset};
    options.cwd = dir_.path();
    options.faketime = kMoment;
    options.line = LineKind::kPipe;
    options.inherit_fds = {door_end};
    // The test then closes its own copy of the door's end. While that stayed open, the read below
    // could not report end of file after the door had gone.
    auto velan = std::make_unique<Caller>(options);
    ::close(door_end);
    std::string got;
    // The test drains the socket while it waits, since the door cannot finish the screen if nobody
    // reads. The short poll returns control regularly so that the wait can reach its time limit.
    const bool prompted = testing_support::wait_for([&] {
      char buf[65536];
      pollfd p{pair[0], POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        const ssize_t n = ::read(pair[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        // End of file means the door hung up. It stops the wait early, and the check for the
        // prompt further down then decides whether that was too soon.
        if (n == 0) return true;
      }
      return got.find("Press (Enter) to continue:") != std::string::npos;
    });
    EXPECT_TRUE(prompted);
    // Telnet doubles a byte FFh in the data, but the screen has none in any of the three forms, so
    // the plain bytes can be searched for.
    const std::string wire = std::string(charset) == "UTF-8"    ? tamb::cp437_to_utf8(screen)
                             : std::string(charset) == "IBM437" ? screen
                                                                : tamb::cp437_to_ascii(screen);
    EXPECT_NE(got.find(wire), std::string::npos) << got.size() << " bytes received";
    EXPECT_NE(got.find("Press (Enter) to continue:"), std::string::npos);
    ASSERT_EQ(::write(pair[0], "\r\r\r\r", 4), 4);
    EXPECT_EQ(velan->wait_exit(), 0);
    ::close(pair[0]);
  }
}

// A UTF-8 caller's stray lead byte and then Enter: the line ends at once, the
// lead byte a '?', and the Enter is not held back for the next key.
TEST_F(BbsdevProgram, ALeadByteAndThenEnterEndsTheLineAtOnce) {
  write_file(dir_.file("bbsdev.drp"), Bbsdev({{12, "UTF-8"}}));
  auto door = Run(TESTDOOR_BIN, dir_.file("bbsdev.drp"), {}, LineKind::kPty, {"hex"});
  ASSERT_TRUE(door->expect("Say: ")) << door->received();
  // E2h announces a three-byte character, and the CR after it cannot continue one. The door has to
  // give up on the lead byte and still treat the CR as Enter, which gives 5a for the Z and 3f for
  // the '?'.
  door->type("Z\xE2\r");
  ASSERT_TRUE(door->expect("[5a3f]")) << door->received();
  ASSERT_TRUE(door->expect("Say: "));
  door->type("\r");
  EXPECT_EQ(door->wait_exit(), 0);
}

TEST_F(BbsdevProgram, AnUnknownCharsetOnTheCommandLineIsRefusedAndInTheFileSaidAndIgnored) {
  write_file(dir_.file("bbsdev.drp"), Bbsdev({{12, "KOI8-R"}}));
  auto door = Run(TESTDOOR_BIN, dir_.file("bbsdev.drp"), {}, LineKind::kPipe, {"hex"});
  // Reaching the prompt shows that an unknown name in the file does not stop the door.
  ASSERT_TRUE(door->expect("Say: ")) << door->received();
  door->type("\r");
  EXPECT_EQ(door->wait_exit(), 0);
  EXPECT_NE(door->sysop_output().find("Character set KOI8-R is not one the door speaks: bytes go "
                                      "unchanged\n"),
            std::string::npos)
      << door->sysop_output();

  // The drop file still says KOI8-R, but now the command line is wrong too, and that is refused
  // before any session starts.
  auto refused =
      Run(TESTDOOR_BIN, dir_.file("bbsdev.drp"), {}, LineKind::kPipe, {"--charset", "EBCDIC"});
  EXPECT_EQ(refused->wait_exit(), 0);
  refused->wait_line_closed();
  EXPECT_NE(refused->sysop_output().find("Open door error! 7 " + dir_.file("bbsdev.drp") +
                                         "\n--charset EBCDIC is not IBM437, UTF-8 or US-ASCII\n"),
            std::string::npos)
      << refused->sysop_output();
}

}  // namespace
