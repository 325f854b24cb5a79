// tadjust end to end: the real program in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/temp_dir.h"
#include "tests/console_program.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::run_console_program;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kTadjust = TADJUST_BIN;

// Builds a 158-byte record: the name's length in byte 0, the name from byte 1, the minutes in byte
// 146. For "john smith" and 40, byte 0 is 10, bytes 1 to 10 hold the name and the rest stays zero.
std::string UserRecord(const std::string& name, uint8_t minutes) {
  std::string r(158, '\0');
  r[0] = static_cast<char>(name.size());
  r.replace(1, name.size(), name);
  r[146] = static_cast<char>(minutes);
  return r;
}

// 19920305, two zero bytes, 15 minutes, then the name.
std::string BankFile(const std::string& name, uint8_t minutes) {
  // The explicit length of 10 keeps the two zero bytes, where a plain C string would end at the
  // first. The minutes therefore land at offset 10 and the name at 12.
  std::string b = std::string("19920305\0\0", 10) + static_cast<char>(minutes) + '\0' + name;
  // Padding to 48 leaves 36 bytes for the name; a longer one would be cut without notice.
  b.resize(48, '\0');
  return b;
}

// Without VELAN.CFG every path is empty, so all files are in the current directory.
TEST(TadjustProgram, GivesBankedTimeBackInTheCurrentDirectory) {
  TempDir dir;
  write_file(dir.file("config.ra"), std::string("\x11\x01", 2));
  // The lower-case name differs from the bank file's on purpose: the match must ignore case.
  write_file(dir.file("users.bbs"), UserRecord("john smith", 40));
  write_file(dir.file("bank.2"), BankFile("John Smith", 15));
  auto run = run_console_program({kTadjust, "VELAN.CFG", "2"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Velantrix, time adjuster\n"
            "Unable to open VELAN.CFG.  Default values assumed!\n"
            "Adjust time of John Smith by 15 minutes\n");
  // 40 minutes less the 15 banked.
  EXPECT_EQ(read_file(dir.file("users.bbs"))[146], 25);
  EXPECT_FALSE(file_exists(dir.file("bank.2")));
}

TEST(TadjustProgram, WithoutABankFileOnlyTheBannerIsPrinted) {
  TempDir dir;
  write_file(dir.file("VELAN.CFG"), std::string(2054, '\0'));
  // Another node's bank file, which a run for node 2 must neither use nor delete.
  write_file(dir.file("bank.3"), BankFile("John Smith", 15));
  auto run = run_console_program({kTadjust, "VELAN.CFG", "2"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Velantrix, time adjuster\n");
  EXPECT_TRUE(file_exists(dir.file("bank.3")));
}

TEST(TadjustProgram, UnknownRaVersionStillDeletesTheBankFile) {
  TempDir dir;
  write_file(dir.file("VELAN.CFG"), std::string(2054, '\0'));
  // The length is needed because the first byte is zero. The low byte comes first, so these two
  // read as hex 0200, the "200" in the message.
  write_file(dir.file("config.ra"), std::string("\x00\x02", 2));
  write_file(dir.file("users.bbs"), UserRecord("John Smith", 40));
  write_file(dir.file("bank.2"), BankFile("John Smith", 15));
  auto run = run_console_program({kTadjust, "VELAN.CFG", "2"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("Unknown R/A version: 200\n"), std::string::npos) << run.output;
  EXPECT_EQ(read_file(dir.file("users.bbs"))[146], 40);
  EXPECT_FALSE(file_exists(dir.file("bank.2")));
}

TEST(TadjustProgram, NodeWithAPathInItIsRefused) {
  TempDir dir;
  write_file(dir.file("VELAN.CFG"), std::string(2054, '\0'));
  // "bank." followed by "../x" is "bank../x", so this directory makes the path real. Without it
  // the file could not be found anyway, and the test would not show that the node was refused.
  ASSERT_EQ(mkdir(dir.file("bank..").c_str(), 0755), 0);
  write_file(dir.file("bank../x"), BankFile("John Smith", 15));
  auto run = run_console_program({kTadjust, "VELAN.CFG", "../x"}, dir.path());
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.output,
            "Velantrix, time adjuster\nInvalid node ../x: a node is letters and digits only\n");
  EXPECT_TRUE(file_exists(dir.file("bank../x")));
}

// The name in a bank file is outside text: its control bytes reach the sysop's
// terminal as '?' (no title change, no hidden text), and its CP437 letters as
// UTF-8, or as plain letters where the locale names another character set.
TEST(TadjustProgram, NameFromTheBankFileIsShownSafelyInTheSysopsCharacterSet) {
  const std::string name = "Eve\x1b]0;pwned\x07\x1b[8mhid\x1b[0m Jos\x82";
  // The name is 29 bytes; over 36, BankFile would cut it and the expected text would no longer
  // fit.
  ASSERT_LE(name.size(), 36u);
  struct Case {
    const char* locale;
    const char* shown;
  } cases[] = {
      {"LANG=C.UTF-8", "Eve?]0;pwned??[8mhid?[0m Jos\xc3\xa9"},
      {"LANG=C", "Eve?]0;pwned??[8mhid?[0m Jos\xc3\xa9"},
      {"LANG=en_US.ISO-8859-1", "Eve?]0;pwned??[8mhid?[0m Jose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // A fresh directory each round, as the run deletes its bank file.
    TempDir dir;
    write_file(dir.file("VELAN.CFG"), std::string(2054, '\0'));
    write_file(dir.file("bank.2"), BankFile(name, 15));
    // LC_ALL and LC_CTYPE override LANG, so both are unset to let the case's own setting decide
    // the character set.
    auto run = run_console_program(
        {"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_CTYPE", c.locale, kTadjust, "VELAN.CFG", "2"},
        dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::string("Velantrix, time adjuster\nAdjust time of ") + c.shown +
                              " by 15 minutes\n");
    EXPECT_FALSE(file_exists(dir.file("bank.2")));
  }
}

}  // namespace
