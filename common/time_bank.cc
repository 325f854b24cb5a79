/*
 * Keeps one record of banked minutes per file, named "bank." plus the node text under the
 * configured files path. make_bank_record builds the record, and write_bank encodes it and
 * replaces the whole file by way of a temporary name. read_bank reverses the encoding, and
 * clear_bank treats an absent file as success.
 */
#include "common/time_bank.h"

#include <cerrno>
#include <cstring>

#include "common/byte_order.h"
#include "common/file_io.h"

namespace tamb {

namespace L = bank_layout;

std::array<uint8_t, L::kRecordSize> encode_bank(const BankRecord& r) {
  std::array<uint8_t, L::kRecordSize> b{};
  std::memcpy(b.data() + L::kDate, r.date.data(), L::kDateSize);
  put_i16(b.data() + L::kMinutes, r.minutes);
  std::memcpy(b.data() + L::kName, r.name.data(), L::kNameSize);
  return b;
}

BankRecord decode_bank(const uint8_t* p) {
  BankRecord r;
  std::memcpy(r.date.data(), p + L::kDate, L::kDateSize);
  r.minutes = get_i16(p + L::kMinutes);
  std::memcpy(r.name.data(), p + L::kName, L::kNameSize);
  return r;
}

BankRecord make_bank_record(const LocalTime& today, int minutes, std::string_view name) {
  BankRecord r;
  set_text(r.date, date_digits(today));  // eight digits, then zero bytes
  // The record stores 16 bits, so only minutes from -32768 to 32767 keep their value.
  r.minutes = static_cast<int16_t>(minutes);
  set_text(r.name, name);
  return r;
}

// Letting through nothing but ASCII letters and digits keeps '/' and '.' out of the name bank_path
// builds, which appends the text as given.
bool valid_node_text(std::string_view node_text) {
  if (node_text.empty()) return false;
  for (char c : node_text) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) return false;
  }
  return true;
}

std::string bank_path(const ConfigRecord& config, std::string_view node_text) {
  std::string path(text_of(config.files_path));
  path.append("bank.");
  path.append(node_text);
  return path;
}

FileStatus clear_bank(const std::string& path, Files& files) {
  // unlink never follows a link: a planted one goes, its target stays.
  if (files.remove(path) == 0) return sync_directory_of(files, path);
  // No file (the usual logon): nothing changed, so there is nothing to make
  // durable, and a directory sync at every logon costs a journal commit.
  if (errno == ENOENT) return FileStatus();
  return FileStatus::from_errno(FileOp::kRemove, path);
}

std::string bank_temp_path(const std::string& path) {
  const std::string dir = directory_of(path);
  const std::string name = path.substr(dir.size());
  // The test matches only if dir keeps its trailing slash: "/bbs/bank.3" splits into "/bbs/" and
  // "bank.3" and gives "/bbs/banktmp.3", in the same directory as the target.
  if (name.rfind("bank.", 0) == 0) return dir + "banktmp." + name.substr(5);
  return path + ".tmp";
}

FileStatus write_bank(const std::string& path, const BankRecord& record, Files& files) {
  auto bytes = encode_bank(record);
  return replace_file(files, path, bank_temp_path(path),
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      0644);
}

FileStatus read_bank(const std::string& path, BankRecord& record, Files& files) {
  FileHandle file;
  FileStatus status = open_own_for_reading(files, path, file);
  std::array<uint8_t, L::kRecordSize> bytes{};
  size_t got = 0;
  if (status.ok()) status = read_fully(file, bytes.data(), bytes.size(), got);
  if (!status.ok()) return status;
  // A short file leaves the caller's record untouched; bytes beyond kRecordSize are not asked for,
  // so a longer file still decodes.
  if (got != bytes.size()) return FileStatus::incomplete(path);
  record = decode_bank(bytes.data());
  return status;
}

}  // namespace tamb
