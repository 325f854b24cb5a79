// A tiny door built from the kit for end-to-end tests of the kit itself: it greets
// the caller, echoes lines until an empty one, can show a file and wait idle.
//
//   testdoor <drop file> [show <file>] [wait] [hex] [PORT options...] [--line L] [--charset C]
//
// With hex each line said is repeated as the hex of the bytes the door got.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/outside_text.h"
#include "common/sysop_message.h"
#include "doorkit/door.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: testdoor <drop file> [show <file>] [wait] [PORT options]\n");
    return 1;
  }
  const char* options[2] = {nullptr, nullptr};
  int option_count = 0;
  std::string show;
  bool wait = false;
  bool hex = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "show" && i + 1 < argc) {
      show = argv[++i];
    } else if (arg == "wait") {
      wait = true;
    } else if (arg == "hex") {
      hex = true;
    } else if (arg == "--line" || arg == "--charset") {
      ++i;  // the kit's own, read below
    } else if (arg.rfind("--", 0) == 0) {
      continue;
    } else if (option_count < 2) {
      options[option_count++] = argv[i];
    }
  }
  doorkit::Door door("Testdoor");
  door.set_kit_options(doorkit::parse_kit_options(argc, argv, 2));
  int rc = door.door_open(argv[1], options[0], options[1]);
  if (rc != 0) {
    tamb::sysop_printf("Open door error! %d %s\n", rc, argv[1]);
    // Why, for the sysop alone: standard error is never the caller's line.
    if (!door.session.open_refusal.empty()) {
      std::fprintf(stderr, "%s\n", tamb::sysop_plain_text(door.session.open_refusal).c_str());
    }
    return 0;
  }
  door.put_text("Hello ");
  door.put_text(door.session.caller_name);
  door.put_newline();
  if (!show.empty()) door.show_file(show);
  if (wait) {
    door.put_text("Waiting: ");
    door.wait_key();
    door.put_newline();
  }
  while (!door.session.leave_flag) {
    door.put_text("Say: ");
    door.read_line();
    door.put_newline();
    if (door.command_buffer.empty()) break;
    door.put_text("You said: ");
    door.put_text(door.command_buffer);
    if (hex) {
      // The bytes the door itself got, whatever the line made of them.
      door.put_text(" [");
      for (unsigned char c : door.command_buffer) {
        char code[4];
        std::snprintf(code, sizeof code, "%02x", c);
        door.put_text(code);
      }
      door.put_text("]");
    }
    door.put_newline();
  }
  const tamb::FileStatus written_back = door.door_close();
  if (!written_back.ok()) std::fprintf(stderr, "%s\n", written_back.message().c_str());
  return 0;
}
