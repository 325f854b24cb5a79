/*
 * Checks the journal's byte format and the checks made on loading it. One fixture exists twice, as
 * a Journal and as bytes spelled out by hand, so encoding and decoding are each compared with the
 * layout rather than only with each other. The load test puts those bytes in a temporary directory
 * and changes what stands at the path from case to case.
 */
#include "timeadjust/adjust_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// A bank record's 48 bytes: any will do, the journal carries them unread.
std::array<uint8_t, bank_layout::kRecordSize> SomeBank() {
  std::array<uint8_t, bank_layout::kRecordSize> bank{};
  // The bytes run from 0xA0 to 0xCF with no repeat, so a copy shifted by even one place compares
  // unequal.
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<uint8_t>(0xA0 + i);
  return bank;
}

Journal TwoEntries() {
  Journal journal;
  journal.bank = SomeBank();
  // The first offset needs more than 32 bits and its five low bytes all differ, so a truncated or
  // byte-swapped offset shows; -3 does the same for the sign of a counter.
  journal.entries = {{0x0102030405LL, "John Smith", 100, 75}, {1018, "JOHN SMITH", -3, 0}};
  return journal;
}

// The same journal written out by hand.
std::string TwoEntriesBytes() {
  const auto bank = SomeBank();
  std::string j = "TADJ" + std::string(bank.begin(), bank.end());
  // The length is passed because the literal holds a zero byte, at which a plain C string would
  // end.
  j += std::string("\x02\x00", 2);
  j += std::string("\x05\x04\x03\x02\x01\x00\x00\x00", 8);
  j += "John Smith" + std::string(25, '\0');
  j += std::string("\x64\x00\x4b\x00", 4);  // 100, 75
  // 1018 is 0x03FA, so FA comes first.
  j += std::string("\xfa\x03\x00\x00\x00\x00\x00\x00", 8);
  j += "JOHN SMITH" + std::string(25, '\0');
  j += std::string("\xfd\xff\x00\x00", 4);  // -3, 0
  return j;
}

TEST(AdjustJournalTest, EncodesEachFieldLittleEndianInItsPlace) {
  const std::string bytes = TwoEntriesBytes();
  // 54 + 2 * 47 = 148 bytes.
  ASSERT_EQ(bytes.size(), journal_layout::kEntries + 2 * journal_layout::kEntrySize);
  EXPECT_EQ(encode_journal(TwoEntries()), bytes);

  Journal decoded;
  ASSERT_TRUE(decode_journal(bytes, decoded));
  EXPECT_EQ(decoded.bank, SomeBank());
  ASSERT_EQ(decoded.entries.size(), 2u);
  EXPECT_EQ(decoded.entries[0].offset, 0x0102030405LL);
  EXPECT_EQ(decoded.entries[0].name, "John Smith");
  EXPECT_EQ(decoded.entries[0].before, 100);
  EXPECT_EQ(decoded.entries[0].after, 75);
  EXPECT_EQ(decoded.entries[1].offset, 1018);
  EXPECT_EQ(decoded.entries[1].name, "JOHN SMITH");
  EXPECT_EQ(decoded.entries[1].before, -3);
  EXPECT_EQ(decoded.entries[1].after, 0);
}

// Only the whole journal decodes: every shorter cut, a byte more, another magic
// or a count that does not match the entries is refused.
TEST(AdjustJournalTest, DecodesOnlyAWholeJournal) {
  const std::string bytes = TwoEntriesBytes();
  Journal journal;
  for (size_t len = 0; len < bytes.size(); ++len) {
    EXPECT_FALSE(decode_journal(bytes.substr(0, len), journal)) << "cut to " << len;
  }
  EXPECT_FALSE(decode_journal(bytes + '\0', journal));
  std::string other_magic = bytes;
  other_magic[3] = 'K';
  EXPECT_FALSE(decode_journal(other_magic, journal));
  std::string one_more = bytes;
  // Only the low count byte changes, from 2 to 3, so the count asks for 47 bytes more than follow.
  one_more[journal_layout::kCount] = 3;
  EXPECT_FALSE(decode_journal(one_more, journal));

  // A count of 0 with nothing after it is still whole.
  const std::string empty = encode_journal(Journal{SomeBank(), {}});
  ASSERT_TRUE(decode_journal(empty, journal));
  EXPECT_TRUE(journal.entries.empty());
}

TEST(AdjustJournalTest, LoadsOnlyAJournalTadjustCouldHaveWritten) {
  TempDir dir;
  const std::string path = dir.file("tadjust.1");
  Journal journal;
  std::string why = "?";

  EXPECT_TRUE(load_journal(posix_files(), path, journal, why).missing());

  write_file(path, TwoEntriesBytes());
  ASSERT_TRUE(load_journal(posix_files(), path, journal, why).ok());
  // It held "?" before, so the call itself must have emptied it.
  EXPECT_EQ(why, "");
  EXPECT_EQ(journal.entries.size(), 2u);

  // 60 bytes are the 54 before the entries and 6 of the first entry's offset.
  struct Case {
    const char* what;
    std::string bytes;
    bool hard_link;
    std::string why;
  } cases[] = {
      {"torn", TwoEntriesBytes().substr(0, 60), false, "is not a whole journal"},
      {"a second name", TwoEntriesBytes(), true, "has another name (a hard link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.bytes);
    const std::string other = dir.file("other-name");
    if (c.hard_link) {
      ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    }
    EXPECT_TRUE(load_journal(posix_files(), path, journal, why).ok());
    EXPECT_EQ(why, c.why);
    ::unlink(other.c_str());
  }

  // A directory now takes the path; the refusal comes through the reason, with the status still
  // ok.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_TRUE(load_journal(posix_files(), path, journal, why).ok());
  EXPECT_EQ(why, "is not a regular file");
}

}  // namespace
}  // namespace tamb
