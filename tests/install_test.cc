// The installed suite as a sysop gets it: `cmake --install` of this build into a
// temporary prefix puts the four programs, their manual pages and the samples in
// place; the pages render; the installed programs answer --help and --version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::file_exists;
using testing_support::on_path;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

const char* const kPrograms[] = {"velan", "mobra", "kilto", "tadjust"};

// The build tree this test belongs to: programs live in <build>/<folder>/<name>.
std::string BuildDir() {
  return std::filesystem::path(VELAN_BIN).parent_path().parent_path().string();
}

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names.push_back(entry.path().string());
  return names;
}

// One installation for the whole suite of tests below.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    install_ = new Outcome(
        run_program({"cmake", "--install", BuildDir(), "--prefix", prefix_->path()}, ""));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete prefix_;
    install_ = nullptr;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->out << install_->err; }

  static std::string At(const std::string& relative) { return prefix_->path() + "/" + relative; }

  static TempDir* prefix_;
  static Outcome* install_;
};

TempDir* Installed::prefix_ = nullptr;
Outcome* Installed::install_ = nullptr;

TEST_F(Installed, EveryFileIsInItsPlace) {
  for (const char* program : kPrograms)
    EXPECT_TRUE(Executable(At(std::string("bin/") + program))) << program;
  // Manual pages as Debian keeps them: gzip -9 without a name or time in the header.
  for (const char* program : kPrograms) {
    const std::string page = read_file(At(std::string("share/man/man1/") + program + ".1.gz"));
    ASSERT_GE(page.size(), 10u) << program;
    EXPECT_EQ(page.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << program;
    EXPECT_EQ(page.substr(4, 4), std::string(4, '\0')) << program << ": a time in the header";
    EXPECT_EQ(page[3] & 0x08, 0) << program << ": a name in the header";
    EXPECT_FALSE(file_exists(At(std::string("share/man/man1/") + program + ".1"))) << program;
  }
  // The samples a sysop copies, as they are in the source tree; the node's script
  // stays runnable.
  const std::string samples = "share/velantrix/samples/";
  for (const std::string shipped :
       {"velan.txt", "telnet-node/logon.sh", "telnet-node/inetd.conf",
        "telnet-node/velantrix-node.socket", "telnet-node/velantrix-node@.service",
        "logrotate/velantrix", "enigma/velantrix_logon.js", "synchronet/velantrix_logon.js"}) {
    const std::string source = read_file(std::string(SOURCE_DIR) + "/samples/" + shipped);
    ASSERT_FALSE(source.empty()) << shipped;
    EXPECT_EQ(read_file(At(samples + shipped)), source) << shipped;
  }
  EXPECT_TRUE(Executable(At(samples + "telnet-node/logon.sh")));
  // The documentation: the README and every page of docs/, the licence once, as
  // the machine-readable copyright file, and the changelog.
  std::vector<std::string> docs = {"README.md"};
  for (const auto& entry : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/docs"))
    if (entry.path().extension() == ".md") docs.push_back("docs/" + entry.path().filename().string());
  EXPECT_GE(docs.size(), 3u);  // README, architecture.md, bbs-setup.md at least
  for (const std::string& shipped : docs) {
    const std::string name = std::filesystem::path(shipped).filename().string();
    EXPECT_EQ(read_file(At("share/doc/velantrix/" + name)),
              read_file(std::string(SOURCE_DIR) + "/" + shipped))
        << shipped;
  }
  const std::string copyright = read_file(At("share/doc/velantrix/copyright"));
  EXPECT_EQ(copyright.rfind(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
            0u)
      << copyright;
  EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 The Velantrix developers\nLicense: Expat\n"),
            std::string::npos)
      << copyright;
  EXPECT_NE(copyright.find("\n Permission is hereby granted, free of charge,"), std::string::npos);
  EXPECT_FALSE(file_exists(At("share/doc/velantrix/LICENSE")));
  EXPECT_TRUE(file_exists(At("share/doc/velantrix/changelog.Debian.gz")));
  for (const char* unit : {"velantrix-node.socket", "velantrix-node@.service"}) {
    const std::string installed = read_file(At(std::string("lib/systemd/system/") + unit));
    EXPECT_EQ(installed, read_file(std::string(SOURCE_DIR) + "/samples/telnet-node/" + unit))
        << unit;
    EXPECT_NE(installed.find("\nDocumentation=file:/usr/share/doc/velantrix/README.md\n"), std::string::npos) << unit;
  }
  for (const char* screen : {"vewel", "othres", "yesres", "mobrain"}) {
    const std::string path = At(samples + "display/" + screen + ".asc");
    ASSERT_TRUE(file_exists(path)) << screen;
    const std::string text = read_file(path);
    EXPECT_NE(text.find("\x1b["), std::string::npos) << screen << " has no colour";
    // Plain 7-bit text shows the same in CP437 and on any terminal; DOS line ends.
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << screen;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << screen;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      EXPECT_EQ(text[at - 1], '\r') << screen << " at byte " << at;
  }
}

// The changelog in Debian's format, for this version, by the configured maintainer.
TEST_F(Installed, TheChangelogIsDebiansFormatForThisVersion) {
  Outcome text = run_program({"gzip", "-dc", At("share/doc/velantrix/changelog.Debian.gz")}, "");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("velantrix (2.18.92-1) unstable; urgency=medium\n\n  * ", 0), 0u)
      << text.out;
  EXPECT_NE(text.out.find("\n -- The Velantrix developers <velantrix@users.noreply.example.org>  "
                          "Fri, 01 Jan 2027 12:00:00 +0000\n"),
            std::string::npos)
      << text.out;
}

TEST_F(Installed, EveryManualPageRendersWithoutWarnings) {
  if (!on_path("man")) {
    SKIP_UNLESS_CI("man (man-db) is not installed");
  }
  for (const char* program : kPrograms) {
    Outcome run = run_program(
        {"man", "--warnings", "-l", At(std::string("share/man/man1/") + program + ".1.gz")}, "",
        {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(run.status, 0) << program << ": " << run.err;
    EXPECT_EQ(run.err, "") << program;
    for (const char* section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS", "EXAMPLES"})
      EXPECT_NE(run.out.find(section), std::string::npos) << program << " lacks " << section;
    EXPECT_TRUE(run.out.find("ARGUMENTS") != std::string::npos ||
                run.out.find("OPTIONS") != std::string::npos)
        << program;
    EXPECT_NE(run.out.find(std::string(program) + " - "), std::string::npos) << program;
    // Rendered at 80 columns, no line is wider.
    size_t start = 0;
    while (start < run.out.size()) {
      size_t end = run.out.find('\n', start);
      if (end == std::string::npos) end = run.out.size();
      std::string line = run.out.substr(start, end - start);
      size_t columns = 0;
      for (unsigned char c : line) columns += (c & 0xC0) != 0x80;  // UTF-8 characters
      EXPECT_LE(columns, 80u) << program << ": " << line;
      start = end + 1;
    }
  }
}

TEST_F(Installed, EveryProgramAnswersHelpAndVersionWithoutTouchingAFile) {
  for (const char* program : kPrograms) {
    TempDir cwd;
    Outcome help = run_program({At(std::string("bin/") + program), "--help"}, cwd.path());
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + program + " ", 0), 0u)
        << program << ": " << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << program;
    EXPECT_NE(help.out.find("Files:"), std::string::npos) << program;
    EXPECT_EQ(help.err, "") << program;

    Outcome version = run_program({At(std::string("bin/") + program), "--version"}, cwd.path());
    EXPECT_EQ(version.status, 0) << program;
    EXPECT_EQ(version.out.rfind(std::string(program) + " 02.18.92 (", 0), 0u)
        << program << ": " << version.out;
    // The build type this tree was configured with, as CMake was given it.
    EXPECT_NE(version.out.find(std::string("(") + BUILD_TYPE + " build, compiler "),
              std::string::npos)
        << version.out;
    EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
    EXPECT_EQ(version.err, "") << program;

    EXPECT_TRUE(FilesUnder(cwd.path()).empty()) << program << " wrote a file";
  }
}

// Every option a program takes is in its --help and in its manual page.
TEST_F(Installed, HelpAndManualPageNameEveryOption) {
  if (!on_path("man")) {
    SKIP_UNLESS_CI("man (man-db) is not installed");
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> kOptions = {
      {"velan", {"-n", "PORT:3F8:4", "PORT:F:1", "--line", "--charset", "stdio", "socket:",
                 "telnet:", "tty:", "local", "IBM437", "UTF-8", "US-ASCII", "--help", "--version"}},
      {"mobra", {"PORT:3F8:4", "PORT:F:1", "--line", "--charset", "stdio", "socket:", "telnet:",
                 "tty:", "local", "IBM437", "UTF-8", "US-ASCII", "--list", "--all", "--json",
                 "--help", "--version"}},
      {"kilto", {"--print", "--help", "--version"}},
      {"tadjust", {"--help", "--version"}},
  };
  for (const auto& [program, options] : kOptions) {
    const Outcome help = run_program({At("bin/" + program), "--help"}, "");
    const Outcome page = run_program(
        {"man", "-l", At("share/man/man1/" + program + ".1.gz")}, "",
        {"MANWIDTH=200", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8", "MAN_KEEP_FORMATTING="});
    ASSERT_EQ(page.status, 0) << program << page.err;
    for (const std::string& option : options) {
      EXPECT_NE(help.out.find(option), std::string::npos) << program << " --help lacks " << option;
      EXPECT_NE(page.out.find(option), std::string::npos) << program << ".1 lacks " << option;
    }
  }
}

// For the doors only the first argument is an option: later ones are file names,
// so a "--help" there is the drop file's path and the door tries to open it.
TEST_F(Installed, DoorsTakeHelpOnlyAsTheFirstArgument) {
  for (const char* door : {"velan", "mobra"}) {
    TempDir cwd;
    Outcome run = run_program({At(std::string("bin/") + door), "velan.cfg", "resv.dat", "--help"},
                              cwd.path());
    EXPECT_EQ(run.status, 0) << door;
    EXPECT_EQ(run.out.find("usage:"), std::string::npos) << door << ": " << run.out;
    EXPECT_NE((run.out + run.err).find("Open door error! "), std::string::npos)
        << door << ": " << run.out << run.err;
  }
}

// The sample runs as shipped from the directory it is in: nothing outside it is
// named, RemoteAccess is off, and velan keeps its files beside it.
TEST_F(Installed, TheSampleConfigurationRunsAsShippedFromItsDirectory) {
  TempDir cwd;
  Outcome run = run_program(
      {At("bin/kilto"), At("share/velantrix/samples/velan.txt"), "velan.cfg"}, cwd.path());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(cwd.file("velan.cfg")).size(), 2054u) << run.out;
  Outcome print = run_program({At("bin/kilto"), "--print", "velan.cfg"}, cwd.path());
  EXPECT_EQ(print.status, 0);
  EXPECT_NE(print.out.find("grace period 10\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("number of nodes 2\n"), std::string::npos) << print.out;
  for (const char* absent : {"path to", "bbs type", "flag ", "time zone"})
    EXPECT_EQ(print.out.find(absent), std::string::npos) << absent << " in\n" << print.out;

  // A local logon with the sample: velan creates its lock and reservation file here.
  write_file(cwd.file("DOOR.SYS"),
             "COM0:\r\n0\r\n8\r\n1\r\n19200\r\nY\r\nY\r\nY\r\nY\r\nSam Sysop\r\n");
  Outcome logon = run_program({At("bin/velan"), "velan.cfg", "reserve.dat", "DOOR.SYS"}, cwd.path(),
                              {"TERM=dumb"});
  EXPECT_EQ(logon.status, 0) << logon.out << logon.err;
  EXPECT_EQ((logon.out + logon.err).find("Unable"), std::string::npos) << logon.out << logon.err;
  EXPECT_NE(logon.out.find("Velantrix 02.18.92"), std::string::npos) << logon.out;
  EXPECT_TRUE(file_exists(cwd.file("tamb.lck")));
  EXPECT_TRUE(file_exists(cwd.file("reserve.dat")));
}

}  // namespace
