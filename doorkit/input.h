// What the door reads: keys from the sysop's keyboard (first) and the caller's
// line, as the DOS kit gave them (one Enter for CR LF or CR NUL, a NUL then a
// scan code from the line, the sysop's function keys taken out), line editing
// with echo, stacked answers split into tokens, the prompts with their hints,
// the More and Press Enter pauses, and display files with paging. Every wait
// for a key runs in the event loop; once leave_flag is set each returns at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "doorkit/codes.h"
#include "doorkit/event_loop.h"
#include "doorkit/output.h"
#include "doorkit/serial_driver.h"
#include "doorkit/session.h"

namespace doorkit {

class Input {
 public:
  // What input asks of the rest of the session.
  struct Hooks {
    // Before each look for a key: the time limit and the status rows' refresh.
    std::function<void()> before_key;
    // A sysop's extended key; true when it was the console's (F5, F8, ...).
    std::function<bool(int key)> sysop_key;
  };

  // Display files are opened and read through `files`.
  Input(DoorSession& session, SerialDriver& line, EventLoop& loop, Output& output,
        tamb::Files& files = tamb::posix_files());
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // The next key, 0 when none is waiting; never waits.
  int get_key();
  // Waits for a key; kKeySessionEnding once the session is ending.
  int wait_key();
  bool check_key(int key);
  bool check_ctrl_k();
  // The next byte from the caller's line alone (the sysop's chat).
  int poll_line();

  // Reads a line of at most `max` characters into `buffer`, echoing it (or
  // echo_mask for each character); Enter or a local extended key ends it.
  void input_line(std::string& buffer, int max);
  // input_line into command_buffer, 127 characters, upper-cased.
  void read_line();
  // The next token of command_buffer (blanks and ';' between) into token_buffer.
  bool next_token();
  void prompt_default(std::string_view question, std::string_view hint);
  void ask(std::string_view question, std::string_view hint);
  void ask_none(std::string_view question);
  void ask_yes_no(std::string_view question, bool yes);
  MoreAnswer more_prompt();
  void press_enter();
  // 0 when shown, 1 when the file could not be opened.
  int show_file(const std::string& path);

  std::string command_buffer;
  std::string token_buffer;
  char echo_mask = 0;
  bool extended_key_pending() const { return extended_pending_; }
  int extended_key() const { return extended_key_; }

 private:
  int poll_keyboard();

  DoorSession& session_;
  SerialDriver& line_;
  EventLoop& loop_;
  Output& output_;
  tamb::Files& files_;
  Hooks hooks_;
  bool extended_pending_ = false;
  int extended_key_ = 0;
  bool line_after_cr_ = false;   // the last byte from the line was CR
  bool local_after_cr_ = false;  // the last local key was CR
  bool line_scan_pending_ = false;
  size_t token_pos_ = 0;
  bool token_started_ = false;
  bool tokens_done_ = false;
};

}  // namespace doorkit
