// A door session opened from a DOOR.SYS (or any drop file) on a fake line,
// screen and keyboard, under a fixed wall clock and a tick clock that moves on
// at each look: the fixture of the tests that drive the kit's parts as a door
// does, through Door's output(), input() and time().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "doorkit/door.h"
#include "testing/fake_clock.h"
#include "testing/fake_port.h"
#include "testing/fake_screen.h"
#include "testing/pcboard_record.h"
#include "testing/temp_dir.h"

namespace testing_support {

// A DOOR.SYS for John Smith on `com` ("COM0:" is a local session).
inline std::string door_sys(const std::string& com, const std::string& emulation = "GR",
                            const std::string& minutes = "60", const std::string& page = "24") {
  std::vector<std::string> lines = {
      com,        "19200",      "8",           "1",       "19200", "Y",  "Y",   "Y",
      "Y",        "John Smith", "Springfield", "555",     "556",   "PW", "50",  "12",
      "01-01-24", "3600",       minutes,       emulation, page,    "N",  "1,2", "1",
      "12-31-99", "7",          "Z",           "0",       "0",     "0",  "1000"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

class OpenDoorTest : public ::testing::Test {
 protected:
  // Opens a session; `remote` puts the caller on a FakePort.
  void Open(bool remote = true, const std::string& emulation = "GR",
            const std::string& minutes = "60", const std::string& page = "24") {
    OpenFile("DOOR.SYS", door_sys(remote ? "COM1:" : "COM0:", emulation, minutes, page), remote);
  }

  // Opens a session from a drop file of the given name and bytes.
  void OpenFile(const std::string& name, const std::string& bytes, bool remote) {
    ASSERT_TRUE(TryOpenFile(name, bytes).ok());
    if (remote) Sent();  // forget the line end door_open writes
    screen_->clear_shown();
  }

  // The same, giving back what door_open said; the kit's files go through
  // `files_` when it is set.
  doorkit::OpenResult TryOpenFile(const std::string& name, const std::string& bytes) {
    write_file(dir_.file(name), bytes);
    doorkit::DoorEnvironment env;
    env.clock = &clock_;
    env.ticks = &ticks_;
    env.files = files_;
    auto screen = std::make_unique<FakeScreen>();
    auto keyboard = std::make_unique<FakeKeyboard>();
    screen_ = screen.get();
    keyboard_ = keyboard.get();
    env.screen = std::move(screen);
    env.keyboard = std::move(keyboard);
    env.open_line = [this](const doorkit::DoorSession&, const doorkit::PortOptions&) {
      doorkit::LineChoice choice;
      auto port = std::make_unique<FakePort>();
      port_ = port.get();
      choice.port = std::move(port);
      return choice;
    };
    door_ = std::make_unique<doorkit::Door>("Testdoor", std::move(env));
    return door_->door_open(dir_.file(name));
  }

  // What the caller received since the last call.
  std::string Sent() {
    std::string all = port_->written();
    std::string fresh = all.substr(sent_mark_);
    sent_mark_ = all.size();
    return fresh;
  }

  void Type(const std::string& keys) { port_->feed(keys); }

  TempDir dir_;
  tamb::FixedClock clock_{tamb::LocalTime{2024, 1, 1, 10, 0, 0, 1}};
  SteppingTicks ticks_;
  FakeScreen* screen_ = nullptr;
  FakeKeyboard* keyboard_ = nullptr;
  FakePort* port_ = nullptr;
  tamb::Files* files_ = nullptr;
  std::unique_ptr<doorkit::Door> door_;
  size_t sent_mark_ = 0;
};

// A PCBOARD.SYS record for a local caller, in the long layout unless `short_layout`.
inline PcboardRecord LocalCaller(bool short_layout = false) {
  PcboardRecord record;
  if (short_layout) {
    record.put(doorkit::pcboard_sys::short_layout::kRate, "LOCA")
        .put(doorkit::pcboard_sys::short_layout::kFullName, "JOHN SMITH")
        .put(doorkit::pcboard_sys::short_layout::kFirstName, "JOHN");
  } else {
    record.put(doorkit::pcboard_sys::long_layout::kBaudText, "Local")
        .put(doorkit::pcboard_sys::long_layout::kFirstName, "JOHN")
        .put(doorkit::pcboard_sys::long_layout::kFullName, "JOHN SMITH")
        .put(doorkit::pcboard_sys::long_layout::kEventTime, "00:00");
  }
  return record;
}

}  // namespace testing_support
