#include "doorkit/charset_port.h"

#include <algorithm>

#include "common/ascii_case.h"
#include "common/cp437.h"

namespace doorkit {

namespace {

// Holds what the inner port has not yet taken, as the telnet layer does, so that a
// character is never cut between two writes.
class TranslatingPort : public Port {
 public:
  TranslatingPort(std::unique_ptr<Port> inner, CallerCharset charset)
      : inner_(std::move(inner)), charset_(charset) {}

  ssize_t read(uint8_t* buffer, size_t size) override {
    if (charset_ != CallerCharset::kUtf8) return inner_->read(buffer, size);
    // A character cut by the last read is finished first; the rest arrives as
    // whole characters, each of which becomes one byte, so `size` bytes of UTF-8
    // never make more than `size` of CP437.
    const size_t room = size > partial_.size() ? size - partial_.size() : 0;
    if (room == 0) return 0;
    std::string raw = partial_;
    raw.resize(partial_.size() + room);
    const ssize_t n = inner_->read(reinterpret_cast<uint8_t*>(raw.data() + partial_.size()), room);
    if (n <= 0) return n;
    raw.resize(partial_.size() + static_cast<size_t>(n));
    partial_.clear();
    size_t out = 0;
    size_t at = 0;
    while (at < raw.size()) {
      const auto lead = static_cast<unsigned char>(raw[at]);
      const size_t length = tamb::utf8_sequence_length(lead);
      if (length == 0) {  // not UTF-8 at all: a stray byte
        buffer[out++] = '?';
        ++at;
        continue;
      }
      // Only continuation bytes may follow a lead byte: anything else (the Enter
      // after a stray lead byte) ends the character at once, and is not held
      // waiting for bytes that will never come.
      size_t whole = 1;
      while (whole < length && at + whole < raw.size() &&
             (static_cast<unsigned char>(raw[at + whole]) & 0xC0) == 0x80) {
        ++whole;
      }
      if (whole < length && at + whole == raw.size()) {
        partial_ = raw.substr(at);
        break;
      }
      if (whole < length) {
        buffer[out++] = '?';
        at += whole;
        continue;
      }
      const int byte = tamb::utf8_char_to_cp437(std::string_view(raw).substr(at, length));
      if (byte < 0) {
        buffer[out++] = '?';
        ++at;  // resynchronise on the next byte
        continue;
      }
      buffer[out++] = static_cast<uint8_t>(byte);
      at += length;
    }
    return static_cast<ssize_t>(out);
  }

  // Says taken only for the characters the line took (the last perhaps in part,
  // its rest held): the driver judges a slow line by how its queue of CP437
  // bytes goes down, and a screen that grows threefold on the way must not look
  // taken long before it is.
  ssize_t write(const uint8_t* data, size_t size) override {
    push_output();
    if (!held_.empty()) return 0;
    size = std::min(size, kWriteChunk);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out =
        charset_ == CallerCharset::kUtf8 ? tamb::cp437_to_utf8(text) : tamb::cp437_to_ascii(text);
    const ssize_t n = inner_->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    if (n <= 0) return n;
    const auto sent = static_cast<size_t>(n);
    size_t characters = 0;
    size_t end = 0;  // where the output of the characters counted ends
    while (characters < size && end < sent) {
      end += encoded_length(data[characters]);
      ++characters;
    }
    if (end > sent) held_ = out.substr(sent, end - sent);
    return static_cast<ssize_t>(characters);
  }

  size_t output_held() const override { return held_.size() + inner_->output_held(); }
  void push_output() override {
    inner_->push_output();
    if (held_.empty() || inner_->output_held() > 0) return;
    const ssize_t n = inner_->write(reinterpret_cast<const uint8_t*>(held_.data()), held_.size());
    if (n > 0) held_.erase(0, static_cast<size_t>(n));
  }
  void discard_output() override {
    held_.clear();
    inner_->discard_output();
  }
  void discard_input() override {
    partial_.clear();
    inner_->discard_input();
  }

  ModemLines modem_lines() override { return inner_->modem_lines(); }
  bool clear_to_send() override { return inner_->clear_to_send(); }
  void set_dtr(bool on) override { inner_->set_dtr(on); }
  void set_rts(bool on) override { inner_->set_rts(on); }
  size_t output_pending() override { return held_.size() + inner_->output_pending(); }
  int poll_fd() const override { return inner_->poll_fd(); }
  bool input_ready() const override { return inner_->input_ready(); }
  int poll_write_fd() const override { return inner_->poll_write_fd(); }
  bool has_modem_lines() const override { return inner_->has_modem_lines(); }
  bool can_hang_up() const override { return inner_->can_hang_up(); }
  bool input_paused() const override { return inner_->input_paused(); }
  bool hung_up() const override { return inner_->hung_up(); }
  bool output_gone() const override { return inner_->output_gone(); }
  void close() override { inner_->close(); }
  std::string kind() const override { return inner_->kind(); }

 private:
  // The CP437 characters converted at most per write.
  static constexpr size_t kWriteChunk = 4096;

  size_t encoded_length(uint8_t byte) const {
    if (byte < 0x80 || charset_ != CallerCharset::kUtf8) return 1;
    return tamb::cp437_high_utf8(byte).size();
  }

  std::unique_ptr<Port> inner_;
  CallerCharset charset_;
  std::string held_;     // translated output the inner port has not taken
  std::string partial_;  // the start of a UTF-8 character the caller is still sending
};

}  // namespace

bool caller_charset_of(std::string_view name, CallerCharset* out) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(tamb::ascii_upper(c));
  if (upper == "IBM437" || upper == "CP437" || upper == "437") {
    *out = CallerCharset::kCp437;
  } else if (upper == "UTF-8" || upper == "UTF8") {
    *out = CallerCharset::kUtf8;
  } else if (upper == "US-ASCII" || upper == "ASCII") {
    *out = CallerCharset::kAscii;
  } else {
    return false;
  }
  return true;
}

std::unique_ptr<Port> translate_line(std::unique_ptr<Port> inner, CallerCharset charset) {
  if (!inner || charset == CallerCharset::kCp437) return inner;
  return std::make_unique<TranslatingPort>(std::move(inner), charset);
}

}  // namespace doorkit
