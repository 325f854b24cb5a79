// The velan program from start to end: configuration, reservation file, door
// session, the logon check and the hand-back to the BBS. main() is this call.
#pragma once

namespace tamb {

// Exit status: 0, also after a failed door_open; the node lock ends the program
// itself with 1, 2 or 3.
int run_velan(int argc, const char* const* argv);

}  // namespace tamb
