#include "common/time_bank.h"

#include <fcntl.h>
#include <unistd.h>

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
  r.minutes = static_cast<int16_t>(minutes);
  set_text(r.name, name);
  return r;
}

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

void clear_bank(const std::string& path) {
  ::unlink(path.c_str());
}

bool write_bank(const std::string& path, const BankRecord& record) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  auto bytes = encode_bank(record);
  bool ok = write_all(fd, bytes.data(), bytes.size());
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool read_bank(const std::string& path, BankRecord& record) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<uint8_t, L::kRecordSize> bytes{};
  ssize_t got = read_up_to(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (got != static_cast<ssize_t>(bytes.size())) return false;
  record = decode_bank(bytes.data());
  return true;
}

}  // namespace tamb
