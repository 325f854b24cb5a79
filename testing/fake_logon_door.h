// A recording door for the logon check's tests and benchmark: it keeps what the
// caller would have seen as one transcript, with the prompts and the hang-up
// written in as markers, and answers minutes_left() with what the test sets.
#pragma once

#include <string>

#include "logon/logon_door.h"

namespace tamb {

class RecordingDoor : public LogonDoor {
 public:
  static constexpr const char kEnter[] = "<Enter>";
  static constexpr const char kClear[] = "<Clear>";
  static constexpr const char kHangUp[] = "<HangUp>";

  void put_text(std::string_view text) override { transcript.append(text); }
  void put_newline() override {
    transcript += '\n';
    ++lines_;
  }
  void press_enter() override { transcript += kEnter; }
  int show_file(const std::string& path) override {
    transcript += "<File " + path + ">";
    return 0;
  }
  int line_counter() const override { return lines_; }
  void set_line_counter(int value) override { lines_ = value; }
  void clear_screen() override { transcript += kClear; }
  int minutes_left() override { return minutes; }
  void drop_dtr() override {
    transcript += kHangUp;
    hung_up = true;
  }

  std::string transcript;
  int minutes = 60;
  bool hung_up = false;

 private:
  int lines_ = 0;
};

}  // namespace tamb
