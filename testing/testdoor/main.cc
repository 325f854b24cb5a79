// A tiny door built from the kit for end-to-end tests of the kit itself: it greets
// the caller, echoes lines until an empty one, can show a file and wait idle.
//
//   testdoor <drop file> [show <file>] [wait] [hex] [PORT options...] [--line L] [--charset C]
//
// With hex each line said is repeated as the hex of the bytes the door got.
#include <cstdio>
#include <cstring>
#include <string>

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
  const doorkit::OpenResult opened = door.door_open(argv[1], options[0], options[1]);
  if (!opened.ok()) {
    doorkit::report_open_failure(opened, argv[1]);
    return 0;
  }
  doorkit::Output& out = door.output();
  doorkit::Input& in = door.input();
  out.put_text("Hello ");
  out.put_text(door.session().caller_name);
  out.put_newline();
  if (!show.empty()) in.show_file(show);
  if (wait) {
    out.put_text("Waiting: ");
    in.wait_key();
    out.put_newline();
  }
  while (!door.state().leave_flag) {
    out.put_text("Say: ");
    in.read_line();
    out.put_newline();
    if (in.command_buffer.empty()) break;
    out.put_text("You said: ");
    out.put_text(in.command_buffer);
    if (hex) {
      // The bytes the door itself got, whatever the line made of them.
      out.put_text(" [");
      for (unsigned char c : in.command_buffer) {
        char code[4];
        std::snprintf(code, sizeof code, "%02x", c);
        out.put_text(code);
      }
      out.put_text("]");
    }
    out.put_newline();
  }
  const tamb::FileStatus written_back = door.door_close();
  if (!written_back.ok()) std::fprintf(stderr, "%s\n", written_back.message().c_str());
  return 0;
}
