/*
 * Checks the 48-byte bank record and the files that carry it, from the encoded bytes up to failing
 * file calls. john_smith_bytes() spells the expected record out by hand, so encoding, decoding,
 * writing and reading are held against one fixed layout and not only against each other. The file
 * tests work in a TempDir of their own, and the last test repeats writing and clearing while file
 * calls fail.
 */
#include "common/time_bank.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/faulty_files.h"
#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

LocalTime march_5_1992() {
  LocalTime t;
  t.year = 1992;
  t.month = 3;
  t.day = 5;
  return t;
}

// Layout by offset: the date in bytes 0-9, zero-filled after its eight digits; the minutes in
// bytes 10-11, low byte first, so 15 is 0F 00; the name from byte 12. These parts make 22 bytes,
// and 26 zero bytes fill the record up to 48.
std::string john_smith_bytes() {
  std::string b = std::string("19920305") + std::string(2, '\0') + "\x0f" + std::string(1, '\0') +
                  "John Smith";
  return b + std::string(48 - b.size(), '\0');
}

std::string bytes_of(const BankRecord& r) {
  auto b = encode_bank(r);
  return std::string(b.begin(), b.end());
}

TEST(BankRecordTest, FifteenMinutesForJohnSmithOnMarch5th1992) {
  BankRecord r = make_bank_record(march_5_1992(), 15, "John Smith");
  EXPECT_EQ(bytes_of(r), john_smith_bytes());
  // The temporary string lives until the end of this statement, and BankRecord holds arrays of its
  // own, so nothing points into the string afterwards.
  BankRecord back = decode_bank(reinterpret_cast<const uint8_t*>(john_smith_bytes().data()));
  EXPECT_EQ(back.minutes, 15);
  EXPECT_EQ(text_of(back.name), "John Smith");
  EXPECT_EQ(text_of(back.date), "19920305");
}

TEST(BankRecordTest, NegativeMinutesAndLongNamesStayInTheirFields) {
  // In 16 bits -2 is 0xFFFE, stored as FE FF. The 50-character name must stop at 35 so that the
  // last of its 36 bytes stays zero.
  BankRecord r = make_bank_record(march_5_1992(), -2, std::string(50, 'x'));
  std::string bytes = bytes_of(r);
  EXPECT_EQ(bytes.substr(10, 2), "\xFE\xFF");
  EXPECT_EQ(bytes.substr(12), std::string(35, 'x') + std::string(1, '\0'));
}

TEST(BankFileTest, WriteReplacesTheFileAndReadGivesTheRecordBack) {
  TempDir dir;
  const std::string path = dir.file("bank.2");
  // The old file is longer than a record: if the write left its tail in place, bytes 48 to 99
  // would still be 'z' and the comparison below would fail.
  write_file(path, std::string(100, 'z'));
  ASSERT_TRUE(write_bank(path, make_bank_record(march_5_1992(), 15, "John Smith")).ok());
  EXPECT_EQ(read_file(path), john_smith_bytes());
  BankRecord r;
  ASSERT_TRUE(read_bank(path, r).ok());
  EXPECT_EQ(r.minutes, 15);
  EXPECT_EQ(text_of(r.name), "John Smith");
}

TEST(BankFileTest, ReadFailsOnAMissingOrShortFile) {
  TempDir dir;
  BankRecord r;
  EXPECT_TRUE(read_bank(dir.file("bank.1"), r).missing());
  write_file(dir.file("bank.1"), john_smith_bytes().substr(0, 47));
  EXPECT_EQ(read_bank(dir.file("bank.1"), r).code(), FileCode::kIncomplete);
}

TEST(BankFileTest, WriteIntoAMissingDirectoryFails) {
  TempDir dir;
  EXPECT_TRUE(write_bank(dir.file("none/bank.1"), BankRecord{}).missing());
}

TEST(BankFileTest, ClearDeletesAFileLeftByAnEarlierCall) {
  TempDir dir;
  const std::string path = dir.file("bank.3");
  write_file(path, john_smith_bytes());
  EXPECT_TRUE(clear_bank(path).ok());
  EXPECT_FALSE(file_exists(path));
  EXPECT_TRUE(clear_bank(path).ok());  // nothing there: nothing happens
  EXPECT_FALSE(file_exists(path));
}

TEST(BankFileTest, PathIsFilesPathBankAndTheNode) {
  ConfigRecord config;
  set_text(config.files_path, "/bbs/tamb/");
  EXPECT_EQ(bank_path(config, "2"), "/bbs/tamb/bank.2");
  set_text(config.files_path, "");
  EXPECT_EQ(bank_path(config, "12"), "bank.12");
}

TEST(NodeTextTest, OnlyLettersAndDigitsMayNameABankFile) {
  for (const char* good : {"1", "12", "A1", "node7", "Z"}) EXPECT_TRUE(valid_node_text(good)) << good;
  for (const char* bad : {"", "../1", "1 ", " 1", "a/b", "1.2", "-1", "\xC3\xA9", "1\n"})
    EXPECT_FALSE(valid_node_text(bad)) << bad;
  // The explicit length keeps the zero byte inside the view; a plain literal would end at the
  // accepted "1".
  EXPECT_FALSE(valid_node_text(std::string_view("1\0", 2)));
}

// The bank file's write (through banktmp.<node>, synced, renamed) and its
// clearing, through the faulty Files: every call fails in turn and each write
// comes back short. A failure leaves the old file or none, never a part of one.
TEST(BankFileFaults, WriteAndClearLeaveTheOldFileOrTheNewOne) {
  const BankRecord record = make_bank_record(LocalTime{1992, 3, 5, 14, 7, 9}, 15, "John Smith");
  const BankRecord older = make_bank_record(LocalTime{1992, 3, 4, 9, 0, 0}, 3, "Jane Doe");
  // Accepts a directory that already equals the finished one while the status is in doubt: the
  // change is in place, but the call could not vouch for it.
  auto only_the_sync = [](const testing_support::DirectoryState& left,
                          const testing_support::DirectoryState&,
                          const testing_support::DirectoryState& done,
                          const FileStatus& status) { return left == done && status.in_doubt(); };
  struct Case {
    const char* what;
    bool had_file;
    bool clear;
  } cases[] = {
      {"a new bank file", false, false},
      {"a bank file replaced", true, false},
      {"a bank file cleared", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::WriteProtocol bank;
    bank.prepare = [&](Files&, const std::string& dir) {
      write_file(dir + "/other", "another node's file");
      if (c.had_file) {
        // The older record is written through the default posix_files(), not the Files handed in,
        // so a fault injected there cannot spoil the setup.
        ASSERT_TRUE(write_bank(dir + "/bank.2", older).ok());
      }
    };
    bank.run = [&](Files& files, const std::string& dir) {
      return c.clear ? clear_bank(dir + "/bank.2", files)
                     : write_bank(dir + "/bank.2", record, files);
    };
    bank.also_left = only_the_sync;
    EXPECT_GT(testing_support::sweep_write_protocol(bank), 3);
  }
}

}  // namespace
}  // namespace tamb
