// The door's line editor fed random key streams from the caller's line: control
// characters, NUL and scan codes, DEL, telnet IAC, escape sequences. Every line
// read holds at most 127 characters and no NUL, and a hang-up ends the reading.
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "doorkit/door.h"
#include "fuzz/fuzz_support.h"
#include "testing/fake_clock.h"
#include "testing/fake_port.h"
#include "testing/fake_screen.h"

using fuzz_support::check;

namespace {

const std::string& door_sys_path() {
  static const std::string path = [] {
    const char* lines[] = {"COM1:", "19200", "8", "1", "19200", "Y", "Y", "Y", "Y",
                           "John Smith", "Springfield", "555", "556", "PW", "50", "12",
                           "01-01-24", "3600", "60", "GR", "24", "N", "1,2", "1",
                           "12-31-99", "7", "Z", "0", "0", "0", "1000"};
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\r\n";
    std::string p = fuzz_support::scratch_file("DOOR.SYS");
    fuzz_support::write_bytes(p, text);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static tamb::FixedClock clock{tamb::LocalTime{2024, 1, 1, 10, 0, 0, 1}};
  // Each look moves the tick clock on, so waits inside the door pass at once.
  testing_support::SteppingTicks ticks;
  doorkit::DoorEnvironment env;
  env.clock = &clock;
  env.ticks = &ticks;
  env.screen = std::make_unique<testing_support::FakeScreen>();
  env.keyboard = std::make_unique<testing_support::FakeKeyboard>();
  testing_support::FakePort* port = nullptr;
  env.open_line = [&](const doorkit::DoorSession&, const doorkit::PortOptions&) {
    doorkit::LineChoice choice;
    auto p = std::make_unique<testing_support::FakePort>();
    port = p.get();
    choice.port = std::move(p);
    return choice;
  };
  doorkit::Door door("Fuzzdoor", std::move(env));
  check(door.door_open(door_sys_path()).ok(), "door_open failed");
  check(port != nullptr, "no line");

  port->feed(std::string(reinterpret_cast<const char*>(data), size) + "\r");
  // Each line takes at least one byte of input, so this many reads is enough.
  doorkit::Input& input = door.input();
  for (size_t lines = 0; lines <= size + 1 && !door.state().leave_flag; ++lines) {
    if (port->unread() == 0 && door.serial().rx_count() == 0) break;
    input.read_line();
    check(input.command_buffer.size() <= 127, "command_buffer longer than 127");
    check(input.command_buffer.find('\0') == std::string::npos, "NUL in command_buffer");
  }
  port->hang_up();
  input.read_line();  // must come back: the caller is gone
  check(input.command_buffer.size() <= 127, "command_buffer longer than 127");
  static_cast<void>(door.door_close());  // no PCBOARD.SYS here
  return 0;
}
