// Time bank files: files_path + "bank." + node text, one 48-byte record carrying the
// minutes velan took from a shortened caller to tadjust.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/config_record.h"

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

// Deletes the file when it exists.
void clear_bank(const std::string& path);
// Creates or replaces the file with the record; false when it cannot be written.
bool write_bank(const std::string& path, const BankRecord& record);
// False when the file does not exist or holds fewer than 48 bytes.
bool read_bank(const std::string& path, BankRecord& record);

}  // namespace tamb
