// The kit's named codes: why a session ended, what the More prompt's answer
// was, what wait_key gives once the session is ending, and the kit's own texts
// to the caller and the sysop. The numbers are those the DOS kit used.
#pragma once

#include <cstdint>

namespace doorkit {

// DoorSession::exit_reason: which goodbye door_close sends.
enum class ExitReason : uint8_t {
  kNormal = 0,           // the door ended the session
  kCarrierLost = 1,      // the caller hung up
  kKeyboardTimeout = 2,  // the caller was idle too long
  kSysopReturn = 3,      // the sysop sent the caller back (F8)
  kTimeExpired = 4,      // the caller's time ran out
};

// Door::more_prompt's answer.
enum class MoreAnswer {
  kNonstop = 0,   // NS: no more pauses
  kContinue = 1,  // Enter or Y: the next page
  kStop = 2,      // N or Ctrl-K: no more of this
};

// What wait_key gives once the session is ending (no key of the caller's is 1).
constexpr int kKeySessionEnding = 1;

// The kit's texts, exactly as the caller and the sysop see them.
namespace kit_text {
constexpr char kScreenOn[] = "<Screen Display On>";
constexpr char kEventWarning[] = "Warning, Time adjusted due to upcoming event!";
constexpr char kPressEnter[] = " Press (Enter) to continue: ";
constexpr char kChatStarted[] = "Press (ESC) to end chat mode. Sysop chat active. ";
constexpr char kChatEnded[] = "\r\nSysop chat ended. ";
constexpr char kShellStarted[] = "Sysop has exited to DOS, please standby ...";
constexpr char kShellEnded[] = "Sysop has returned. Thanks for waiting. ";
constexpr char kMoreHint[] = " (Enter) or (Y)es, (N)o, (NS)nonstop? ";
constexpr char kMore[] = "More: ";
constexpr char kFileNotOpened[] = "ERROR: Unable to open file!\a\r\n";
}  // namespace kit_text

// The goodbye door_close sends for each ExitReason.
const char* exit_message(ExitReason reason);

}  // namespace doorkit
