/*
 * Runs the kilto command line in a temporary directory with a console that records its output
 * instead of waiting for a key. The tests check three things together: the exit status, the
 * transcript, and what is left on disk. They cover compiling, printing, bad arguments, unreadable
 * or short input files, and saving through links.
 */
#include "compiler/kilto_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Records the transcript; a key wait shows as "<key>".
class FakeConsole : public Console {
 public:
  void write(std::string_view text) override { transcript.append(text); }
  void wait_key() override { transcript += "<key>"; }
  std::string transcript;
};

// Text() and Config() only build paths; neither file exists until a test writes it. Several tests
// depend on that to get a missing file.
class KiltoProgram : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    // Cleared for each run, so a test that runs the program twice checks only the output of the
    // last run.
    console_.transcript.clear();
    return run_kilto(args, console_);
  }
  std::string Text() { return dir_.file("velan.txt"); }
  std::string Config() { return dir_.file("VELAN.CFG"); }
  const std::string& Transcript() { return console_.transcript; }

  TempDir dir_;
  FakeConsole console_;
};

TEST_F(KiltoProgram, CompilesWithTheExactTranscript) {
  write_file(Text(), "; sample\ngrace period 10\naccess window funday 08:00 17:00 1\n");
  EXPECT_EQ(Run({Text(), Config()}), 0);
  // The bad day is reported but does not stop the compile: the status is 0 and the record is saved
  // with the other settings. The comment line of the text is not echoed. The record stores
  // seconds, so 10 minutes must come back as 600.
  EXPECT_EQ(Transcript(),
            "\n\nVelantrix configuration utility, 02.18.92\n"
            "\nCompile " + Text() + ", creating or replacing " + Config() + "\n"
            "\nPress return to begin processing\n"
            "<key>"
            "Unable to open " + Config() + ".  Default values assumed!\n"
            "\nStart processing: " + Text() + "\n\n"
            "grace period 10\n"
            "access window funday 08:00 17:00 1\n"
            "Inavlid day of the week!\n");
  std::string saved = read_file(Config());
  ASSERT_EQ(saved.size(), 2054u);
  EXPECT_EQ(decode_config(reinterpret_cast<const uint8_t*>(saved.data()), saved.size())
                .grace_period,
            600);
  EXPECT_FALSE(file_exists(dir_.file("kilto.tmp")));
}

TEST_F(KiltoProgram, AnythingButTwoFilesShowsTheUsageAndTouchesNothing) {
  const std::string kUsage =
      "\n\nVelantrix configuration utility, 02.18.92\n"
      "\n\nThe format of this command is:\n"
      "KILTO.EXE textfile configfile\n\n";
  // Too few and too many names are treated alike, with status 0 and no key wait, because the usage
  // is shown before the program asks for a key.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {Text()}, {Text(), Config(), "extra"}}) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(Transcript(), kUsage);
  }
  EXPECT_FALSE(file_exists(Config()));
}

TEST_F(KiltoProgram, MissingTextFileStopsWithoutWriting) {
  write_file(Config(), "old bytes");
  EXPECT_EQ(Run({Text(), Config()}), 1);
  // The key mark directly before the message shows that loading the configuration reported
  // nothing. The nine old bytes are accepted as a short record, so the only failure is the missing
  // text, and it comes before any save.
  EXPECT_NE(Transcript().find("<key>Unable to open " + Text() + "\nProcessing terminated!\n"),
            std::string::npos);
  EXPECT_EQ(Transcript().find("Default values"), std::string::npos);
  EXPECT_EQ(read_file(Config()), "old bytes");
}

TEST_F(KiltoProgram, RecompilingKeepsTheLoadedBytesNoKeywordSets) {
  std::string loaded(2054, '\xAA');
  write_file(Config(), loaded);
  write_file(Text(), "grace period 1\n");
  EXPECT_EQ(Run({Text(), Config()}), 0);
  EXPECT_EQ(Transcript().find("Default values"), std::string::npos);
  std::string saved = read_file(Config());
  ASSERT_EQ(saved.size(), 2054u);
  ConfigRecord r = decode_config(reinterpret_cast<const uint8_t*>(saved.data()), saved.size());
  EXPECT_EQ(r.grace_period, 60);
  // The options word was loaded as 0xAAAA. The low byte, which the keywords set, goes back to its
  // default of 0, while the high byte is kept from the file.
  EXPECT_EQ(r.options, 0xAA00);
  EXPECT_EQ(saved.substr(1548, 101), loaded.substr(1548, 101)) << "exitinfo_path";
  EXPECT_EQ(saved.substr(1954), loaded.substr(1954)) << "reserved";
}

TEST_F(KiltoProgram, ShortConfigFileReadsAsZeroPadded) {
  // The file is 1438 bytes long. The 0x34 at offset 1436 must give way to the default of 1, and
  // the bytes from 1440 on, which the file does not have, must be saved as zeros.
  write_file(Config(), std::string(1436, '\0') + "\x34\x12");  // ends inside node_count
  write_file(Text(), "");
  EXPECT_EQ(Run({Text(), Config()}), 0);
  std::string saved = read_file(Config());
  ASSERT_EQ(saved.size(), 2054u);
  EXPECT_EQ(saved[1436], 1) << "node_count default";
  EXPECT_EQ(saved.substr(1440), std::string(2054 - 1440, '\0'));
}

TEST_F(KiltoProgram, UnwritableConfigurationSaysSoAndFails) {
  write_file(Text(), "quiet mode\n");
  // The directory does not exist, so the save has nowhere to put its temporary file. The echoed
  // keyword before the message shows that the compile itself had finished.
  std::string config = dir_.file("no/such/dir/VELAN.CFG");
  EXPECT_EQ(Run({Text(), config}), 1);
  EXPECT_NE(Transcript().find("quiet mode\nUnable to save changes to " + config +
                              ".  Critical error\n"),
            std::string::npos);
}

TEST_F(KiltoProgram, SaveKeepsTheOldFilesPermissions) {
  write_file(Config(), std::string(2054, '\0'));
  // Differs on purpose from the 0644 that save_config passes, so the test can tell kept
  // permissions from that mode.
  ASSERT_EQ(chmod(Config().c_str(), 0600), 0);
  write_file(Text(), "");
  EXPECT_EQ(Run({Text(), Config()}), 0);
  struct stat st {};
  ASSERT_EQ(stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KiltoProgram, SaveThroughASymbolicLinkReplacesTheFileItPointsAt) {
  ASSERT_EQ(mkdir(dir_.file("shared").c_str(), 0755), 0);
  write_file(dir_.file("shared/VELAN.CFG"), std::string(2054, '\0'));
  // The link's target is relative, so it has to be resolved from the directory of the link and not
  // from the working directory.
  ASSERT_EQ(symlink("shared/VELAN.CFG", Config().c_str()), 0);
  write_file(Text(), "quiet mode\n");
  EXPECT_EQ(Run({Text(), Config()}), 0);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not show whether the link had
  // been replaced by a file.
  ASSERT_EQ(lstat(Config().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::string saved = read_file(dir_.file("shared/VELAN.CFG"));
  ASSERT_EQ(saved.size(), 2054u);
  // Offset 1434 is the low byte of the options, where quiet mode alone gives the value 2.
  EXPECT_EQ(saved[1434], 2) << "quiet mode reached the linked file";
  EXPECT_FALSE(file_exists(dir_.file("kilto.tmp")));
  EXPECT_FALSE(file_exists(dir_.file("shared/kilto.tmp")));
}

TEST_F(KiltoProgram, SaveThroughALinkWhoseFileIsMissingCreatesThatFile) {
  ASSERT_EQ(mkdir(dir_.file("shared").c_str(), 0755), 0);
  // The link is made while its target is missing. The save must create the target inside the
  // existing directory and leave the link in place.
  ASSERT_EQ(symlink("shared/VELAN.CFG", Config().c_str()), 0);
  write_file(Text(), "");
  EXPECT_EQ(Run({Text(), Config()}), 0);
  struct stat st {};
  ASSERT_EQ(lstat(Config().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir_.file("shared/VELAN.CFG")).size(), 2054u);
}

TEST_F(KiltoProgram, DirectoryAsTextFileStopsWithoutWriting) {
  write_file(Config(), std::string(2054, '\x11'));
  ASSERT_EQ(mkdir(Text().c_str(), 0755), 0);
  EXPECT_EQ(Run({Text(), Config()}), 1);
  // There are two messages because opening failed for a reason other than a missing file: the
  // general one, then the exact reason. No default values are mentioned, since the full record was
  // loaded first.
  EXPECT_EQ(Transcript(),
            "\n\nVelantrix configuration utility, 02.18.92\n"
            "\nCompile " +
                Text() + ", creating or replacing " + Config() +
                "\n"
                "\nPress return to begin processing\n<key>"
                "Unable to open " +
                Text() + "\n" + Text() + " is not a regular file\nProcessing terminated!\n");
  EXPECT_EQ(read_file(Config()), std::string(2054, '\x11'));
}

TEST_F(KiltoProgram, PrintWritesTextWithoutTheBanner) {
  write_file(Text(), "time zone EST\nquiet mode\n");
  ASSERT_EQ(Run({Text(), Config()}), 0);
  EXPECT_EQ(Run({"--print", Config()}), 0);
  EXPECT_EQ(Transcript().find("Velantrix configuration utility"), std::string::npos);
  // The line end in front can be demanded because the printed text begins with a comment line, so
  // no keyword is ever first.
  EXPECT_NE(Transcript().find("\ntime zone EST\n"), std::string::npos);
  EXPECT_NE(Transcript().find("\nquiet mode\n"), std::string::npos);
}

TEST_F(KiltoProgram, OptionsAreNeverFileNames) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // The first case fails with 1 and not 2, as the command is well formed but the configuration
  // file was never written. The fifth shows that an option is recognised after a file name too.
  const Case cases[] = {
      {{"--print", Config()}, 1, "Unable to open "},
      {{"--print"}, 2, "--print takes one configuration file"},
      {{"--print", Text(), Config()}, 2, "--print takes one configuration file"},
      {{"--frobnicate", Text(), Config()}, 2, "unknown option --frobnicate"},
      {{Text(), "--out"}, 2, "unknown option --out"},
      {{"--help"}, 0, "usage: kilto textfile configfile"},
      {{"--version"}, 0, "kilto 02.18.92"},
  };
  write_file(Text(), "quiet mode\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_NE(Transcript().find(c.says), std::string::npos) << Transcript();
    EXPECT_EQ(Transcript().find("<key>"), std::string::npos);
  }
  // Checked after all the cases, so none of them may have compiled the text or created a file
  // named like an option.
  EXPECT_FALSE(file_exists(Config()));
  EXPECT_FALSE(file_exists(dir_.file("--out")));
}

}  // namespace
}  // namespace tamb
