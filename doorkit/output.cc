#include "doorkit/output.h"

#include <cstdio>

namespace doorkit {

const char* const kColourSequences[18] = {
    "\x1b[0m",    "\x1b[34;40m", "\x1b[0;32m", "\x1b[0;36m", "\x1b[0;31m",   "\x1b[0;35m",
    "\x1b[0;33m", "\x1b[0;37m",  "\x1b[1;30m", "\x1b[1;34m", "\x1b[1;32m",   "\x1b[1;36m",
    "\x1b[1;31m", "\x1b[1;35m",  "\x1b[1;33m", "\x1b[1;37m", "\x1b[0;30;47m", "\x1b[0;31;47m",
};

void Output::put_text(std::string_view text) {
  if (state_.screen_on) put_local_plain(text);
  put_remote(text);
}

void Output::put_sequence(std::string_view text) {
  if (state_.screen_on) put_local(text);
  put_remote(text);
}

void Output::put_chars(std::string_view text) {
  if (state_.screen_on) put_local_plain(text);
  if (!state_.remote_off) line_.transmit_chars(text);
}

void Output::put_remote(std::string_view text) {
  if (!state_.remote_off) line_.transmit_string(text);
}

void Output::put_local(std::string_view text) {
  if (screen_ && !text.empty()) {
    screen_->write_console(text);
    wait_for_screen();
  }
}

void Output::put_local_plain(std::string_view text) {
  if (screen_) {
    screen_->write_plain(text, current_colour_);
    wait_for_screen();
  }
}

// A terminal slower than the door keeps it waiting, as a blocking write would,
// but in the event loop and never longer than the loop's stall limit.
void Output::wait_for_screen() {
  if (loop_ && screen_->pending() >= kScreenBacklog) loop_->drain_screen();
}

void Output::put_newline() {
  put_text("\r\n");
  ++line_counter_;
}

void Output::clear_screen() {
  if (state_.leave_flag) return;
  if (ansi_codes_) {
    put_sequence("\x1b[2J");
  } else {
    put_remote("\f");
    put_local("\x1b[2J");
  }
}

void Output::back_space(int count) {
  for (int i = 0; i < count; ++i) put_text("\b \b");
}

void Output::set_colour(int colour) {
  if (!ansi_colour_ || colour > 17 || colour < 0) colour = 7;
  current_colour_ = static_cast<uint8_t>(colour);
  if (ansi_colour_) {
    put_sequence(kColourSequences[colour]);
  } else {
    put_local(kColourSequences[colour]);
  }
}

void Output::position_cursor(int row, int column) {
  if (!ansi_codes_ || row < 1 || row > 25 || column < 1 || column > 80) return;
  char text[16];
  std::snprintf(text, sizeof text, "\x1b[%d;%dH", row, column);
  put_sequence(text);
}

}  // namespace doorkit
