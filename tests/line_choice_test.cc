// Which line a door takes when the BBS's drop file and the descriptors it hands
// over disagree, and the sysop's --line that overrides every guess.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/caller.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::LineKind;
using testing_support::TempDir;
using testing_support::write_file;

// Starts real door programs with drop files and options that contradict the descriptors they are
// given, and checks which line the door talks on or that it refuses to open. Each test writes its
// drop file before the start, then uses Caller, which plays the remote side and keeps the sysop's
// output apart, or run_program, where just the exit status and the output matter. A door that does
// not open still exits with 0, so refusals are recognised by the text "Open door error!" and its
// number. The drop files are built from lines ended by CR LF, with the connection described near
// the top.
std::string Door32Sys(int comm_type, int handle) {
  const std::vector<std::string> lines = {std::to_string(comm_type),
                                          std::to_string(handle),
                                          "38400",
                                          "Testboard",
                                          "1",
                                          "John Smith",
                                          "JS",
                                          "50",
                                          "60",
                                          "1",
                                          "2"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// Googletest builds a new fixture object for each test, so the directory and the drop file in it
// are not shared between tests.
class LineChoice : public ::testing::Test {
 protected:
  // Starts the test door with the drop file as its first argument and extra after it, so the file
  // must be written before the call. The descriptors in inherit must still be open in the test at
  // that moment; the test may close its own copies afterwards.
  std::unique_ptr<Caller> Door(LineKind line, std::vector<std::string> extra = {},
                               std::vector<int> inherit = {}) {
    CallerOptions options;
    options.argv = {TESTDOOR_BIN, drop_};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.cwd = dir_.path();
    options.line = line;
    options.inherit_fds = std::move(inherit);
    return std::make_unique<Caller>(options);
  }
  TempDir dir_;
  // Members are initialised in the order of their declaration, and this one calls dir_, so it has
  // to stay below it.
  std::string drop_ = dir_.file("DOOR32.SYS");
};

TEST_F(LineChoice, ADoor32HandleThatIsNoOpenSocketGivesWayToALiveStandardLine) {
  // why is a piece of the expected message, not a free remark: for 77 the text reads "DOOR32.SYS
  // handle 77 is not an open socket".
  struct Case {
    int handle;
    const char* why;
  };
  // 0 is standard input, but here a terminal, not a socket; 77 was never passed on.
  for (const Case& c : {Case{-1, "handle -1"}, Case{0, "handle 0"}, Case{77, "handle 77"}}) {
    SCOPED_TRACE(c.handle);
    // Type 2 in DOOR32.SYS is a telnet connection, so the handle should be a socket. None of the
    // three is, and the door turns to its standard input and output, here a pseudo-terminal.
    write_file(drop_, Door32Sys(2, c.handle));
    auto door = Door(LineKind::kPty);
    ASSERT_TRUE(door->expect("Hello John Smith")) << door->received() << door->sysop_output();
    ASSERT_TRUE(door->expect("Say: "));
    // A bare return at the prompt ends the session, which is what lets wait_exit come back.
    door->type("\r");
    EXPECT_EQ(door->wait_exit(), 0);
    EXPECT_NE(door->sysop_output().find(std::string("Line: standard input and output, a "
                                                    "terminal; DOOR32.SYS ") +
                                        c.why + " is not an open socket\n"),
              std::string::npos)
        << door->sysop_output();
  }
}

TEST_F(LineChoice, WithNoLiveStandardLineEitherTheDoorDoesNotOpen) {
  write_file(drop_, Door32Sys(2, -1));
  auto run = testing_support::run_program({TESTDOOR_BIN, drop_}, dir_.path());
  EXPECT_EQ(run.status, 0);
  // The two outputs are joined so that the test does not depend on which of them carries the
  // sysop's messages.
  EXPECT_NE((run.out + run.err).find("Open door error! 7 " + drop_), std::string::npos)
      << run.out << run.err;
  EXPECT_NE((run.out + run.err)
                .find("Line: DOOR32.SYS handle -1 is not an open socket, and standard input "
                      "is no line either"),
            std::string::npos)
      << run.out << run.err;
}

TEST_F(LineChoice, LineStdioMakesALocalDropFileARemoteCallerOnStandardInputAndOutput) {
  // Type 0 in DOOR32.SYS is a local session without a remote caller, and --line has to win over
  // it.
  write_file(drop_, Door32Sys(0, 0));
  auto door = Door(LineKind::kPipe, {"--line", "stdio"});
  ASSERT_TRUE(door->expect("Hello John Smith")) << door->received() << door->sysop_output();
  ASSERT_TRUE(door->expect("Say: "));
  door->type("hi\r");
  ASSERT_TRUE(door->expect("hi")) << door->received();
  door->type("\r");
  EXPECT_EQ(door->wait_exit(), 0);
  EXPECT_NE(door->sysop_output().find("Line: standard input and output, as --line says\n"),
            std::string::npos)
      << door->sysop_output();
}

// A DOOR32.SYS that names a live telnet socket, overridden by --line socket:N: the
// door talks on the socket named, with no telnet negotiation.
TEST_F(LineChoice, LineSocketOverridesTheDropFilesHandle) {
  int pair[2];
  // Both ends are close-on-exec, so the door does not inherit them by accident. F_DUPFD then makes
  // a copy at the lowest free number from 40 up, without that flag, and this copy is the one
  // handed over.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int door_end = fcntl(pair[1], F_DUPFD, 40);  // inherited under this number
  ASSERT_GE(door_end, 40);
  ::close(pair[1]);
  write_file(drop_, Door32Sys(2, 0));
  auto door = Door(LineKind::kPipe, {"--line=socket:" + std::to_string(door_end)}, {door_end});
  ::close(door_end);
  std::string got;
  // The condition is tried repeatedly, so its poll has a timeout of 0 and it takes whatever has
  // arrived, adding to got until the prompt is complete. The greeting may come in several pieces.
  ASSERT_TRUE(testing_support::wait_for([&] {
    char buf[256];
    pollfd p{pair[0], POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      ssize_t n = ::read(pair[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got.find("Say: ") != std::string::npos;
  })) << got;
  EXPECT_NE(got.find("Hello John Smith"), std::string::npos);
  // Every telnet command starts with the byte FFh, so its absence shows that none was sent,
  // although the drop file's type is telnet.
  EXPECT_EQ(got.find('\xff'), std::string::npos) << "no telnet negotiation";
  // The pipes on standard input and output must stay free of the session, which belongs on the
  // socket alone.
  EXPECT_EQ(door->received().find("Hello"), std::string::npos) << door->received();
  ASSERT_EQ(::write(pair[0], "\r", 1), 1);
  EXPECT_EQ(door->wait_exit(), 0);
  ::close(pair[0]);
  EXPECT_NE(door->sysop_output().find("Line: socket on descriptor " + std::to_string(door_end) +
                                      ", as --line says\n"),
            std::string::npos)
      << door->sysop_output();
}

// A PORT option's error is the door's one line for the sysop, as ever; the kit's
// reasons are for the lines it added.
TEST_F(LineChoice, APortOptionThatCannotBeUsedIsTheOpenDoorErrorAlone) {
  write_file(dir_.file("DOOR.SYS"), "COM1:\r\n2400\r\n8\r\n1\r\n");
  struct Case {
    const char* option;
    int code;
  };
  // No serial port has base 1234, and /dev/ttyS77 is no device.
  for (const Case& c : {Case{"PORT:1234:5", 7}, Case{"PORT:F:78", 8}}) {
    SCOPED_TRACE(c.option);
    auto run = testing_support::run_program(
        {VELAN_BIN, dir_.file("velan.cfg"), dir_.file("resv.dat"), dir_.file("DOOR.SYS"), c.option},
        dir_.path());
    EXPECT_EQ(run.status, 0);
    // Standard output is a file here, so the sysop's messages are there.
    EXPECT_EQ(run.out, "Unable to open VELAN.CFG.  Default values assumed!\nOpen door error! " +
                           std::to_string(c.code) + " " + dir_.file("DOOR.SYS") + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(LineChoice, ALineOptionThatNamesNoLineIsAnOpenDoorError) {
  write_file(drop_, Door32Sys(0, 0));
  // An unknown word, a missing number, a number that is not one, and an empty terminal name. None
  // may be ignored in favour of the local session that the drop file offers.
  for (const char* value : {"carrier", "socket:", "socket:x", "tty:"}) {
    SCOPED_TRACE(value);
    auto run = testing_support::run_program({TESTDOOR_BIN, drop_, "--line", value}, dir_.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE((run.out + run.err)
                  .find("Open door error! 7 " + drop_ + "\n--line " + value + " names no line"),
              std::string::npos)
        << run.out << run.err;
  }
}

}  // namespace

namespace {

// The connection type and its parameter are the second and third lines. Empty entries still
// produce a CR LF, since the reader finds fields by their position and a dropped line would shift
// all that follow.
std::string BbsdevDrp(const std::string& type, const std::string& parameter) {
  const std::vector<std::string> lines = {
      "1.0", type,    parameter, "John Smith", "42",   "80",           "0",
      "N",   "N",     "",        "",           "IBM437", "en", "Some BBS 1.0",
      "Owl", "Sysop", "50",      "4",          "N"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// Reads what has arrived on `fd` within a moment.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  // A pause of 50 ms ends the reading once something has arrived; before that the wait goes on
  // until wait_for gives up. End of file or a read error ends it at once, so the result may be
  // empty.
  testing_support::wait_for([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) return !got.empty();
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    got.append(buf, static_cast<size_t>(n));
    return false;
  });
  return got;
}

}  // namespace

// A descriptor handed over as the caller's socket or terminal that is something
// else (an inherited file), by each way of naming it: the door does not open,
// the sysop is told what it is, and the file keeps every byte.
TEST_F(LineChoice, AHandedOverDescriptorOfTheWrongKindIsRefusedAndLeftAlone) {
  const std::string kept(104, 'k');
  // A case names the descriptor either in drop, as the contents of a BBSDEV.DRP, or in extra, as a
  // --line option beside a local DOOR32.SYS. said is the exact line the sysop must get after the
  // error.
  struct Case {
    const char* what;
    std::string drop;  // "" keeps DOOR32.SYS local
    std::vector<std::string> extra;
    const char* said;
  };
  // This text must agree with the number 41 used for dup3 and inherit_fds below and written out in
  // the expected messages.
  const std::string fd = "41";
  const Case kCases[] = {
      {"BBSDEV socket", BbsdevDrp("socket", fd), {}, "Line: socket on descriptor 41 is a regular "
                                                      "file, not a socket (BBSDEV.DRP)"},
      {"BBSDEV serial", BbsdevDrp("serial", fd), {}, "Line: terminal on descriptor 41 is a regular "
                                                      "file, not a terminal (BBSDEV.DRP)"},
      {"--line socket", "", {"--line", "socket:" + fd},
       "Line: socket on descriptor 41 is a regular file, not a socket, as --line says"},
      {"--line telnet", "", {"--line", "telnet:" + fd},
       "Line: telnet socket on descriptor 41 is a regular file, not a socket, as --line says"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.file("inherited");
    write_file(file, kept);
    // Opened for writing as well, so that a greeting or negotiation sent to the descriptor would
    // really land in the file and be noticed at the end.
    const int opened = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    // dup3 places the file at exactly 41, replacing whatever was open there. The copy is
    // close-on-exec, so the door gets it through inherit_fds and not by chance.
    ASSERT_EQ(::dup3(opened, 41, O_CLOEXEC), 41);
    ::close(opened);
    std::string drop = drop_;
    if (!c.drop.empty()) {
      drop = dir_.file("BBSDEV.DRP");
      write_file(drop, c.drop);
    } else {
      write_file(drop, Door32Sys(0, 0));
    }
    CallerOptions options;
    options.argv = {TESTDOOR_BIN, drop};
    options.argv.insert(options.argv.end(), c.extra.begin(), c.extra.end());
    options.cwd = dir_.path();
    options.line = LineKind::kPipe;
    options.inherit_fds = {41};
    auto door = std::make_unique<Caller>(options);
    ::close(41);
    EXPECT_EQ(door->wait_exit(), 0);
    EXPECT_NE(door->sysop_output().find("Open door error! 7 " + drop + "\n" + c.said + "\n"),
              std::string::npos)
        << door->sysop_output();
    EXPECT_EQ(testing_support::read_file(file), kept);
  }
}

// "socket 2" where standard error is the sysop's (a socket, as systemd's journal
// is): the caller's session must not go there. Where standard error is the
// caller's connection as well (inetd), it is the line.
TEST_F(LineChoice, StandardErrorIsTheCallersSocketOnlyWhenItIsTheLine) {
  const std::string drop = dir_.file("BBSDEV.DRP");
  write_file(drop, BbsdevDrp("socket", "2"));
  int journal[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
  // dup3 closes whatever already holds number 9, so the test's own end must not be there. If
  // journal[1] itself were 9, dup3 would fail with EINVAL and the next assertion would stop the
  // test.
  ASSERT_NE(journal[0], 9);
  ASSERT_EQ(::dup3(journal[1], 9, O_CLOEXEC), 9);
  ::close(journal[1]);
  CallerOptions options;
  // The shell takes the program as $0 and the drop file as $@. Redirections work from left to
  // right: standard error becomes the journal first, then 9 is closed, so the door has the journal
  // on descriptor 2 only. exec makes the door replace the shell, and the exit status is the door's
  // own.
  options.argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&9 9>&-", TESTDOOR_BIN, drop};
  options.cwd = dir_.path();
  options.line = LineKind::kSocketPair;
  options.inherit_fds = {9};
  auto door = std::make_unique<Caller>(options);
  ::close(9);
  EXPECT_EQ(door->wait_exit(), 0);
  // Bytes written before the door ended stay readable in the socket, so draining after the exit
  // misses nothing.
  const std::string sysop = Drain(journal[0]);
  ::close(journal[0]);
  EXPECT_NE(sysop.find("Open door error! 7 " + drop +
                       "\nLine: socket on descriptor 2 is standard error, the sysop's messages, "
                       "not the caller's line (BBSDEV.DRP)\n"),
            std::string::npos)
      << sysop;
  EXPECT_EQ(sysop.find("Hello"), std::string::npos) << sysop;

  // inetd: all three descriptors are the connection.
  CallerOptions inetd;
  // The drop file still says socket 2, but now 2 is a copy of standard output, the caller's
  // socket. The same setting that was refused above must therefore be accepted.
  inetd.argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", TESTDOOR_BIN, drop};
  inetd.cwd = dir_.path();
  inetd.line = LineKind::kSocketPair;
  auto served = std::make_unique<Caller>(inetd);
  ASSERT_TRUE(served->expect("Say: ")) << served->received();
  served->type("\r");
  EXPECT_EQ(served->wait_exit(), 0);
}
