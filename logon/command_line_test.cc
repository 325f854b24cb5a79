/*
 * Checks how velan's arguments are sorted into fields, by parsing short lists and comparing the
 * result. Parse puts the program name in front, so a list starts with the first positional
 * argument. The node and --result cases are tables whose rows are each parsed afresh, some mixing
 * options to show that one does not disturb another.
 */
#include "logon/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamb {
namespace {

// The list is a copy, so the insert stays local. No null pointer follows the last argument, so the
// parser must stop at argc.
VelanArguments Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "velan");
  return parse_velan_arguments(static_cast<int>(args.size()), args.data());
}

TEST(VelanCommandLine, TakesThePositionalArgumentsByPosition) {
  VelanArguments a = Parse({"velan.cfg", "resv.dat", "DOOR.SYS"});
  EXPECT_EQ(a.config_path, "velan.cfg");
  EXPECT_EQ(a.reservation_path, "resv.dat");
  EXPECT_EQ(a.drop_path, "DOOR.SYS");
  EXPECT_EQ(a.node, 0);
  EXPECT_TRUE(a.port_options.empty());
}

TEST(VelanCommandLine, MissingPositionalArgumentsAreEmpty) {
  VelanArguments a = Parse({"velan.cfg"});
  EXPECT_EQ(a.reservation_path, "");
  EXPECT_EQ(a.drop_path, "");
}

// Digits count up to the first other character, so -n12x gives 12 and -nx gives 0. The first
// option wins even with 0: -n0 before -n5 stays 0.
TEST(VelanCommandLine, FirstNodeOptionGivesTheNode) {
  struct Case {
    std::vector<const char*> args;
    int node;
  } cases[] = {
      {{"c", "r", "d", "-n3"}, 3},      {{"c", "r", "d", "-N3"}, 3},
      {{"c", "r", "d", "-n12x"}, 12},   {{"c", "r", "d", "-nx"}, 0},
      {{"c", "r", "d", "-n"}, 0},       {{"c", "r", "d", "-n4", "-n5"}, 4},
      {{"c", "r", "d", "-n0", "-n5"}, 0}, {{"c", "r", "d"}, 0},
  };
  for (const Case& c : cases) {
    VelanArguments a = Parse(c.args);
    EXPECT_EQ(a.node, c.node) << c.args.back();
    EXPECT_EQ(a.drop_path, "d");
  }
}

TEST(VelanCommandLine, FirstTwoPortOptionsAfterThePositionalOnes) {
  VelanArguments a = Parse({"PORT.cfg", "r", "d", "-n2", "port:3F8:4", "x", "Port:F:1", "PORT:2"});
  // PORT:2 is a third match and is not kept; PORT.cfg is positional and does not count. ASSERT
  // ends the test before an index past the end.
  ASSERT_EQ(a.port_options.size(), 2u);
  EXPECT_EQ(a.port_options[0], "port:3F8:4");
  EXPECT_EQ(a.port_options[1], "Port:F:1");
  EXPECT_EQ(a.config_path, "PORT.cfg");
}

// A value is used up with its option: with --result=-n5 -n2 the node is 2, and a path with PORT in
// it adds no port option.
TEST(VelanCommandLine, ResultFileIsTakenAfterThePositionalOnesAndIsNoOtherOption) {
  struct Case {
    std::vector<const char*> args;
    const char* result;
    const char* error;
    int node;
    size_t ports;
  } cases[] = {
      {{"c", "r", "d", "--result", "/bbs/PORT/res"}, "/bbs/PORT/res", "", 0, 0},
      {{"c", "r", "d", "--result=-n5", "-n2"}, "-n5", "", 2, 0},
      {{"c", "r", "d", "--result", "-n5"}, "-n5", "", 0, 0},
      {{"c", "r", "d", "-n3", "PORT:F:1", "--result", "x"}, "x", "", 3, 1},
      {{"c", "r", "d", "--result"}, "", "--result needs a file name", 0, 0},
      {{"c", "r", "d", "--result="}, "", "--result needs a file name", 0, 0},
      {{"c", "r", "d", "--result", ""}, "", "--result needs a file name", 0, 0},
      {{"--result", "r", "d"}, "", "", 0, 0},  // a positional argument stays one
      {{"c", "r", "d"}, "", "", 0, 0},
      // The kit's options' values are not PORT options either.
      {{"c", "r", "d", "--line", "connect:airport:23", "--allow-host", "airport", "PORT:F:1"},
       "", "", 0, 1},
      {{"c", "r", "d", "--line=tty:/dev/PORT1", "-n4"}, "", "", 4, 0},
  };
  for (const Case& c : cases) {
    VelanArguments a = Parse(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(a.result_path, c.result);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.node, c.node);
    EXPECT_EQ(a.port_options.size(), c.ports);
  }
}

}  // namespace
}  // namespace tamb
