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

class LineChoice : public ::testing::Test {
 protected:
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
  std::string drop_ = dir_.file("DOOR32.SYS");
};

TEST_F(LineChoice, ADoor32HandleThatIsNoOpenSocketGivesWayToALiveStandardLine) {
  struct Case {
    int handle;
    const char* why;
  };
  // 0 is standard input, but here a terminal, not a socket; 77 was never passed on.
  for (const Case& c : {Case{-1, "handle -1"}, Case{0, "handle 0"}, Case{77, "handle 77"}}) {
    SCOPED_TRACE(c.handle);
    write_file(drop_, Door32Sys(2, c.handle));
    auto door = Door(LineKind::kPty);
    ASSERT_TRUE(door->expect("Hello John Smith")) << door->received() << door->sysop_output();
    ASSERT_TRUE(door->expect("Say: "));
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
  EXPECT_NE((run.out + run.err).find("Open door error! 7 " + drop_), std::string::npos)
      << run.out << run.err;
  EXPECT_NE((run.out + run.err)
                .find("Line: DOOR32.SYS handle -1 is not an open socket, and standard input "
                      "is no line either"),
            std::string::npos)
      << run.out << run.err;
}

TEST_F(LineChoice, LineStdioMakesALocalDropFileARemoteCallerOnStandardInputAndOutput) {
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
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int door_end = fcntl(pair[1], F_DUPFD, 40);  // inherited under this number
  ASSERT_GE(door_end, 40);
  ::close(pair[1]);
  write_file(drop_, Door32Sys(2, 0));
  auto door = Door(LineKind::kPipe, {"--line=socket:" + std::to_string(door_end)}, {door_end});
  ::close(door_end);
  std::string got;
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
  EXPECT_EQ(got.find('\xff'), std::string::npos) << "no telnet negotiation";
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
