/*
 * Runs the sysop's side of a session: the status rows, the function keys, chat with the caller and
 * a shell. handle_key turns a key into an action, either by flipping a switch, by setting the
 * shared leave_flag, or by running chat or the shell to its end before it returns. The screen and
 * keyboard come from set_local and may be null, so they are tested before use.
 */
#include "doorkit/sysop_console.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "doorkit/codes.h"
#include "doorkit/signals.h"

namespace doorkit {

SysopConsole::SysopConsole(std::string door_name, const DoorSession& session, SessionState& state,
                           SerialDriver& line, EventLoop& loop, Output& output, Input& input,
                           SessionTime& time)
    : door_name_(std::move(door_name)),
      session_(session),
      state_(state),
      line_(line),
      loop_(loop),
      output_(output),
      input_(input),
      time_(time) {}

void SysopConsole::set_local(LocalScreen* screen, Keyboard* keyboard) {
  screen_ = screen;
  keyboard_ = keyboard;
}

// The switches are copied so that the sysop's keys change this session's copies, not what the drop
// file said. Setting open_ also lets draw_status count the time left from the clock.
void SysopConsole::session_opened() {
  open_ = true;
  printer_on_ = session_.printer_on;
  page_bell_ = session_.page_bell;
  caller_alarm_ = session_.caller_alarm;
}

void SysopConsole::hide_status() {
  if (screen_ && status_shown_) screen_->hide_status();
}

// The two bells are independent: beeps_silenced_ stops the local one only, and the caller's is
// dropped, not queued, while the transmitter is busy.
void SysopConsole::beep() {
  if (state_.screen_on && screen_ && !beeps_silenced_) screen_->beep();
  if (!state_.local_mode && !line_.status().tx_busy && !state_.remote_off) line_.transmit_char(7);
}

void SysopConsole::draw_status() {
  if (!screen_ || !screen_->is_terminal()) return;
  char row1[200];
  char row2[200];
  std::string line = state_.local_mode ? std::string("Local")
                                       : line_.status().line_kind + " " + session_.baud_text;
  // Until the session is open there may be no start time to count from, so the drop file's figure
  // is shown as it is.
  std::snprintf(row1, sizeof row1, " %-25s  Node %-2s  %-18s  Time left %4d min", session_.caller_name.c_str(),
                session_.node_text.c_str(), line.c_str(), open_ ? time_.minutes_left() : session_.time_left);
  if (help_shown_) {
    std::snprintf(row2, sizeof row2,
                  " F5 shell  F8 return to BBS  F9 screen on/off  F10 chat  Alt-N quiet  Alt-H help");
  } else {
    std::snprintf(row2, sizeof row2, " %s  Security %-5s %s%s  Alt-H help", door_name_.c_str(),
                  session_.security_text.c_str(), line_.status().tx_overflow ? "TQUEUE FULL  " : "",
                  state_.screen_on ? "" : "[screen off]");
  }
  screen_->show_status(row1, row2);
  status_shown_ = true;
}

bool SysopConsole::handle_key(int key) {
  // Sessions from these two drop files leave the keys tested below unhandled, and false tells the
  // caller so.
  bool dos_kit_keys = session_.drop_format != DropFormat::kDoorSys &&
                      session_.drop_format != DropFormat::kCallinfo;
  switch (key) {
    case kKeyAltH:
      help_shown_ = !help_shown_;
      draw_status();
      return true;
    case kKeyF5:
      shell();
      return true;
    case kKeyF8:
      state_.exit_reason = ExitReason::kSysopReturn;
      state_.leave_flag = true;
      return true;
    case kKeyF9:
      state_.screen_on = !state_.screen_on;
      // Written straight to the local screen, so the caller does not see it.
      if (state_.screen_on && screen_)
        screen_->write_plain(kit_text::kScreenOn, output_.current_colour());
      draw_status();
      return true;
    case kKeyF10:
      chat();
      return true;
    case kKeyAltX:
      if (!dos_kit_keys) return false;
      state_.leave_flag = true;
      return true;
    case kKeyAltN:
      if (!dos_kit_keys) return false;
      beeps_silenced_ = !beeps_silenced_;
      return true;
    case kKeyF3:
      if (!dos_kit_keys) return false;
      printer_on_ = !printer_on_;
      return true;
    case kKeyF4:
      if (!dos_kit_keys) return false;
      page_bell_ = !page_bell_;
      return true;
    case kKeyF7:
      if (!dos_kit_keys) return false;
      caller_alarm_ = !caller_alarm_;
      return true;
    default:
      return false;
  }
}

void SysopConsole::chat() {
  output_.put_newline();
  output_.put_text(kit_text::kChatStarted);
  output_.put_newline();
  while (!state_.leave_flag) {
    int key = loop_.next_local_key();
    // Tested before the line is polled, so only the sysop's Escape ends the chat; one from the
    // caller matches no branch below and is dropped.
    if (key == 27) break;
    if (key == 0) key = input_.poll_line();
    if (key == 0) {
      loop_.wait_event();
      continue;
    }
    loop_.clear_idle();
    // A key whose low byte is zero carries no character, and would otherwise pass the >= 0x20 test
    // and be sent as a NUL.
    if ((key & 0xFF) == 0) continue;
    if (key == 13) {
      output_.put_newline();
    } else if (key == 8 || key == 127) {
      output_.back_space(1);
    } else if (key >= 0x20) {
      char c = static_cast<char>(key);
      output_.put_text(std::string_view(&c, 1));
    }
  }
  output_.put_text(kit_text::kChatEnded);
  output_.put_newline();
}

void SysopConsole::shell() {
  output_.put_newline();
  output_.put_text(kit_text::kShellStarted);
  output_.put_newline();
  // The screen keeps its scroll region, so the shell scrolls only the window
  // above the status rows; only the keyboard gives its raw mode back.
  loop_.drain_screen();
  if (keyboard_) keyboard_->suspend();
  // When set, run_shell_ replaces the fork and exec entirely.
  if (run_shell_) {
    run_shell_();
  } else {
    const char* shell = std::getenv("COMSPEC");
    if (!shell || !*shell) shell = std::getenv("SHELL");
    if (!shell || !*shell) shell = "/bin/sh";
    pid_t pid = fork();
    if (pid == 0) {
      // Until exec the child still has the handlers, which would write to the wake pipe it shares
      // with the door.
      SignalWatch::reset_in_child();
      execl(shell, shell, static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit keeps the child from running the door's exit handlers
      // or flushing its copied stdio buffers.
      _exit(127);
    }
    if (pid > 0) {
      int status = 0;
      // The handlers are installed without SA_RESTART, so a signal breaks the wait; without the
      // retry the door would take the keyboard back while the shell still runs.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (keyboard_) keyboard_->resume();
  // The shell's time does not count as the caller's idleness.
  loop_.clear_idle();
  loop_.skip_ticks();
  output_.put_text(kit_text::kShellEnded);
  output_.put_newline();
  // The caller's minutes ran on during the shell, since minutes_left goes by the wall clock, so
  // the rows need the new figure.
  draw_status();
}

}  // namespace doorkit
