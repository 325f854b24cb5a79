#include "timeadjust/adjust_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "common/byte_order.h"
#include "common/file_io.h"

namespace tamb {

namespace {

int16_t minutes_of(const std::vector<uint8_t>& record) {
  return get_i16(record.data() + ra_layout::kUsersUserPart + ra_layout::kMinutes);
}

// The minutes counter the give-back of `bank` makes of `before`, as the
// RemoteAccess routine reckons it (the value's leading digits; none give 0).
int16_t given_back(int16_t before, const BankRecord& bank) {
  const long number = bank.minutes > 0 ? bank.minutes : 0;
  const long after = static_cast<long>(before) - number;
  return static_cast<int16_t>(std::clamp<long>(after, 0, INT16_MAX));
}

bool same_user(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Journal journal_of(const std::array<uint8_t, bank_layout::kRecordSize>& bank, const RaPlan& plan) {
  Journal journal;
  journal.bank = bank;
  for (const RaRecordChange& change : plan.changes) {
    JournalEntry entry;
    entry.offset = change.offset;
    entry.name = std::string(
        field_text(reinterpret_cast<const char*>(change.before.data() + ra_layout::kUsersUserPart +
                                                 ra_layout::kName),
                   ra_layout::kNameSize));
    entry.before = minutes_of(change.before);
    entry.after = minutes_of(change.after);
    journal.entries.push_back(entry);
  }
  return journal;
}

std::string journal_path(const ConfigRecord& config, const std::string& node) {
  return std::string(text_of(config.files_path)) + "tadjust." + node;
}

std::string journal_temp_path(const ConfigRecord& config, const std::string& node) {
  return std::string(text_of(config.files_path)) + "tadjtmp." + node;
}

std::string encode_journal(const Journal& journal) {
  namespace J = journal_layout;
  // Built from fixed-size pieces: GCC 12's fortified build takes a copy into a
  // vector's data() for one into an empty buffer.
  std::array<uint8_t, J::kEntries> head{};
  std::copy_n(J::kMagic, J::kMagicSize, head.begin());
  std::copy(journal.bank.begin(), journal.bank.end(), head.begin() + J::kBank);
  put_u16(head.data() + J::kCount, static_cast<uint16_t>(journal.entries.size()));
  std::string bytes(head.begin(), head.end());
  bytes.reserve(J::kEntries + J::kEntrySize * journal.entries.size());
  for (const JournalEntry& entry : journal.entries) {
    std::array<uint8_t, J::kEntrySize> e{};
    const uint64_t offset = static_cast<uint64_t>(entry.offset);
    for (size_t k = 0; k < 8; ++k) e[J::kOffset + k] = static_cast<uint8_t>(offset >> (8 * k));
    std::copy_n(entry.name.begin(), std::min(entry.name.size(), J::kNameSize),
                e.begin() + J::kName);
    put_i16(e.data() + J::kBefore, entry.before);
    put_i16(e.data() + J::kAfter, entry.after);
    bytes.append(e.begin(), e.end());
  }
  return bytes;
}

bool decode_journal(const std::string& bytes, Journal& journal) {
  namespace J = journal_layout;
  if (bytes.size() < J::kEntries || bytes.compare(0, J::kMagicSize, J::kMagic) != 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t count = get_u16(p + J::kCount);
  if (bytes.size() != J::kEntries + J::kEntrySize * count) return false;
  std::memcpy(journal.bank.data(), p + J::kBank, journal.bank.size());
  journal.entries.clear();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + J::kEntries + J::kEntrySize * i;
    uint64_t offset = 0;
    for (int k = 0; k < 8; ++k) offset |= static_cast<uint64_t>(e[J::kOffset + k]) << (8 * k);
    JournalEntry entry;
    entry.offset = static_cast<off_t>(offset);
    entry.name = std::string(field_text(reinterpret_cast<const char*>(e + J::kName), J::kNameSize));
    entry.before = get_i16(e + J::kBefore);
    entry.after = get_i16(e + J::kAfter);
    journal.entries.push_back(entry);
  }
  return true;
}

FileStatus peek_journal(Files& files, const std::string& path, std::string& bytes, bool& regular,
                        bool& ours) {
  bytes.clear();
  regular = true;
  ours = false;
  FileHandle file;
  FileStatus status = open_own_for_reading(files, path, file);
  if (status.is_not_regular()) {
    regular = false;
    return FileStatus();
  }
  if (!status.ok()) return status;
  struct stat st {};
  if (files.fstat(file.fd(), st) != 0) return FileStatus::from_errno(FileOp::kExamine, path);
  ours = st.st_uid == ::geteuid();
  bytes.assign(std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)),
                                journal_layout::kReadLimit + 1),
               '\0');
  size_t got = 0;
  status = read_fully(file, bytes.data(), bytes.size(), got);
  if (!status.ok()) return status;
  bytes.resize(got);
  return FileStatus();
}

bool journal_carries_bank(const std::string& bytes, const std::string& bank_bytes) {
  namespace J = journal_layout;
  return bank_bytes.size() == bank_layout::kRecordSize &&
         bytes.size() >= J::kBank + bank_bytes.size() &&
         bytes.compare(0, J::kMagicSize, J::kMagic) == 0 &&
         bytes.compare(J::kBank, bank_bytes.size(), bank_bytes) == 0;
}

FileStatus load_journal(Files& files, const std::string& path, Journal& journal,
                        std::string& untrusted) {
  untrusted.clear();
  FileHandle file;
  FileStatus status = open_own_for_reading(files, path, file);
  if (status.is_not_regular()) {
    untrusted = "is not a regular file";
    return FileStatus();
  }
  if (!status.ok()) return status;
  struct stat st {};
  if (files.fstat(file.fd(), st) != 0) return FileStatus::from_errno(FileOp::kExamine, path);
  if (st.st_uid != ::geteuid()) {
    untrusted = "belongs to another user";
    return FileStatus();
  }
  if (st.st_nlink != 1) {
    untrusted = "has another name (a hard link)";
    return FileStatus();
  }
  std::string bytes;
  constexpr size_t kLimit = journal_layout::kReadLimit;
  bytes.assign(std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), kLimit + 1),
               '\0');
  size_t got = 0;
  status = read_fully(file, bytes.data(), bytes.size(), got);
  if (!status.ok()) return status;
  bytes.resize(got);
  if (!decode_journal(bytes, journal)) untrusted = "is not a whole journal";
  return FileStatus();
}

std::string journal_mismatch(Files& files, const ConfigRecord& config, const Journal& journal,
                             const BankRecord& bank, FileStatus& status) {
  const std::string path = std::string(text_of(config.users_bbs_path)) + "users.bbs";
  FileHandle file;
  status = open_for_update(files, path, file);
  if (!status.ok()) return std::string();
  const std::string_view name = text_of(bank.name);
  namespace R = ra_layout;
  std::vector<uint8_t> record(R::kUsersRecordSize);
  struct Held {
    off_t offset;
    std::string name;
  };
  std::vector<Held> records;  // those of the bank file's caller
  const off_t end = file.size_at_open();
  for (off_t offset = 0; offset + static_cast<off_t>(record.size()) <= end;
       offset += static_cast<off_t>(record.size())) {
    size_t got = 0;
    status = pread_fully(file, record.data(), record.size(), offset, got);
    if (!status.ok()) return std::string();
    if (got != record.size()) break;
    const uint8_t* part = record.data() + R::kUsersUserPart;
    const std::string_view holder =
        field_text(reinterpret_cast<const char*>(part + R::kName), R::kNameSize);
    if (same_user(holder, name))
      records.push_back({offset, std::string(holder)});
  }
  if (journal.entries.empty() || journal.entries.size() != records.size())
    return "holds " + std::to_string(journal.entries.size()) +
           " changes, where the bank file gives back to every record of its caller once";
  for (size_t i = 0; i < records.size(); ++i) {
    const JournalEntry& entry = journal.entries[i];
    if (entry.offset != records[i].offset || entry.name != records[i].name)
      return "changes a record that is not the one " + std::string(name) + " has";
    // A record that holds neither value was changed by someone else since (the
    // caller on another node): roll_forward leaves it as it is.
    if (entry.after != given_back(entry.before, bank))
      return "changes the minutes by other than the bank file gives back";
  }
  return std::string();
}

FileStatus remove_journal(Files& files, const std::string& path) {
  FileStatus status = remove_if_present(files, path);
  if (status.ok()) status = sync_directory_of(files, path);
  return status;
}

}  // namespace tamb
