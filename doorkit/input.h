// What the door reads: keys from the sysop's keyboard (first) and the caller's
// line, as the DOS kit gave them (one Enter for CR LF from the keyboard, as the
// serial driver makes it for the line; a NUL then a scan code from the line; the
// sysop's function keys taken out), line editing with echo, stacked answers
// split into tokens, the prompts with their hints, the More and Press Enter
// pauses, and display files with paging. Every wait for a key runs in the event
// loop, which alone services the line (a look for a key asks it to read what the
// line holds); once leave_flag is set each returns at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/files.h"
#include "doorkit/codes.h"
#include "doorkit/event_loop.h"
#include "doorkit/output.h"
#include "doorkit/serial_driver.h"
#include "doorkit/session_state.h"

namespace doorkit {

class Input {
 public:
  // Display files are opened and read through `files`.
  Input(SessionState& state, SerialDriver& line, EventLoop& loop, Output& output,
        tamb::Files& files = tamb::posix_files());
  // Lines of the caller's screen a display file pauses after; 0 never pauses.
  void set_page_length(int lines) { page_length_ = lines; }

  // The next key, 0 when none is waiting; never waits. Before it looks, the
  // loop checks the time limit and the status rows (EventLoop::before_key); a
  // sysop's console key goes to the console through the loop.
  int get_key();
  // Waits for a key; kKeySessionEnding once the session is ending.
  int wait_key();
  // The next byte the line has received, the caller's alone (the sysop's chat).
  int poll_line();

  // Reads a line of at most 127 characters into command_buffer, echoing it,
  // upper-cased; Enter or a local extended key ends it.
  void read_line();
  // The next token of command_buffer (blanks and ';' between) into token_buffer.
  bool next_token();
  MoreAnswer more_prompt();
  void press_enter();
  // 0 when shown, 1 when the file could not be opened.
  int show_file(const std::string& path);

  std::string command_buffer;
  std::string token_buffer;
  bool extended_key_pending() const { return extended_pending_; }
  int extended_key() const { return extended_key_; }

 private:
  int poll_keyboard();
  // Reads a line of at most `max` characters into `buffer`, echoing it.
  void input_line(std::string& buffer, int max);
  void prompt_default(std::string_view question, std::string_view hint);
  void ask(std::string_view question, std::string_view hint);

  SessionState& state_;
  SerialDriver& line_;
  EventLoop& loop_;
  Output& output_;
  tamb::Files& files_;
  int page_length_ = 0;
  bool extended_pending_ = false;
  int extended_key_ = 0;
  bool local_after_cr_ = false;  // the last local key was CR
  bool line_scan_pending_ = false;
  size_t token_pos_ = 0;
  bool token_started_ = false;
  bool tokens_done_ = false;
};

}  // namespace doorkit
