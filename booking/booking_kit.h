// What the booking door needs of the door session: the message output's text
// operations plus the screen, the caller's answers and keys, whether the session
// is ending, and the clock for the log. This is the test seam of the booking
// door; the real one is the door kit's Door (mobra_program.cc), the tests use a
// scripted fake (testing/fake_booking_kit.h).
#pragma once

#include <poll.h>

#include <string>

#include "common/clock.h"
#include "common/file_status.h"
#include "common/message_output.h"

namespace booking {

class BookingKit : public tamb::DoorText {
 public:
  virtual void clear_screen() = 0;
  // The caller's next line, upper-cased; empty for Enter alone and once the
  // session is ending.
  virtual const std::string& read_line() = 0;
  // The caller's next key; 1 once the session is ending.
  virtual int wait_key() = 0;
  // True once the session is ending (hang-up, time up, keyboard time-out, sysop).
  virtual bool ending() const = 0;
  // Waits `ms` milliseconds through the door's event loop (the node lock's
  // retries), the time limit looked at first; false at once when the session
  // is ending, true when the whole time has passed.
  virtual bool wait_ms(int ms) = 0;
  // As wait_ms, but ends early once `fd` is readable (the node lock handed
  // over); false once the session is ending.
  virtual bool wait_fd(int fd, int ms) {
    struct pollfd p {fd, POLLIN, 0};
    static_cast<void>(::poll(&p, 1, ms));
    return wait_ms(0);
  }
  virtual const tamb::Clock& clock() const = 0;
};

// Who is calling, as door_open read it from the drop file.
struct BookingCaller {
  std::string name;
  std::string sysop_name;
  bool is_sysop = false;  // the drop file says so outright (BBSDEV.DRP)
  std::string security_text;
};

// How the booking door's session ended.
enum class BookingEnd {
  kLeft,        // the caller left, or the session ended: exit status 0
  kLockFailed,  // the node lock could not be had for good: lock_failure
};

struct BookingOutcome {
  BookingEnd end = BookingEnd::kLeft;
  // kLockFailed: the take's failure, told after the door session is closed
  // (tamb::lock_failure_text, tamb::lock_exit_status).
  tamb::FileStatus lock_failure;
};

}  // namespace booking
