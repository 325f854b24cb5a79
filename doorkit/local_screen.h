// The local screen and keyboard: the sysop's view of the session. This is the test
// seam of the output and input layers; the real screen is an ANSI terminal on
// standard output whose scroll region keeps the status rows at the bottom, the real
// keyboard the terminal on standard input in raw mode. Tests use the fakes of
// testing/fake_screen.h (FakeScreen and FakeKeyboard).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "doorkit/clocks.h"

namespace doorkit {

class LocalScreen {
 public:
  virtual ~LocalScreen() = default;
  // Plain path: text in PC attribute `attribute` (foreground in the low nibble,
  // background in bits 4-6). Characters of 31 and below are teletype controls
  // (CR, LF, BS, BEL); on a terminal a line feed at the bottom of the window
  // scrolls only the window above the status rows. Bytes above 127 are CP437.
  virtual void write_plain(std::string_view text, uint8_t attribute) = 0;
  // Console path: the bytes as they are, so ANSI sequences take effect.
  virtual void write_console(std::string_view bytes) = 0;
  // Blank the whole screen, cursor home, status window reset to the whole screen.
  virtual void clear() = 0;
  // Draws the two status rows at the bottom, out of the scroll region.
  virtual void show_status(std::string_view row_1, std::string_view row_2) = 0;
  // Removes the status rows; the scroll region becomes the whole screen.
  virtual void hide_status() = 0;
  virtual void beep() = 0;
  // Hands the terminal what it takes now; never blocks. What it did not take
  // waits (pending) until the event loop, polling pending_fd() for POLLOUT,
  // flushes again, or drops it after a stall (drop_pending).
  virtual void flush() = 0;
  virtual size_t pending() const { return 0; }
  virtual int pending_fd() const { return -1; }
  virtual void drop_pending() {}
  // Hands the terminal to another program (the sysop's shell) and takes it back.
  virtual void suspend() = 0;
  virtual void resume() = 0;
  // Puts the terminal back as it was found; safe to call more than once.
  virtual void restore() = 0;
  virtual bool is_terminal() const = 0;
  // False for a screen that drops everything: nobody waits on it.
  virtual bool shows_anything() const { return true; }
};

// Bytes a screen may hold for its terminal before the writer waits for it to
// take them (through the event loop).
constexpr size_t kScreenBacklog = 8192;

// PC key words: an ordinary key is its character; an extended key has character 0
// and its scan code in the high byte.
constexpr int kKeyF1 = 0x3B00;
constexpr int kKeyF2 = 0x3C00;
constexpr int kKeyF3 = 0x3D00;
constexpr int kKeyF4 = 0x3E00;
constexpr int kKeyF5 = 0x3F00;
constexpr int kKeyF6 = 0x4000;
constexpr int kKeyF7 = 0x4100;
constexpr int kKeyF8 = 0x4200;
constexpr int kKeyF9 = 0x4300;
constexpr int kKeyF10 = 0x4400;
constexpr int kKeyAltH = 0x2300;
constexpr int kKeyAltX = 0x2D00;
constexpr int kKeyAltN = 0x3100;
constexpr int kKeyUp = 0x4800;
constexpr int kKeyDown = 0x5000;
constexpr int kKeyLeft = 0x4B00;
constexpr int kKeyRight = 0x4D00;
constexpr int kKeyHome = 0x4700;
constexpr int kKeyEnd = 0x4F00;
constexpr int kKeyPageUp = 0x4900;
constexpr int kKeyPageDown = 0x5100;
constexpr int kKeyInsert = 0x5200;
constexpr int kKeyDelete = 0x5300;
constexpr int kKeyF11 = 0x8500;
constexpr int kKeyF12 = 0x8600;
// Alt with a letter or digit; 0 for anything else.
int alt_key(char c);
constexpr int kKeyEndOfInput = -1;

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Descriptor to poll, -1 for none.
  virtual int poll_fd() const = 0;
  // Never blocks: the next key word, 0 when none is waiting, kKeyEndOfInput when
  // the input has ended (a non-terminal standard input reached its end).
  virtual int read_key() = 0;
  // Monotonic milliseconds by which read_key() must be called again although the
  // descriptor stays quiet (a lone Esc becomes the Esc key); -1 for no such time.
  virtual int64_t wake_at_ms() const { return -1; }
  virtual void suspend() = 0;
  virtual void resume() = 0;
  virtual void restore() = 0;
};

// The terminal on `fd`. When `fd` is not a terminal, bytes are written as they are
// (no colour sequences, no status rows, no CP437 conversion).
std::unique_ptr<LocalScreen> make_terminal_screen(int fd);
// Discards everything (standard output is the caller's line).
std::unique_ptr<LocalScreen> make_null_screen();
// The keyboard on `fd`: a terminal in raw mode whose function and Alt keys become
// PC scan codes, or, when `fd` is not a terminal, its bytes as keys.
std::unique_ptr<Keyboard> make_terminal_keyboard(int fd);
std::unique_ptr<Keyboard> make_null_keyboard();
// As above, with the milliseconds clock (monotonic) that decides when an Esc that
// no other byte followed is the Esc key. On a terminal a lone Esc is given at the
// first read_key() about 50 ms after it arrived, so the caller must poll again
// at wake_at_ms() even when the descriptor stays quiet.
std::unique_ptr<Keyboard> make_terminal_keyboard(int fd, const MonotonicClock& clock);

// Puts back what the terminal screens and keyboards still set up have changed
// (scroll region, colours, cursor, keyboard modes) from state saved when they set
// it up. Async-signal-safe, for where nothing else may run (a handler of a
// fatal signal); a Door puts its screen and keyboard back itself, at
// door_close or as it goes. Output still buffered is lost.
void emergency_restore_terminal();

namespace detail {
// True when the locale of the environment (LC_ALL, LC_CTYPE, LANG) is UTF-8;
// reads the environment without changing the process's locale.
bool locale_is_utf8();
// The keyboards' part of emergency_restore_terminal(); async-signal-safe.
void emergency_restore_keyboards();
}  // namespace detail

}  // namespace doorkit
