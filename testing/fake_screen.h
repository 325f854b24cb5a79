// Fakes of the local screen and keyboard for tests of the layers above them.
// FakeScreen records what the door showed; FakeKeyboard replays scripted keys.
// Both fail the running test on calls a door must not make: writing to the
// screen or reading keys while the terminal is handed to a shell, resuming what
// was not suspended.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doorkit/local_screen.h"

namespace testing_support {

class FakeScreen : public doorkit::LocalScreen {
 public:
  struct PlainWrite {
    std::string text;
    uint8_t attribute;
    bool operator==(const PlainWrite&) const = default;
  };
  struct StatusRows {
    std::string row_1, row_2;
    bool operator==(const StatusRows&) const = default;
  };

  explicit FakeScreen(bool terminal = true) : terminal_(terminal) {}

  void write_plain(std::string_view text, uint8_t attribute) override;
  void write_console(std::string_view bytes) override;
  void clear() override;
  void show_status(std::string_view row_1, std::string_view row_2) override;
  void hide_status() override;
  void beep() override;
  void flush() override { ++flushes; }
  void suspend() override;
  void resume() override;
  void restore() override { ++restores; }
  bool is_terminal() const override { return terminal_; }
  void set_terminal(bool on) { terminal_ = on; }

  // Every plain write with its attribute, in order (adjacent writes are not joined).
  std::vector<PlainWrite> plain_writes;
  std::string plain_text;     // the plain writes' text run together
  std::string console_bytes;  // the console writes run together
  std::string shown;          // plain and console bytes together, in order
  // Every show_status call in order; status_visible says whether rows are up now.
  std::vector<StatusRows> status_shown;
  bool status_visible = false;
  int status_hides = 0;
  int clears = 0;
  int beeps = 0;
  int flushes = 0;
  int restores = 0;
  int suspends = 0;
  int resumes = 0;
  bool suspended = false;

  // The attribute of the last plain write, -1 when there was none.
  int last_attribute() const { return plain_writes.empty() ? -1 : plain_writes.back().attribute; }
  // Forgets what was shown so far (the counters stay).
  void clear_shown() {
    plain_writes.clear();
    plain_text.clear();
    console_bytes.clear();
    shown.clear();
  }

 private:
  void expect_not_suspended(const char* call) const;
  bool terminal_;
};

// poll_fd() is the read end of an internal pipe that holds one byte per key
// still queued, so poll() on it works as on a real keyboard; after end_input()
// its write end is closed and it stays readable, as a finished pipe does.
class FakeKeyboard : public doorkit::Keyboard {
 public:
  FakeKeyboard();
  ~FakeKeyboard() override;
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  // Each byte of `text` is one key ("abc\r").
  void push_keys(std::string_view text);
  void push_key(int key_word);
  // After the queued keys, read_key() gives kKeyEndOfInput for good.
  void end_input();

  int poll_fd() const override { return read_fd_; }
  int read_key() override;
  void suspend() override;
  void resume() override;
  void restore() override { ++restores; }

  size_t keys_left() const { return keys_.size(); }
  int reads = 0;  // read_key calls
  int suspends = 0;
  int resumes = 0;
  int restores = 0;
  bool suspended = false;

 private:
  std::deque<int> keys_;
  bool ended_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace testing_support
