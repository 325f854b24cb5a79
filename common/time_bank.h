// Time bank files: files_path + "bank." + node text, one 48-byte record carrying the
// minutes velan took from a shortened caller to tadjust.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/config_record.h"
#include "common/file_status.h"
#include "common/files.h"

namespace tamb {

namespace bank_layout {
constexpr size_t kDate = 0;
constexpr size_t kDateSize = 10;
constexpr size_t kMinutes = kDate + kDateSize;  // int16
constexpr size_t kName = kMinutes + 2;
constexpr size_t kNameSize = 36;
constexpr size_t kRecordSize = kName + kNameSize;
static_assert(kRecordSize == 10 + 2 + 36);
static_assert(kRecordSize == 48);
}  // namespace bank_layout

struct BankRecord {
  std::array<char, bank_layout::kDateSize> date{};
  int16_t minutes = 0;
  std::array<char, bank_layout::kNameSize> name{};
};

std::array<uint8_t, bank_layout::kRecordSize> encode_bank(const BankRecord& record);
BankRecord decode_bank(const uint8_t* bytes);
BankRecord make_bank_record(const LocalTime& today, int minutes, std::string_view name);

// A node text may become part of a file name only when it is letters and digits.
bool valid_node_text(std::string_view node_text);

// files_path + "bank." + node text. The caller has checked the node text.
std::string bank_path(const ConfigRecord& config, std::string_view node_text);

// Deletes the file when it exists (a link in its place is removed, not
// followed), durably.
FileStatus clear_bank(const std::string& path, Files& files = posix_files());
// The temporary file a bank file is written through: bank.2 -> banktmp.2.
std::string bank_temp_path(const std::string& path);
// Creates or replaces the file with the record through its temporary file,
// synced and renamed into place; a link planted in its place is replaced, never
// written through.
FileStatus write_bank(const std::string& path, const BankRecord& record,
                      Files& files = posix_files());
// Ok when the file held a whole record. Else it is missing, a link or not a
// regular file, could not be read, or is shorter than 48 bytes (kIncomplete).
FileStatus read_bank(const std::string& path, BankRecord& record, Files& files = posix_files());

}  // namespace tamb
