// The door's session as the doors' own interfaces see it: every interface that
// extends tamb::DoorText (the logon check's LogonDoor, the booking door's
// BookingKit) gets the message-output part from the kit here, and adds its own.
#pragma once

#include <string>
#include <string_view>

#include "doorkit/door.h"

namespace doorkit {

template <typename Interface>
class DoorTextOn : public Interface {
 public:
  explicit DoorTextOn(Door& door) : door_(door) {}

  void put_text(std::string_view text) override { door_.output().put_text(text); }
  void put_newline() override { door_.output().put_newline(); }
  void press_enter() override { door_.input().press_enter(); }
  int show_file(const std::string& path) override { return door_.input().show_file(path); }
  int line_counter() const override { return door_.output().line_counter(); }
  void set_line_counter(int value) override { door_.output().set_line_counter(value); }
  void clear_screen() override { door_.output().clear_screen(); }

 protected:
  Door& door_;
};

}  // namespace doorkit
