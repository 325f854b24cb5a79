// The sysop's console: the two status rows at the bottom of the local screen
// (the caller, the node, the line, the time left; the door, security, a full
// transmit queue; or the key help), the sysop's keys (F5 shell, F8 send the
// caller back, F9 screen on/off, F10 chat, Alt-H help; with the DOS kit's drop
// files also Alt-X, Alt-N, F3, F4 and F7), the chat and the shell, and the bells.
#pragma once

#include <functional>
#include <string>

#include "doorkit/event_loop.h"
#include "doorkit/input.h"
#include "doorkit/local_screen.h"
#include "doorkit/output.h"
#include "doorkit/serial_driver.h"
#include "doorkit/session.h"
#include "doorkit/session_state.h"
#include "doorkit/session_time.h"

namespace doorkit {

class SysopConsole {
 public:
  // `door_name` is shown on the status rows ("Velantrix", "Mobra").
  // `session` is read for the status rows.
  SysopConsole(std::string door_name, const DoorSession& session, SessionState& state,
               SerialDriver& line, EventLoop& loop, Output& output, Input& input,
               SessionTime& time);
  // The sysop's screen and keyboard (either may be null) and, null for the
  // default (COMSPEC, else SHELL, else /bin/sh), what runs the shell.
  void set_local(LocalScreen* screen, Keyboard* keyboard);
  void set_run_shell(std::function<void()> run_shell) { run_shell_ = std::move(run_shell); }
  // From door_open on, the rows show the minutes left by the clock.
  void session_opened();

  void draw_status();
  // Takes the status rows away at the end, if they were drawn.
  void hide_status();
  // A sysop's extended key: true when it was one of the console's.
  bool handle_key(int key);
  // A bell: on the local screen (unless silenced) and to the caller.
  void beep();

 private:
  void chat();
  void shell();

  std::string door_name_;
  const DoorSession& session_;
  SessionState& state_;
  SerialDriver& line_;
  EventLoop& loop_;
  Output& output_;
  Input& input_;
  SessionTime& time_;
  LocalScreen* screen_ = nullptr;
  Keyboard* keyboard_ = nullptr;
  std::function<void()> run_shell_;
  bool open_ = false;
  bool status_shown_ = false;
  bool help_shown_ = false;
  bool beeps_silenced_ = false;
  // The DOS kit's switches (F3, F4, F7), from the drop file.
  bool printer_on_ = false;
  bool page_bell_ = false;
  bool caller_alarm_ = false;
};

}  // namespace doorkit
