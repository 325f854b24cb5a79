/*
 * Runs the door command-line parser on small argument lists and compares every outcome with
 * literal expectations. Two forms stand for the two doors, and tests whose rule is shared loop
 * over both, so a change that helps one door and breaks the other shows up. Most tests go through
 * one helper that adds the program name and parses. The larger tables put the arguments and the
 * expected fields side by side in a row, so a new case is usually a new row.
 */
#include "doorkit/door_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace doorkit {
namespace {

// Members left out keep their defaults of false, so this form refuses --list and the next one
// refuses both -n and --result. Designated initializers must follow the order in which DoorForm
// declares its members.
constexpr DoorForm kVelan{.node_option = true, .result_option = true};
constexpr DoorForm kMobra{.list_option = true};

// Takes the list by value because it puts a program name in front: the parser expects argv[0]
// there, so the first string of a test becomes argument 1. No null pointer ends the array; argc
// alone bounds it.
DoorArguments Parse(std::vector<const char*> args, const DoorForm& form) {
  args.insert(args.begin(), "door");
  return parse_door_arguments(static_cast<int>(args.size()), args.data(), form);
}

// Turns the port options into one string so that a table row can state them as a literal. The
// blank goes in only once something is there: two options give "PORT:1 PORT:2", none gives "".
std::string Joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& part : parts) all += (all.empty() ? "" : " ") + part;
  return all;
}

TEST(DoorCommandLine, TakesThePositionalArgumentsByPosition) {
  for (const DoorForm& form : {kVelan, kMobra}) {
    DoorArguments a = Parse({"velan.cfg", "resv.dat", "DOOR.SYS"}, form);
    EXPECT_EQ(a.config_path, "velan.cfg");
    EXPECT_EQ(a.reservation_path, "resv.dat");
    EXPECT_EQ(a.drop_path, "DOOR.SYS");
    EXPECT_TRUE(a.files_given);
    EXPECT_EQ(a.node, 0);
    EXPECT_TRUE(a.port_options.empty());
    EXPECT_EQ(a.port_option(0), nullptr);
  }
}

TEST(DoorCommandLine, MissingPositionalArgumentsAreEmpty) {
  for (const DoorForm& form : {kVelan, kMobra}) {
    DoorArguments a = Parse({"velan.cfg"}, form);
    EXPECT_EQ(a.reservation_path, "");
    EXPECT_EQ(a.drop_path, "");
    EXPECT_FALSE(a.files_given);
    // An empty drop-file path is still given: mobra runs, velan reads no file.
    EXPECT_TRUE(Parse({"c", "r", ""}, form).files_given);
  }
}

TEST(DoorCommandLine, FirstNodeOptionGivesTheNode) {
  struct Case {
    std::vector<const char*> args;
    int node;
  } cases[] = {
      {{"c", "r", "d", "-n3"}, 3},          {{"c", "r", "d", "-N3"}, 3},
      {{"c", "r", "d", "-n12x"}, 12},       {{"c", "r", "d", "-nx"}, 0},
      {{"c", "r", "d", "-n"}, 0},           {{"c", "r", "d", "-n4", "-n5"}, 4},
      {{"c", "r", "d", "-n0", "-n5"}, 0},   {{"c", "r", "d"}, 0},
      {{"c", "r", "d", "-n999999"}, 99999},
  };
  // Digits count up to the first other character, so -n12x gives 12 and -nx gives 0. The first
  // option wins even when its value is 0: with -n0 -n5 the node stays 0, so the parser can't take
  // a node of 0 to mean that no option was seen yet. The largest result here is 99999, from six
  // nines.
  for (const Case& c : cases) {
    DoorArguments a = Parse(c.args, kVelan);
    EXPECT_EQ(a.node, c.node) << c.args.back();
    EXPECT_EQ(a.drop_path, "d");
  }
  // A file named like the option is read as the node as well, as ever.
  EXPECT_EQ(Parse({"-n7", "r", "d", "-n2"}, kVelan).node, 7);
  // mobra takes no node: -n is neither a node nor a PORT option there.
  DoorArguments mobra = Parse({"c", "r", "d", "-n3"}, kMobra);
  EXPECT_EQ(mobra.node, 0);
  EXPECT_TRUE(mobra.port_options.empty());
}

TEST(DoorCommandLine, FirstTwoPortOptionsAfterThePositionalOnes) {
  for (const DoorForm& form : {kVelan, kMobra}) {
    // PORT.cfg contains the word but holds the first position, so it stays the configuration file.
    // Of the rest, -n2 and x are passed over, the next two matches are kept in order and spelling,
    // and PORT:2 comes third and is dropped.
    DoorArguments a =
        Parse({"PORT.cfg", "r", "d", "-n2", "port:3F8:4", "x", "Port:F:1", "PORT:2"}, form);
    ASSERT_EQ(a.port_options.size(), 2u);
    EXPECT_EQ(a.port_options[0], "port:3F8:4");
    EXPECT_EQ(a.port_options[1], "Port:F:1");
    EXPECT_STREQ(a.port_option(1), "Port:F:1");
    EXPECT_EQ(a.port_option(2), nullptr);
    EXPECT_EQ(a.config_path, "PORT.cfg");
  }
}

// Each door's forms of its own and of the kit's options; the values of both
// are neither a node nor a PORT option.
TEST(DoorCommandLine, OptionsAndTheirValuesByDoor) {
  // Expected ports are written as Joined returns them, "" meaning none. The rows turn on whether
  // an argument is an option's value: in "--result=-n5 -n2" the -n5 belongs to --result and the
  // node is 2, while in "--result -n5" the value is used up and the node stays 0.
  struct Case {
    const char* door;
    std::vector<const char*> args;
    const char* result;
    const char* error;
    int node;
    const char* ports;
  } cases[] = {
      // One case a row:
      // clang-format off
      {"velan", {"c", "r", "d", "--result", "/bbs/PORT/res"}, "/bbs/PORT/res", "", 0, ""},
      {"velan", {"c", "r", "d", "--result=-n5", "-n2"}, "-n5", "", 2, ""},
      {"velan", {"c", "r", "d", "--result", "-n5"}, "-n5", "", 0, ""},
      {"velan", {"c", "r", "d", "-n3", "PORT:F:1", "--result", "x"}, "x", "", 3, "PORT:F:1"},
      {"velan", {"c", "r", "d", "--result"}, "", "--result needs a file name", 0, ""},
      {"velan", {"c", "r", "d", "--result="}, "", "--result needs a file name", 0, ""},
      {"velan", {"c", "r", "d", "--result", ""}, "", "--result needs a file name", 0, ""},
      {"velan", {"--result", "r", "d"}, "", "", 0, ""},  // a positional argument stays one
      {"velan", {"c", "r", "d"}, "", "", 0, ""},
      {"velan",
       {"c", "r", "d", "--line", "connect:airport:23", "--allow-host", "airport", "PORT:F:1"},
       "", "", 0, "PORT:F:1"},
      {"velan", {"c", "r", "d", "--line=tty:/dev/PORT1", "-n4"}, "", "", 4, ""},
      {"velan", {"c", "r", "d", "--charset", "PORT", "PORT:F:1"}, "", "", 0, "PORT:F:1"},
      // mobra has no --result: its value is an argument like any other.
      {"mobra", {"c", "r", "d", "--result", "PORT.txt"}, "", "", 0, "PORT.txt"},
      {"mobra", {"c", "r", "d", "--result=PORT.txt"}, "", "", 0, "--result=PORT.txt"},
      {"mobra", {"c", "r", "d", "--line", "tty:/dev/PORT1", "port:3F8:4"}, "", "", 0,
       "port:3F8:4"},
      {"mobra", {"c", "r", "d", "--line=tty:/dev/PORT1", "--charset=PORT"}, "", "", 0, ""},
      {"mobra",
       {"c", "r", "d", "--allow-host", "airport", "--line", "connect:airport:23", "Port:F:1"},
       "", "", 0, "Port:F:1"},
      {"mobra", {"c", "r", "d", "PORT:1", "PORT:2", "PORT:3"}, "", "", 0, "PORT:1 PORT:2"},
      // clang-format on
  };
  for (const Case& c : cases) {
    const bool velan = std::string(c.door) == "velan";
    DoorArguments a = Parse(c.args, velan ? kVelan : kMobra);
    SCOPED_TRACE(std::string(c.door) + " ... " + c.args.back());
    EXPECT_EQ(a.result_path, c.result);
    // This is the door's own error, not the kit's. In the row with --charset PORT it shows that
    // the door has no complaint; what the kit makes of that value is not checked here.
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.node, c.node);
    EXPECT_EQ(Joined(a.port_options), c.ports);
  }
}

TEST(DoorCommandLine, TheKitsOptionsComeWithTheDoorsOwnError) {
  struct Case {
    // A reference is enough because both forms live at namespace scope and outlast the table.
    const DoorForm& form;
    std::vector<const char*> args;
    const char* error;
    LineOverride::Kind line;
    const char* charset;
  } cases[] = {
      // One case a row:
      // clang-format off
      {kVelan, {"c", "r", "d", "--line", "stdio", "--charset=UTF-8"}, "",
       LineOverride::Kind::kStdio, "UTF-8"},
      {kMobra, {"c", "r", "d", "--line=local", "--charset", "US-ASCII"}, "",
       LineOverride::Kind::kLocal, "US-ASCII"},
      // The kit's own error comes first, then the door's.
      {kVelan, {"c", "r", "d", "--line=local", "--result"}, "--result needs a file name",
       LineOverride::Kind::kLocal, ""},
      {kVelan, {"c", "r", "d", "--line", "bogus", "--result="},
       "--line bogus names no line (stdio, socket:N, telnet:N, tty:PATH, connect:HOST:PORT or "
       "local)",
       LineOverride::Kind::kNone, ""},
      {kMobra, {"c", "r", "d", "--charset"}, "--charset needs a value", LineOverride::Kind::kNone,
       ""},
      {kMobra, {"c", "r", "d", "--result="}, "", LineOverride::Kind::kNone, ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    DoorArguments a = Parse(c.args, c.form);
    SCOPED_TRACE(c.args.back());
    // The kit's error field carries whichever message applies, so a door can look at this one
    // field. With --line=local and a bare --result it holds the door's message; with --line bogus
    // and --result= both are wrong and the kit's message stays.
    EXPECT_EQ(a.kit.error, c.error);
    EXPECT_EQ(a.kit.line.kind, c.line);
    EXPECT_EQ(a.kit.charset, c.charset);
  }
}

TEST(DoorCommandLine, HelpVersionAndListCountOnlyAsTheFirstArgument) {
  struct Case {
    std::vector<const char*> args;
    FirstArgument velan;
    FirstArgument mobra;
  } cases[] = {
      {{"--help"}, FirstArgument::kHelp, FirstArgument::kHelp},
      {{"--version", "x"}, FirstArgument::kVersion, FirstArgument::kVersion},
      {{"--list", "c", "r"}, FirstArgument::kNone, FirstArgument::kList},
      {{"c", "--help"}, FirstArgument::kNone, FirstArgument::kNone},
      {{"c", "r", "d", "--version"}, FirstArgument::kNone, FirstArgument::kNone},
      {{"--HELP"}, FirstArgument::kNone, FirstArgument::kNone},
      {{"--help=x"}, FirstArgument::kNone, FirstArgument::kNone},
      {{}, FirstArgument::kNone, FirstArgument::kNone},
  };
  // The match is exact and in lower case: --HELP and --help=x count as ordinary arguments. A
  // --list in front is kNone for the form without list_option, which leaves it to be read as a
  // file name.
  for (const Case& c : cases) {
    std::vector<const char*> argv = c.args;
    argv.insert(argv.begin(), "door");
    const int argc = static_cast<int>(argv.size());
    // The row without arguments has argc 1, and argv[1] would then lie past the end of the vector.
    SCOPED_TRACE(argc > 1 ? argv[1] : "(none)");
    EXPECT_EQ(first_argument(argc, argv.data(), kVelan), c.velan);
    EXPECT_EQ(first_argument(argc, argv.data(), kMobra), c.mobra);
  }
}

TEST(DoorCommandLine, PortIsFoundInAnyCaseAnywhere) {
  // The four letters must stand together, with anything before or after them: COMPORT matches,
  // while PO RT and P0RT, with a zero, do not.
  for (const char* yes : {"PORT", "port:3F8:4", "xPoRtx", "COMPORT", "PORT:F:1"})
    EXPECT_TRUE(names_port(yes)) << yes;
  for (const char* no : {"", "POR", "P0RT", "PO RT", "-n1", "--line"})
    EXPECT_FALSE(names_port(no)) << no;
}

}  // namespace
}  // namespace doorkit
