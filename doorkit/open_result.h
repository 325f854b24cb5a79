// The result of opening a door session, and of each step of it that can refuse
// the session (choosing the line among them): one type, so that the number the
// sysop is shown travels typed from where it is decided.
#pragma once

#include <cstdint>
#include <string>

namespace doorkit {

// door_open's error codes.
enum DoorError : int16_t {
  kDoorOk = 0,
  kDropNotOpened = 1,
  kDropNotRead = 2,
  kDropUnknown = 3,
  kBadPortOption = 7,
  kFossilNotAnswering = 8,
  kOutOfMemory = 9,
};

// kDoorOk, or the DoorError the sysop is shown and, when there is more to say,
// why.
struct OpenResult {
  DoorError error = kDoorOk;
  std::string why;  // for the sysop alone; empty when the number says it all
  bool ok() const { return error == kDoorOk; }
};

}  // namespace doorkit
