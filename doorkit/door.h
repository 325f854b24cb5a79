// The door kit's session: one Door per process. door_open reads the drop file and
// brings up the line, the local screen and keyboard; the door then writes
// through output(), reads through input() and asks time(); door_close hands
// back to the BBS.
//
// One thread. Every wait goes through the event loop (event_loop.h), which
// sleeps in one poll() until something happens. Once leave_flag is set every wait
// returns at once; no path of the kit ends the program by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/files.h"
#include "doorkit/clocks.h"
#include "doorkit/codes.h"
#include "doorkit/drop_files.h"
#include "doorkit/event_loop.h"
#include "doorkit/input.h"
#include "doorkit/line.h"
#include "doorkit/local_screen.h"
#include "doorkit/output.h"
#include "doorkit/pcboard_sys.h"
#include "doorkit/serial_driver.h"
#include "doorkit/session.h"
#include "doorkit/session_open.h"
#include "doorkit/session_state.h"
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
  // The drop file, PCBOARD.SYS's write-back and the display files go through
  // it. Null: the real file system (tamb::posix_files()).
  tamb::Files* files = nullptr;
};

// One session's life: door_open brings its parts up, door_close hands back.
// In between the door talks to the parts themselves (output(), input(), time(),
// serial()); the session's waits are here, since they serve the console too.
class Door {
 public:
  // `door_name` is shown on the status rows ("Velantrix", "Mobra").
  explicit Door(std::string door_name, DoorEnvironment env = {});
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // What the sysop gave after the door's arguments (--line, --charset); before
  // door_open.
  void set_kit_options(KitOptions options) { kit_options_ = std::move(options); }
  // Session start (session_open.cc): the drop file at `drop_path` with the
  // door's PORT options.
  OpenResult door_open(const std::string& drop_path, const char* port_option_1 = nullptr,
                       const char* port_option_2 = nullptr);
  // Hands back to the BBS. The status is PCBOARD.SYS's write-back (ok for the
  // other drop files): a failure does not stop the session's end.
  tamb::FileStatus door_close();
  bool is_open() const { return open_; }

  // What the drop file said, and what the session is doing.
  const DoorSession& session() const { return session_; }
  SessionState& state() { return state_; }
  const tamb::Clock& clock() const { return *clock_; }

  // The parts.
  SerialDriver& serial() { return serial_; }
  Output& output() { return output_; }
  Input& input() { return input_; }
  SessionTime& time() { return time_; }

  // Waits `ms` milliseconds through the event pump (output keeps flowing; the
  // line, the keyboard, signals and the timers are serviced; the sysop's console
  // keys act). Returns false at once when the session is ending, true when the
  // whole time has passed.
  bool wait_ms(int ms);
  // As wait_ms, but ends early (true) once `fd` is readable.
  bool wait_fd(int fd, int ms);
  // Ends the session in order (SIGTERM, end of local input): leave_flag.
  void request_leave() { state_.leave_flag = true; }

 private:
  bool wait_until(int64_t end, int fd);

  KitOptions kit_options_;
  DoorEnvironment env_;
  const tamb::Clock* clock_;
  const MonotonicClock* ticks_;
  tamb::Files* files_;
  std::unique_ptr<LocalScreen> screen_;
  std::unique_ptr<Keyboard> keyboard_;
  DoorSession session_;
  SessionState state_;
  PcboardFile pcboard_;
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
