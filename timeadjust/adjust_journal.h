// tadjust's journal of one adjustment, files_path + "tadjust." + node: the bank
// record it carries out and, for every users.bbs record it changes, the
// record's offset, the user name and the minutes counter before and after. It
// is in place (synced) before users.bbs is touched and goes only after the bank
// file is durably gone, so a run cut short at any point is finished by the next
// one, exactly once.
//
// A journal is trusted only when tadjust could have written it: a regular file
// of the user it runs as, with no other link, whole, and doing no more than its
// bank file would (journal_mismatch). Whatever else is in its place is named
// and left, and nothing is adjusted.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/file_status.h"
#include "common/remote_access.h"
#include "common/time_bank.h"

namespace tamb {

// "TADJ", the bank record, a 16-bit count, then the entries; little-endian.
namespace journal_layout {
constexpr char kMagic[] = "TADJ";
constexpr size_t kMagicSize = 4;
constexpr size_t kBank = kMagicSize;
constexpr size_t kCount = kBank + bank_layout::kRecordSize;  // uint16
constexpr size_t kEntries = kCount + 2;
static_assert(kEntries == 4 + 48 + 2);
// An entry.
constexpr size_t kOffset = 0;  // int64, 8 bytes
constexpr size_t kName = 8;
constexpr size_t kNameSize = ra_layout::kNameSize;
constexpr size_t kBefore = kName + kNameSize;  // int16
constexpr size_t kAfter = kBefore + 2;         // int16
constexpr size_t kEntrySize = kAfter + 2;
static_assert(kEntrySize == 8 + 35 + 2 + 2);
// More than any users.bbs holds of one caller: a longer file is not read whole.
constexpr size_t kMaxEntries = 1000;
constexpr size_t kReadLimit = kEntries + kEntrySize * kMaxEntries;
}  // namespace journal_layout

struct JournalEntry {
  off_t offset = 0;
  std::string name;
  int16_t before = 0;
  int16_t after = 0;
};

struct Journal {
  std::array<uint8_t, bank_layout::kRecordSize> bank{};
  std::vector<JournalEntry> entries;
};

std::string journal_path(const ConfigRecord& config, const std::string& node);
// Where the journal is written before it is renamed into place.
std::string journal_temp_path(const ConfigRecord& config, const std::string& node);

std::string encode_journal(const Journal& journal);
// False for anything but a whole journal: its magic, its count and exactly the
// entries the count gives.
bool decode_journal(const std::string& bytes, Journal& journal);

// The journal of carrying out `bank` by the plan's changes of users.bbs.
Journal journal_of(const std::array<uint8_t, bank_layout::kRecordSize>& bank, const RaPlan& plan);

// Reads the file in the journal's place (no link followed) as it is, before any
// check: `regular` false for anything but a regular file, `ours` when it
// belongs to the user tadjust runs as.
FileStatus peek_journal(Files& files, const std::string& path, std::string& bytes, bool& regular,
                        bool& ours);
// Whether the bytes read are a journal of the bank record `bank_bytes` (its
// magic and its copy of the bank record); only such a journal is this bank
// file's.
bool journal_carries_bank(const std::string& bytes, const std::string& bank_bytes);
// Reads the journal at `path` (no link followed) and checks it is one tadjust
// wrote: a regular file of the user it runs as, with one name, whole. A file
// that fails a check gives an ok status and `untrusted` saying which; a missing
// file gives the missing status; a failed call its status.
FileStatus load_journal(Files& files, const std::string& path, Journal& journal,
                        std::string& untrusted);

// Why the journal does more than its bank file, or "" when it does not: one
// entry for each record of users.bbs that bears the bank file's name, in order,
// each changing that record's minutes counter by what the bank file gives back.
// A journal planted beside a bank file it copied can then do nothing the bank
// file would not. `status` says why users.bbs could
// not be read.
std::string journal_mismatch(Files& files, const ConfigRecord& config, const Journal& journal,
                             const BankRecord& bank, FileStatus& status);

// Removes the journal and syncs its directory.
FileStatus remove_journal(Files& files, const std::string& path);

}  // namespace tamb
