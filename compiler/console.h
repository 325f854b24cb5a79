// The sysop's console as kilto sees it: text out, one key in. This is the test
// seam; the real one (make_standard_console) writes standard output and reads a
// key from standard input.
#pragma once

#include <memory>
#include <string_view>

namespace tamb {

class Console {
 public:
  virtual ~Console() = default;
  virtual void write(std::string_view text) = 0;
  // Blocks until one key is pressed, or returns at once when the input has ended.
  virtual void wait_key() = 0;
};

// Standard output, flushed before each wait. On a terminal the key is read in
// non-canonical mode without echo and the terminal's modes are restored after it
// (also when a signal ends the program during the wait); any other standard input
// gives one byte, or its end.
std::unique_ptr<Console> make_standard_console();

}  // namespace tamb
