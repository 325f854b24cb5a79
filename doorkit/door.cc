#include "doorkit/door.h"

#include <poll.h>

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

Door::Door(std::string door_name, DoorEnvironment env)
    : env_(std::move(env)),
      clock_(env_.clock ? env_.clock : &tamb::system_clock()),
      ticks_(env_.ticks ? env_.ticks : &system_monotonic_clock()),
      files_(env_.files ? env_.files : &tamb::posix_files()),
      screen_(std::move(env_.screen)),
      keyboard_(std::move(env_.keyboard)),
      serial_(state_, *ticks_),
      loop_(*ticks_, state_, serial_),
      output_(state_, serial_),
      time_(session_, state_, *clock_),
      input_(state_, serial_, loop_, output_, *files_),
      console_(std::move(door_name), session_, state_, serial_, loop_, output_, input_, time_) {
  console_.set_run_shell(env_.run_shell);
  loop_.set_handlers({[this] { console_.beep(); },
                      [this](int64_t now) { return open_ ? time_.runs_out_at(now) : kNever; },
                      [this] {
                        if (open_) time_.time_check();
                      },
                      [this] { console_.draw_status(); },
                      [this](int key) { return console_.handle_key(key); }});
}

// A session that ends without door_close (velan stopping where the node lock
// failed) still hands on what the caller and the sysop were shown so far.
Door::~Door() {
  if (open_ && !closed_) {
    loop_.hand_on();
    loop_.stop();
    if (screen_) screen_->restore();
    loop_.drain_screen();
    if (keyboard_) keyboard_->restore();
  }
}

// ---------------------------------------------------------------- session end

tamb::FileStatus Door::door_close() {
  if (!open_ || closed_) return tamb::FileStatus();
  // A failed write-back is the program's to report: the session ends as ever.
  if (const auto minutes = time_.checked_minutes_left())
    keep_pcboard_time_left(pcboard_, session_, *minutes);
  const tamb::FileStatus written_back = write_back_pcboard_sys(pcboard_, session_);

  bool held_by_cts = serial_.status().output_held_by_cts;
  if (held_by_cts) serial_.purge_output();

  bool carrier = state_.local_mode ||
                 (!state_.remote_off &&
                  (!serial_.status().port_active || serial_.line_control().carrier_present()));
  if (carrier) {
    output_.put_newline();
    if (session_.ansi_colour) output_.set_colour(7);
    output_.put_chars(exit_message(state_.exit_reason));
  } else {
    if (!held_by_cts) {
      state_.exit_reason = ExitReason::kCarrierLost;
      state_.screen_on = true;
    }
    output_.put_local_plain(exit_message(state_.exit_reason));
  }

  // The restore must not be cut short by the ending session.
  bool leave = state_.leave_flag;
  state_.leave_flag = false;
  serial_.close_port();
  state_.leave_flag = leave;

  loop_.stop();
  if (screen_) {
    console_.hide_status();
    loop_.drain_screen();
    screen_->restore();
    loop_.drain_screen();
  }
  if (keyboard_) keyboard_->restore();
  closed_ = true;
  return written_back;
}

// ---------------------------------------------------------------- waits

bool Door::wait_until(int64_t end, int fd) {
  const auto readable = [fd] {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) > 0;
  };
  for (;;) {
    // The sysop's console keys work during the wait too (F8 ends it); other
    // keys wait for the door's next question.
    loop_.take_console_keys();
    if (state_.leave_flag) return false;
    if (readable()) return true;
    int64_t left = end - ticks_->now_ms();
    if (left <= 0) return true;
    loop_.pump(static_cast<int>(left));
  }
}

bool Door::wait_ms(int ms) { return wait_until(ticks_->now_ms() + (ms > 0 ? ms : 0), -1); }

bool Door::wait_fd(int fd, int ms) {
  loop_.watch_fd(fd);
  const bool going_on = wait_until(ticks_->now_ms() + (ms > 0 ? ms : 0), fd);
  loop_.watch_fd(-1);
  return going_on;
}

}  // namespace doorkit
