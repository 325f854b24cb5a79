#include "doorkit/door.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/outside_text.h"
#include "common/sysop_message.h"
#include "doorkit/charset_port.h"
#include "doorkit/pcboard_sys.h"

namespace doorkit {



namespace {
const char* const kExitMessages[5] = {
    "Returning to system, Please wait...      \r\n",
    "\r\n\aCARRIER LOST!!",
    "\r\n\aAutomatic disconnect, Keyboard Timeout!",
    "\r\n\aSysop has requested your return to the board...",
    "\r\n\a Returning to system, time Expired!",
};

}  // namespace

const char* exit_message(ExitReason reason) {
  auto index = static_cast<size_t>(reason);
  return kExitMessages[index < 5 ? index : 0];
}

namespace {

// The session that is open, for a program that ends without door_close (a node
// lock that cannot be set up ends it at once).
Door* g_open_door = nullptr;

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return a >= 0 && b >= 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Standard output or error that is the caller's line (a BBS's pty or socket on
// all three) must not carry the sysop's text; it goes to the log instead.
void settle_sysop_channel(const DoorSession& session, const LineChoice& line) {
  const bool remote = !session.local_mode && line.port;
  auto is_line = [&](int fd) {
    return remote && (same_file(fd, line.port->poll_fd()) ||
                      same_file(fd, line.port->poll_write_fd()));
  };
  tamb::settle_sysop_channel(remote && (line.uses_stdout || is_line(STDOUT_FILENO)),
                             is_line(STDERR_FILENO));
}

void restore_terminal_at_exit() {
  if (g_open_door) g_open_door->flush_at_exit();
  emergency_restore_terminal();
}


}  // namespace


Door::Door(std::string door_name, DoorEnvironment env)
    : command_buffer(input_.command_buffer),
      token_buffer(input_.token_buffer),
      echo_mask(input_.echo_mask),
      env_(std::move(env)),
      clock_(env_.clock ? env_.clock : &tamb::system_clock()),
      ticks_(env_.ticks ? env_.ticks : &system_monotonic_clock()),
      screen_(std::move(env_.screen)),
      keyboard_(std::move(env_.keyboard)),
      serial_(session, flags_),
      loop_(*ticks_, session, flags_, serial_),
      output_(session, flags_, serial_),
      time_(session, *clock_),
      input_(session, serial_, loop_, output_),
      console_(std::move(door_name), session, flags_, serial_, loop_, output_, input_, time_) {
  console_.set_run_shell(env_.run_shell);
  serial_.set_monotonic_clock(*ticks_);
  loop_.set_handlers({[this] { console_.beep(); },
                      [this](int64_t now) { return open_ ? time_.runs_out_at(now) : kNever; },
                      [this] { time_check(); }, [this] { console_.draw_status(); },
                      [this](int key) { return console_.handle_key(key); }});
}

Door::~Door() {
  if (g_open_door == this) g_open_door = nullptr;
  if (open_ && !closed_) {
    loop_.stop();
    if (screen_) screen_->restore();
    loop_.drain_screen();
    if (keyboard_) keyboard_->restore();
  }
}

// ---------------------------------------------------------------- session start

int Door::door_open(const std::string& drop_path, const char* port_option_1,
                    const char* port_option_2) {
  output_.restore_colour(7);
  int rc = read_drop_file(drop_path, clock_text(), session, tamb::epoch_seconds(clock_->now()));
  if (rc != kDoorOk) return rc;

  if (!kit_options_.error.empty()) {
    session.open_refusal = kit_options_.error;
    return kBadPortOption;
  }
  if (session.baud_text.find('L') != std::string::npos) session.local_mode = true;
  // A --line option overrides what the drop file says, local or not.
  const LineOverride::Kind forced = kit_options_.line.kind;
  if (forced == LineOverride::Kind::kLocal) session.local_mode = true;
  if (forced != LineOverride::Kind::kNone && forced != LineOverride::Kind::kLocal) {
    session.local_mode = false;
  }
  // A local session's screens are the sysop's: a failure from here on is told
  // there, unless they are a socket that is also standard input (a local drop
  // file on inetd's connection). A remote one whose line is never chosen leaves
  // it to the guess.
  if (session.local_mode) tamb::settle_sysop_channel_for_local_session();
  PortOptions options;
  if (!session.local_mode) {
    rc = parse_port_options(port_option_1, port_option_2, options);
    if (rc != kDoorOk) {
      session.local_mode = true;
      return rc;
    }
  }

  session.start_date_text = date_text();
  session.now_time_text = clock_text();
  session.start_time_text = session.now_time_text;

  // The caller's character set: --charset, else what BBSDEV.DRP says.
  CallerCharset charset = CallerCharset::kCp437;
  if (!kit_options_.charset.empty()) {
    if (!caller_charset_of(kit_options_.charset, &charset)) {
      session.open_refusal =
          "--charset " + kit_options_.charset + " is not IBM437, UTF-8 or US-ASCII";
      return kBadPortOption;
    }
  } else if (!session.bbsdev.charset.empty() &&
             !caller_charset_of(session.bbsdev.charset, &charset)) {
    tamb::sysop_note("Character set %s is not one the door speaks: bytes go unchanged\n",
                     tamb::sysop_plain_text(session.bbsdev.charset).c_str());
  }

  options.forced = kit_options_.line;
  LineChoice line = env_.open_line ? env_.open_line(session, options) : choose_line(session, options);
  if (line.error != 0) {
    // The PORT options' errors 7 and 8 are the door's whole message, as ever.
    if (line.announce) session.open_refusal = "Line: " + line.why;
    return line.error;
  }
  settle_sysop_channel(session, line);
  // Which line the kit took, and why, when it was not the usual one: a BBS that
  // guessed the I/O path wrong shows here, on the sysop's channel.
  if (line.announce) tamb::sysop_note("Line: %s\n", tamb::sysop_plain_text(line.why).c_str());
  // The same caller by another drop file has another name: a booking made under
  // one is somebody else's under the other.
  if (session.name_written_twice)
    tamb::sysop_log_note(
        "Name: the drop file gives \"%s\" as first and last name, a user name written twice; "
        "run both doors with the same drop-file type\n",
        tamb::sysop_plain_text(session.first_name).c_str());
  line.port = translate_line(std::move(line.port), charset);

  if (line.uses_stdout && !session.local_mode) tamb::set_caller_on_stdout();
  if (!screen_) {
    screen_ = line.uses_stdout ? make_null_screen() : make_terminal_screen(STDOUT_FILENO);
  }
  if (!keyboard_) {
    if (line.uses_stdin) {
      keyboard_ = make_null_keyboard();
    } else if (isatty(STDIN_FILENO) || session.local_mode) {
      keyboard_ = make_terminal_keyboard(STDIN_FILENO, *ticks_);
    } else {
      // A remote session's standard input that is no terminal is nobody's keyboard;
      // its end must not end the caller's session.
      keyboard_ = make_null_keyboard();
    }
  }
  static bool exit_hook_set = false;
  if (!exit_hook_set) std::atexit(restore_terminal_at_exit);
  exit_hook_set = true;
  g_open_door = this;

  serial_.set_fossil_mode(line.fossil);
  if (line.overridden) serial_.set_override(line.base, line.irq);
  serial_.set_handed_over(line.handed_over);
  serial_.open_port(std::move(line.port), session.com_port);
  // Standard input was taken as the caller's line, so there is no keyboard; when
  // the drop file names no COM port the line can be used as (none, or COM5), no
  // one could ever answer and every wait would last for ever. Such a session ends
  // at once, as one without carrier does.
  if (!session.local_mode && line.uses_stdin && !serial_.port_active()) session.leave_flag = true;
  loop_.set_local(screen_.get(), keyboard_.get());
  output_.set_screen(screen_.get(), &loop_);
  console_.set_local(screen_.get(), keyboard_.get());
  loop_.start();
  open_ = true;
  console_.session_opened();

  console_.draw_status();
  if (time_.apply_event_rule()) {
    put_newline();
    // The warning's colour stays on: what the door writes next sets its own.
    set_colour(12);
    put_text(kit_text::kEventWarning);
  }
  session.saved_credits = session.time_credits;
  session.time_credits = 0;
  put_newline();
  if (session.short_pcboard) time_.compute_short_layout_time();
  return kDoorOk;
}

// ---------------------------------------------------------------- session end

tamb::FileStatus Door::door_close() {
  if (!open_ || closed_) return tamb::FileStatus();
  // A failed write-back is the program's to report: the session ends as ever.
  const tamb::FileStatus written_back = write_back_pcboard_sys(session);

  bool held_by_cts = serial_.output_held_by_cts();
  if (held_by_cts) serial_.purge_output();

  bool carrier = session.local_mode ||
                 (!flags_.remote_off && (!serial_.port_active() || serial_.carrier_present()));
  if (carrier) {
    put_newline();
    if (session.ansi_colour) set_colour(7);
    output_.put_chars(exit_message(session.exit_reason));
  } else {
    if (!held_by_cts) {
      session.exit_reason = ExitReason::kCarrierLost;
      session.screen_on = true;
    }
    put_local_plain(exit_message(session.exit_reason));
  }

  // The restore must not be cut short by the ending session.
  bool leave = session.leave_flag;
  session.leave_flag = false;
  serial_.close_port();
  session.leave_flag = leave;

  loop_.stop();
  if (screen_) {
    console_.hide_status();
    loop_.drain_screen();
    screen_->restore();
    loop_.drain_screen();
  }
  if (keyboard_) keyboard_->restore();
  closed_ = true;
  if (g_open_door == this) g_open_door = nullptr;
  return written_back;
}

void Door::flush_at_exit() {
  // What the caller and the sysop were shown so far still reaches them.
  serial_.service(false, true);
  loop_.drain_screen();
}

// ---------------------------------------------------------------- waits

void Door::request_leave() { session.leave_flag = true; }

void Door::pump(int ms) { loop_.pump(ms); }

bool Door::wait_fd(int fd, int ms) {
  const auto readable = [fd] {
    struct pollfd p {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  loop_.watch_fd(fd);
  int64_t end = ticks_->now_ms() + (ms > 0 ? ms : 0);
  bool going_on = true;
  for (;;) {
    loop_.take_console_keys();
    if (session.leave_flag) {
      going_on = false;
      break;
    }
    if (readable()) break;
    int64_t left = end - ticks_->now_ms();
    if (left <= 0) break;
    loop_.pump(static_cast<int>(left));
  }
  loop_.watch_fd(-1);
  return going_on;
}

bool Door::wait_ms(int ms) {
  int64_t end = ticks_->now_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    // The sysop's console keys work during the wait too (F8 ends it); other
    // keys wait for the door's next question.
    loop_.take_console_keys();
    if (session.leave_flag) return false;
    int64_t left = end - ticks_->now_ms();
    if (left <= 0) return true;
    loop_.pump(static_cast<int>(left));
  }
}

// ---------------------------------------------------------------- output

void Door::clear_local_screen() {
  if (screen_) screen_->clear();
  loop_.request_refresh();
}

void Door::local_write_plain(std::string_view text) { output_.put_local_plain(text); }

// ---------------------------------------------------------------- time

void Door::set_keyboard_timeout(int warning_minutes, int limit_minutes) {
  loop_.set_keyboard_timeout(warning_minutes, limit_minutes);
}

}  // namespace doorkit
