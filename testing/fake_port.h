// FakePort: the caller's line for driver tests. It records what the driver did
// (bytes written, every DTR and RTS change, discards, close) and replays what the
// test scripts: bytes from the caller, CTS and DCD, a line that takes only a few
// bytes per write, a hang-up. Reading or writing a closed port fails the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/port.h"

namespace testing_support {

class FakePort : public doorkit::Port {
 public:
  // What the test scripts.
  void feed(std::string_view bytes) { input_.append(bytes); }
  size_t unread() const { return input_.size() - input_pos_; }
  void set_cts(bool on) { lines_.cts = on; }
  void set_dsr(bool on) { lines_.dsr = on; }
  void set_dcd(bool on) { lines_.dcd = on; }
  // Each write takes at most `n` bytes (0: the line takes nothing).
  void take_per_write(size_t n) { per_write_ = n; }
  void take_everything() { per_write_ = std::numeric_limits<size_t>::max(); }
  void set_output_pending(size_t n) { output_pending_ = n; }
  void set_has_modem_lines(bool on) { has_modem_lines_ = on; }
  void set_kind(std::string kind) { kind_ = std::move(kind); }
  // As a pty, pipe or socket: a hang-up would show as an event, carrier is not read.
  void set_carrier_is_an_event(bool on) { carrier_is_an_event_ = on; }
  // The caller hangs up: reads and writes return -1 from now on.
  void hang_up() { hung_up_ = true; }

  // What the driver did.
  const std::string& written() const { return written_; }
  const std::vector<bool>& dtr_history() const { return dtr_history_; }
  const std::vector<bool>& rts_history() const { return rts_history_; }
  bool dtr() const { return dtr_history_.empty() || dtr_history_.back(); }
  bool rts() const { return rts_history_.empty() || rts_history_.back(); }
  int writes() const { return writes_; }
  int discard_input_calls() const { return discard_input_calls_; }
  int discard_output_calls() const { return discard_output_calls_; }
  int close_calls() const { return close_calls_; }

  // Port.
  ssize_t read(uint8_t* buffer, size_t size) override;
  ssize_t write(const uint8_t* data, size_t size) override;
  doorkit::ModemLines modem_lines() override { return lines_; }
  void set_dtr(bool on) override { dtr_history_.push_back(on); }
  void set_rts(bool on) override { rts_history_.push_back(on); }
  size_t output_pending() override { return output_pending_; }
  void discard_input() override;
  void discard_output() override { ++discard_output_calls_; }
  // No descriptor: fed bytes are ready at once, and carrier is read, not an event.
  int poll_fd() const override { return -1; }
  bool input_ready() const override { return !hung_up_ && unread() > 0; }
  bool has_modem_lines() const override { return has_modem_lines_; }
  bool carrier_is_an_event() const override { return carrier_is_an_event_; }
  bool hung_up() const override { return hung_up_; }
  void close() override { ++close_calls_; }
  std::string kind() const override { return kind_; }

 private:
  std::string input_;
  size_t input_pos_ = 0;
  std::string written_;
  doorkit::ModemLines lines_;
  size_t per_write_ = std::numeric_limits<size_t>::max();
  size_t output_pending_ = 0;
  bool has_modem_lines_ = false;
  bool carrier_is_an_event_ = false;
  bool hung_up_ = false;
  std::string kind_ = "Stream";
  std::vector<bool> dtr_history_;
  std::vector<bool> rts_history_;
  int writes_ = 0;
  int discard_input_calls_ = 0;
  int discard_output_calls_ = 0;
  int close_calls_ = 0;
};

}  // namespace testing_support
