// A scripted kit for the booking door's tests: the caller's answers are played
// one per question (a line for read_line, the first character of one for
// wait_key), and what the caller would have seen is kept as one transcript with
// the pauses, clears and files written in as markers. When the script runs out
// the caller has hung up: the session is ending.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "booking/booking_kit.h"
#include "common/ascii_case.h"
#include "common/clock.h"

namespace booking {

class ScriptedKit : public BookingKit {
 public:
  static constexpr const char kEnter[] = "<Enter>";
  static constexpr const char kClear[] = "<Clear>";

  explicit ScriptedKit(std::vector<std::string> typed,
                       tamb::LocalTime now = {2024, 1, 1, 10, 0, 0, 1})
      : typed_(typed.begin(), typed.end()), clock_(now) {}

  void put_text(std::string_view text) override { transcript.append(text); }
  void put_newline() override {
    transcript += "\n";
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

  const std::string& read_line() override {
    line_.clear();
    if (!next(line_)) return line_;
    for (char& c : line_) c = static_cast<char>(tamb::ascii_upper(c));
    transcript += line_;  // the door echoes what is typed
    return line_;
  }
  int wait_key() override {
    std::string key;
    if (!next(key)) return 1;
    return key.empty() ? 13 : static_cast<unsigned char>(key[0]);
  }
  bool ending() const override { return hung_up_; }
  // The lock's waits pass at once.
  bool wait_ms(int) override { return !hung_up_; }
  const tamb::Clock& clock() const override { return clock_; }

  // Answers not yet asked for.
  size_t unanswered() const { return typed_.size(); }

  std::string transcript;

 private:
  bool next(std::string& answer) {
    if (typed_.empty()) hung_up_ = true;
    if (hung_up_) return false;
    answer = std::move(typed_.front());
    typed_.pop_front();
    return true;
  }

  std::deque<std::string> typed_;
  tamb::FixedClock clock_;
  std::string line_;
  int lines_ = 0;
  bool hung_up_ = false;
};

}  // namespace booking
