// What the door writes: text, ANSI sequences, colours and cursor moves, to the
// caller through the serial driver and to the sysop's local screen. This is the
// one place where the kit's bytes set out for the caller (put_remote, put_chars):
// a text is sent as it is, and only while the line is not switched off; the
// local copy follows the screen-on switch. It keeps the current colour and the
// count of line ends the paging reads.
#pragma once

#include <cstdint>
#include <string_view>

#include "doorkit/event_loop.h"
#include "doorkit/local_screen.h"
#include "doorkit/serial_driver.h"
#include "doorkit/session_state.h"

namespace doorkit {

extern const char* const kColourSequences[18];

class Output {
 public:
  Output(SessionState& state, SerialDriver& line) : state_(state), line_(line) {}
  // What the caller's terminal takes, as the drop file says: colour, and the
  // other ANSI sequences (cursor, clearing).
  void set_terminal(bool ansi_colour, bool ansi_codes) {
    ansi_colour_ = ansi_colour;
    ansi_codes_ = ansi_codes;
  }
  bool ansi_codes() const { return ansi_codes_; }
  // The sysop's screen, null for none, and the loop through which the door waits
  // for a terminal that has kScreenBacklog bytes still to take (null: it does not).
  void set_screen(LocalScreen* screen, EventLoop* loop = nullptr) {
    screen_ = screen;
    loop_ = loop;
  }
  // Whether text also goes to a screen the sysop may be watching.
  bool shows_locally() const { return state_.screen_on && screen_ && screen_->shows_anything(); }

  // To both, the local copy in the current colour.
  void put_text(std::string_view text);
  // As put_text, in one write: never waits for the line.
  void put_chars(std::string_view text);
  void put_newline();  // and counts it
  // ANSI sequences: to both, the local copy taking effect on the screen.
  void put_sequence(std::string_view text);
  // To the local screen only: a sequence that takes effect there, and text in
  // the current colour.
  void put_local(std::string_view text);
  void put_local_plain(std::string_view text);

  void clear_screen();
  void back_space(int count);
  // Colour 0-17 of the kit's table; 7 for anything else or a caller without colour.
  void set_colour(int colour);
  void position_cursor(int row, int column);

  int line_counter() const { return line_counter_; }
  void set_line_counter(int value) { line_counter_ = value; }
  uint8_t current_colour() const { return current_colour_; }
  // Puts a colour back without sending anything (after a display file).
  void restore_colour(uint8_t colour) { current_colour_ = colour; }

 private:
  // To the caller only.
  void put_remote(std::string_view text);
  void wait_for_screen();

  SessionState& state_;
  SerialDriver& line_;
  LocalScreen* screen_ = nullptr;
  EventLoop* loop_ = nullptr;
  bool ansi_colour_ = false;
  bool ansi_codes_ = false;
  uint8_t current_colour_ = 7;
  int line_counter_ = 0;
};

}  // namespace doorkit
