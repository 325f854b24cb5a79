// The door kit's session: one Door per process. door_open reads the drop file and
// brings up the line, the local screen and keyboard; the operations below are the
// kit's output, input, paging and time limits; door_close hands back to the BBS.
//
// One thread. Every wait goes through the event loop (event_loop.h), which
// sleeps in one poll() until something happens. Once leave_flag is set every wait
// returns at once; no path of the kit ends the program by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "doorkit/clocks.h"
#include "doorkit/codes.h"
#include "doorkit/drop_files.h"
#include "doorkit/event_loop.h"
#include "doorkit/input.h"
#include "doorkit/line.h"
#include "doorkit/local_screen.h"
#include "doorkit/output.h"
#include "doorkit/serial_driver.h"
#include "doorkit/session.h"
#include "doorkit/session_time.h"
#include "doorkit/sysop_console.h"

namespace doorkit {

// What the kit runs on; tests replace any part.
struct DoorEnvironment {
  const tamb::Clock* clock = nullptr;     // null: the system clock
  const MonotonicClock* ticks = nullptr;  // null: the system monotonic clock
  // The line. Null: chosen from the drop file and options (choose_line).
  std::function<LineChoice(const DoorSession&, const PortOptions&)> open_line;
  // The local screen and keyboard. Null: made from standard output and input
  // (none of either when it is the caller's line).
  std::unique_ptr<LocalScreen> screen;
  std::unique_ptr<Keyboard> keyboard;
  // Runs the sysop's shell (F5). Null: COMSPEC, else SHELL, else /bin/sh.
  std::function<void()> run_shell;
};

class Door {
 public:
  // `door_name` is shown on the status rows ("Velantrix", "Mobra").
  explicit Door(std::string door_name, DoorEnvironment env = {});
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Session start and end.
  int door_open(const std::string& drop_path, const char* port_option_1 = nullptr,
                const char* port_option_2 = nullptr);
  // Hands back to the BBS. The status is PCBOARD.SYS's write-back (ok for the
  // other drop files): a failure does not stop the session's end.
  tamb::FileStatus door_close();
  // What the sysop gave after the door's arguments (--line, --charset); before
  // door_open.
  void set_kit_options(KitOptions options) { kit_options_ = std::move(options); }
  bool is_open() const { return open_; }

  DoorSession session;
  SerialDriver& serial() { return serial_; }
  LineFlags& line_flags() { return flags_; }
  const tamb::Clock& clock() const { return *clock_; }

  // Output (output.h).
  void put_text(std::string_view text) { output_.put_text(text); }
  void put_sequence(std::string_view text) { output_.put_sequence(text); }
  void put_char(int c) { output_.put_char(c); }
  void put_remote(std::string_view text) { output_.put_remote(text); }
  void put_local(std::string_view text) { output_.put_local(text); }
  void put_local_plain(std::string_view text) { output_.put_local_plain(text); }
  void put_text_list(std::initializer_list<std::string_view> texts) {
    output_.put_text_list(texts);
  }
  void put_newline() { output_.put_newline(); }
  void clear_screen() { output_.clear_screen(); }
  void clear_local_screen();
  void clear_to_eol() { output_.clear_to_eol(); }
  void clear_row(int row) { output_.clear_row(row); }
  void back_space(int count) { output_.back_space(count); }
  void set_colour(int colour) { output_.set_colour(colour); }
  int set_ansi(int flag) { return output_.set_ansi(flag); }
  void position_cursor(int row, int column) { output_.position_cursor(row, column); }
  // Line ends written by put_newline since the count was last reset.
  int line_counter() const { return output_.line_counter(); }
  void set_line_counter(int value) { output_.set_line_counter(value); }
  uint8_t current_colour() const { return output_.current_colour(); }

  // Input (input.h).
  int get_key() { return input_.get_key(); }
  int wait_key() { return input_.wait_key(); }
  bool check_key(int key) { return input_.check_key(key); }
  bool check_enter() { return check_key(13); }
  bool check_ctrl_k() { return input_.check_ctrl_k(); }
  void input_line(std::string& buffer, int max) { input_.input_line(buffer, max); }
  void read_line() { input_.read_line(); }
  bool next_token() { return input_.next_token(); }
  void prompt_default(std::string_view question, std::string_view hint) {
    input_.prompt_default(question, hint);
  }
  void ask(std::string_view question, std::string_view hint) { input_.ask(question, hint); }
  void ask_none(std::string_view question) { input_.ask_none(question); }
  void ask_yes_no(std::string_view question, bool yes) { input_.ask_yes_no(question, yes); }
  MoreAnswer more_prompt() { return input_.more_prompt(); }
  void press_enter() { input_.press_enter(); }
  // 0 when shown, 1 when the file could not be opened.
  int show_file(const std::string& path) { return input_.show_file(path); }
  std::string& command_buffer;
  std::string& token_buffer;
  char& echo_mask;
  bool extended_key_pending() const { return input_.extended_key_pending(); }
  int extended_key() const { return input_.extended_key(); }

  // Time (session_time.h).
  int minutes_left() { return time_.minutes_left(); }
  void time_check() {
    if (open_) time_.time_check();
  }
  std::string clock_text() const { return time_.clock_text(); }  // HH:MM:SS
  std::string date_text() const { return time_.date_text(); }    // MM/DD/YY

  // The line.
  void drop_dtr() { serial_.drop_dtr(); }
  bool carrier_present() { return serial_.carrier_present(); }
  void set_keyboard_timeout(int warning_minutes, int limit_minutes);

  // Runs the event pump for at most `ms` milliseconds: services the line and the
  // keyboard and runs the elapsed ticks; returns early when something arrived.
  void pump(int ms);
  // Waits `ms` milliseconds through the event pump (output keeps flowing; the
  // line, the keyboard, signals and the timers are serviced; the sysop's console
  // keys act). Returns false at once when the session is ending, true when the
  // whole time has passed.
  bool wait_ms(int ms);
  // As wait_ms, but ends early (true) once `fd` is readable.
  bool wait_fd(int fd, int ms);
  // Ends the session in order (SIGTERM, end of local input): leave_flag.
  void request_leave();

  // The sysop console's status rows (sysop_console.h).
  void draw_status() { console_.draw_status(); }

  // Hands on what is still buffered when the program ends without door_close.
  void flush_at_exit();

 private:
  void local_write_plain(std::string_view text);

  KitOptions kit_options_;
  DoorEnvironment env_;
  const tamb::Clock* clock_;
  const MonotonicClock* ticks_;
  std::unique_ptr<LocalScreen> screen_;
  std::unique_ptr<Keyboard> keyboard_;
  LineFlags flags_;
  SerialDriver serial_;
  EventLoop loop_;
  Output output_;
  SessionTime time_;
  Input input_;
  SysopConsole console_;
  bool open_ = false;
  bool closed_ = false;


};

}  // namespace doorkit
