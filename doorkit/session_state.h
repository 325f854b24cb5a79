// What a session is doing, as opposed to what the drop file said (DoorSession):
// whether it is ending and why, whether it is local, and the two switches of
// the sysop's and the caller's side. Every part of the kit that needs it shares
// the one SessionState the Door owns.
#pragma once

#include "doorkit/codes.h"

namespace doorkit {

struct SessionState {
  // Set once the session is ending: every wait returns at once from then on.
  bool leave_flag = false;
  // Which goodbye door_close sends.
  ExitReason exit_reason = ExitReason::kNormal;
  // No caller on a line: the sysop at the keyboard (the drop file or --line).
  bool local_mode = false;
  bool screen_on = true;      // the local copy of what the caller is sent
  bool remote_off = false;    // nothing is sent to the caller
  bool idle_timeout = false;  // the keyboard inactivity limit was reached
};

}  // namespace doorkit
