// The sysop's keyboard: a terminal in raw mode whose escape sequences become PC
// key words, or the bytes of a pipe or file as keys. Reads never block: poll()
// says whether a byte waits, and the descriptor itself is left blocking, since a
// terminal's standard input and output usually share one open file and the
// screen's writes must stay blocking.
#include <errno.h>
#include <iconv.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "doorkit/clocks.h"
#include "doorkit/local_screen.h"

namespace doorkit {
namespace {

constexpr unsigned char kEsc = 0x1b;
// How long an Esc waits for the rest of a sequence before it is the Esc key.
constexpr int64_t kLoneEscapeMs = 50;
constexpr size_t kReadChunk = 256;

// Keyboards whose terminal modes an emergency exit puts back.
constexpr int kSlots = 4;
struct SavedModes {
  std::atomic<int> fd{-1};
  termios modes{};
};
SavedModes g_saved_modes[kSlots];

int register_keyboard(int fd, const termios& modes) {
  for (int i = 0; i < kSlots; ++i) {
    // The modes are written before the slot is published, and a slot is only
    // ever taken by one keyboard, so a signal handler sees whole modes or none.
    if (g_saved_modes[i].fd.load() != -1) continue;
    g_saved_modes[i].modes = modes;
    int expected = -1;
    if (g_saved_modes[i].fd.compare_exchange_strong(expected, fd)) return i;
  }
  return -1;
}


bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// The PC scan codes of the letters, A to Z, and of the digits 1-9 and 0 with Alt.
constexpr uint8_t kAltLetterScanCodes[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                             0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                             0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

struct Sequence {
  const char* bytes;
  int key;
};

// Sequences that a general reading of ESC [ ... would take wrongly (the Linux
// console's F1-F5) or that come as ESC O (xterm's F1-F4, keypad in
// application mode).
constexpr Sequence kFixedSequences[] = {
    {"\x1b[[A", kKeyF1},  {"\x1b[[B", kKeyF2},  {"\x1b[[C", kKeyF3},  {"\x1b[[D", kKeyF4},
    {"\x1b[[E", kKeyF5},  {"\x1bOP", kKeyF1},   {"\x1bOQ", kKeyF2},   {"\x1bOR", kKeyF3},
    {"\x1bOS", kKeyF4},   {"\x1bOA", kKeyUp},   {"\x1bOB", kKeyDown}, {"\x1bOC", kKeyRight},
    {"\x1bOD", kKeyLeft}, {"\x1bOH", kKeyHome}, {"\x1bOF", kKeyEnd},
};

// ESC [ n ~
int tilde_key(int n) {
  switch (n) {
    case 1:
    case 7:
      return kKeyHome;
    case 2:
      return kKeyInsert;
    case 3:
      return kKeyDelete;
    case 4:
    case 8:
      return kKeyEnd;
    case 5:
      return kKeyPageUp;
    case 6:
      return kKeyPageDown;
    case 11:
      return kKeyF1;
    case 12:
      return kKeyF2;
    case 13:
      return kKeyF3;
    case 14:
      return kKeyF4;
    case 15:
      return kKeyF5;
    case 17:
      return kKeyF6;
    case 18:
      return kKeyF7;
    case 19:
      return kKeyF8;
    case 20:
      return kKeyF9;
    case 21:
      return kKeyF10;
    case 23:
      return kKeyF11;
    case 24:
      return kKeyF12;
    default:
      return 0;
  }
}

// ESC [ ... final, with any modifier parameters (ESC [ 1 ; 5 A) ignored.
int csi_key(std::string_view params, char final_byte) {
  switch (final_byte) {
    case 'A':
      return kKeyUp;
    case 'B':
      return kKeyDown;
    case 'C':
      return kKeyRight;
    case 'D':
      return kKeyLeft;
    case 'H':
      return kKeyHome;
    case 'F':
      return kKeyEnd;
    case 'P':
      return kKeyF1;  // ESC [ 1 ; 2 P and the like
    case 'Q':
      return kKeyF2;
    case 'R':
      return kKeyF3;
    case 'S':
      return kKeyF4;
    case '~': {
      int n = 0;
      for (char c : params) {
        if (c < '0' || c > '9') break;
        n = std::min(n * 10 + (c - '0'), 1000);
      }
      return tilde_key(n);
    }
    default:
      return 0;
  }
}

class NullKeyboard : public Keyboard {
 public:
  int poll_fd() const override { return -1; }
  int read_key() override { return 0; }
  void suspend() override {}
  void resume() override {}
  void restore() override {}
};

class TerminalKeyboard : public Keyboard {
 public:
  TerminalKeyboard(int fd, const MonotonicClock& clock)
      : fd_(fd), clock_(clock), terminal_(::isatty(fd) == 1) {
    if (!terminal_) return;
    if (::tcgetattr(fd_, &saved_) != 0) {
      terminal_ = false;
      return;
    }
    slot_ = register_keyboard(fd_, saved_);
    if (detail::locale_is_utf8()) {
      from_utf8_ = iconv_open("CP437", "UTF-8");
      if (from_utf8_ == iconv_t(-1)) from_utf8_ = iconv_open("IBM437", "UTF-8");
    }
    enter_raw();
  }
  ~TerminalKeyboard() override {
    restore();
    if (from_utf8_ != iconv_t(-1)) iconv_close(from_utf8_);
  }

  int poll_fd() const override { return fd_; }
  int read_key() override;
  int64_t wake_at_ms() const override {
    return terminal_ && !pending_.empty() ? first_byte_ms_ + kLoneEscapeMs : -1;
  }
  void suspend() override {
    if (raw_) ::tcsetattr(fd_, TCSANOW, &saved_);
    raw_ = false;
    suspended_ = true;
  }
  void resume() override {
    if (!suspended_) return;
    suspended_ = false;
    pending_.clear();  // what was typed to the shell is not for the door
    enter_raw();
  }
  void restore() override {
    if (raw_) ::tcsetattr(fd_, TCSANOW, &saved_);
    raw_ = false;
    suspended_ = false;
    if (slot_ >= 0) g_saved_modes[slot_].fd.store(-1);
    slot_ = -1;
  }

 private:
  void enter_raw();
  void read_available();
  int decode();
  int decode_escape();
  int decode_utf8();
  bool waited_long_enough() const { return clock_.now_ms() - first_byte_ms_ >= kLoneEscapeMs; }
  void take(size_t n) {
    pending_.erase(0, n);
    first_byte_ms_ = clock_.now_ms();  // what is left arrived no later than now
  }

  int fd_;
  const MonotonicClock& clock_;
  bool terminal_;
  termios saved_{};
  int slot_ = -1;
  bool raw_ = false;
  bool suspended_ = false;
  bool ended_ = false;
  iconv_t from_utf8_ = iconv_t(-1);
  std::string pending_;        // bytes read and not yet turned into keys
  int64_t first_byte_ms_ = 0;  // when the first byte of pending_ arrived
};

// Raw input, but ISIG stays: a local Ctrl-C raises SIGINT, which the Door makes
// an orderly end of session as Ctrl-Break was. Output flags are the screen's and
// are left alone (the screen relies on OPOST).
void TerminalKeyboard::enter_raw() {
  termios raw = saved_;
  raw.c_iflag &= ~(IGNBRK | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_lflag |= ISIG;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  raw_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  if (slot_ < 0) slot_ = register_keyboard(fd_, saved_);
}

void TerminalKeyboard::read_available() {
  while (!ended_ && readable(fd_)) {
    char buffer[kReadChunk];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // End of a pipe or file, or a terminal that hung up (EIO).
      ended_ = true;
      return;
    }
    if (pending_.empty()) first_byte_ms_ = clock_.now_ms();
    pending_.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buffer) return;
  }
}

int TerminalKeyboard::read_key() {
  read_available();
  if (!pending_.empty()) {
    if (!terminal_) {
      const int key = static_cast<unsigned char>(pending_[0]);
      pending_.erase(0, 1);
      return key;
    }
    // A key that turns out to be nothing (an unknown sequence) lets the next go.
    while (!pending_.empty()) {
      const size_t before = pending_.size();
      const int key = decode();
      if (key != 0 || pending_.size() == before) return key;
    }
    return 0;
  }
  return ended_ ? kKeyEndOfInput : 0;
}

// The key at the front of pending_, consuming its bytes; 0 without consuming
// when it is not complete yet, 0 after consuming bytes that are no key.
int TerminalKeyboard::decode() {
  const auto first = static_cast<unsigned char>(pending_[0]);
  if (first == kEsc) return decode_escape();
  if (first >= 0x80 && from_utf8_ != iconv_t(-1)) return decode_utf8();
  take(1);
  return first;
}

int TerminalKeyboard::decode_escape() {
  const std::string_view p = pending_;
  bool incomplete = p.size() == 1;
  for (const Sequence& s : kFixedSequences) {
    const std::string_view bytes = s.bytes;
    if (p.substr(0, bytes.size()) == bytes) {
      take(bytes.size());
      return s.key;
    }
    if (bytes.substr(0, p.size()) == p) incomplete = true;
  }
  if (!incomplete && p[1] == '[') {
    if (p.size() >= 4 && p[2] == '[') {  // a Linux console key with no PC key
      take(4);
      return 0;
    }
    // ESC [ parameters and intermediates, then the final byte.
    size_t i = 2;
    while (i < p.size() && p[i] >= 0x20 && p[i] <= 0x3F) ++i;
    if (i == p.size()) {
      incomplete = true;
    } else if (p[i] >= 0x40 && p[i] <= 0x7E) {
      const int key = csi_key(p.substr(2, i - 2), p[i]);
      take(i + 1);
      return key;  // 0: a key with no PC key word, dropped
    } else {
      take(1);  // broken off by another byte: the Esc was a key of its own
      return kEsc;
    }
  }
  if (incomplete) {
    if (!ended_ && !waited_long_enough()) return 0;
    // Nothing more came in time: Esc O was Alt-O, anything else a lone Esc.
    if (p == "\x1bO") {
      take(2);
      return alt_key('O');
    }
    take(1);
    return kEsc;
  }
  if (p[1] == 'O') {  // ESC O with a key that has no PC key word (keypad)
    take(3);
    return 0;
  }
  if (const int alt = alt_key(p[1]); alt != 0) {
    take(2);
    return alt;
  }
  take(1);
  return kEsc;
}

// A character typed on a UTF-8 terminal becomes its CP437 byte; one that CP437
// lacks is dropped.
int TerminalKeyboard::decode_utf8() {
  const auto lead = static_cast<unsigned char>(pending_[0]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1) {  // a stray continuation byte
    take(1);
    return 0;
  }
  if (pending_.size() < length) {
    if (!ended_ && !waited_long_enough()) return 0;
    take(1);
    return 0;
  }
  char in[4];
  pending_.copy(in, length);
  char out[4];
  char* inp = in;
  char* outp = out;
  size_t in_left = length, out_left = sizeof out;
  iconv(from_utf8_, nullptr, nullptr, nullptr, nullptr);
  const bool converted = iconv(from_utf8_, &inp, &in_left, &outp, &out_left) != size_t(-1);
  take(length);
  return converted && outp - out == 1 ? static_cast<unsigned char>(out[0]) : 0;
}

}  // namespace

int alt_key(char c) {
  if (c >= 'a' && c <= 'z') return kAltLetterScanCodes[c - 'a'] << 8;
  if (c >= 'A' && c <= 'Z') return kAltLetterScanCodes[c - 'A'] << 8;
  if (c >= '1' && c <= '9') return (0x78 + (c - '1')) << 8;
  if (c == '0') return 0x81 << 8;
  return 0;
}

void detail::emergency_restore_keyboards() {
  for (auto& saved : g_saved_modes) {
    const int fd = saved.fd.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &saved.modes);
  }
}

std::unique_ptr<Keyboard> make_terminal_keyboard(int fd, const MonotonicClock& clock) {
  return std::make_unique<TerminalKeyboard>(fd, clock);
}

std::unique_ptr<Keyboard> make_terminal_keyboard(int fd) {
  return make_terminal_keyboard(fd, system_monotonic_clock());
}

std::unique_ptr<Keyboard> make_null_keyboard() {
  return std::make_unique<NullKeyboard>();
}

}  // namespace doorkit
