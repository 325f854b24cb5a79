// What the logon check needs of the door session: the message output's text
// operations plus the screen, the time left and the line. This is the test seam
// of the logon check; the real one is the door kit's Door (velan_program.cc), the
// tests use a recording fake (testing/fake_logon_door.h).
#pragma once

#include <string>

#include "common/message_output.h"

namespace tamb {

class LogonDoor : public DoorText {
 public:
  virtual void clear_screen() = 0;
  virtual int minutes_left() = 0;
  // Hangs the caller up.
  virtual void drop_dtr() = 0;
};

// Who is calling, as door_open read it from the drop file.
struct CallerInfo {
  std::string caller_name;
  std::string first_name;
  std::string bbs_name;
  std::string node_text;
  // The node as the drop file gives it, whole (empty: node_text).
  std::string node_file_text;
};

}  // namespace tamb
