// The sysop's screen on an ANSI terminal. The bottom two rows hold the status
// rows; a scroll region keeps them out of the way of everything written above,
// which stands in for the DOS kit's video and DOS hooks. Output is buffered here
// and written with write(2) at flush(), never through stdio. A flush never waits:
// what a non-blocking terminal does not take stays for the event loop.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/outside_text.h"
#include "doorkit/local_screen.h"

namespace doorkit {
namespace {

constexpr int kDefaultRows = 25;
constexpr int kDefaultColumns = 80;
constexpr int kStatusRows = 2;
// Below this the status rows would leave no room to write in.
constexpr int kFewestRowsForStatus = kStatusRows + 3;
constexpr uint8_t kStatusAttribute = 0x70;  // black on light grey, the PC's reverse
constexpr size_t kFlushAt = kScreenBacklog;
constexpr size_t kLongestSequence = 64;

constexpr char kSaveCursor[] =
    "\x1b"
    "7";
constexpr char kRestoreCursor[] =
    "\x1b"
    "8";
// Whole-screen scroll region (without moving the cursor), colours reset, cursor
// shown. Also what an emergency exit writes, so it is plain constant bytes.
constexpr char kRestoreBytes[] =
    "\x1b"
    "7"
    "\x1b[r"
    "\x1b"
    "8"
    "\x1b[0m"
    "\x1b[?25h";

// Terminals restored on every way out; a slot holds a descriptor or -1.
constexpr int kSlots = 4;
std::atomic<int> g_screen_fds[kSlots] = {-1, -1, -1, -1};

int register_screen(int fd) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = -1;
    if (g_screen_fds[i].compare_exchange_strong(expected, fd)) return i;
  }
  return -1;
}

// PC colour order (blue first) to ANSI colour order (red first).
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string sgr_of(uint8_t attribute) {
  const int fg = attribute & 0x0F;
  const int bg = (attribute >> 4) & 0x07;
  const int fg_code = (fg & 8 ? 90 : 30) + kAnsiOfPc[fg & 7];
  return "\x1b[0;" + std::to_string(fg_code) + ";" + std::to_string(40 + kAnsiOfPc[bg]) + "m";
}

std::string cursor_to(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// What each CP437 byte above 127 looks like on this terminal, built once with
// iconv. On a terminal that is not UTF-8 the bytes are transliterated into its own
// character set, so that no byte 128-159 is ever taken for a C1 control.
class HighCharacters {
 public:
  explicit HighCharacters(bool utf8) {
    const std::string target = utf8 ? "UTF-8" : target_codeset() + "//TRANSLIT";
    iconv_t cd = iconv_open(target.c_str(), "CP437");
    if (cd == iconv_t(-1)) cd = iconv_open(utf8 ? "UTF-8" : "ASCII//TRANSLIT", "IBM437");
    for (int b = 128; b < 256; ++b) {
      std::string shown = "?";
      if (cd != iconv_t(-1)) {
        char in[1] = {static_cast<char>(b)};
        char out[16];
        char* inp = in;
        char* outp = out;
        size_t in_left = 1, out_left = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inp, &in_left, &outp, &out_left) != size_t(-1) && outp > out &&
            (utf8 || static_cast<unsigned char>(out[0]) >= 0xA0 ||
             static_cast<unsigned char>(out[0]) < 0x80)) {
          shown.assign(out, outp);
        }
      }
      shown_[b - 128] = shown;
    }
    if (cd != iconv_t(-1)) iconv_close(cd);
  }
  const std::string& operator[](unsigned char b) const { return shown_[b - 128]; }

 private:
  static std::string target_codeset() {
    std::string codeset = tamb::locale_codeset();
    return codeset.empty() ? "ASCII" : codeset;
  }
  std::string shown_[128];
};

class NullScreen : public LocalScreen {
 public:
  void write_plain(std::string_view, uint8_t) override {}
  void write_console(std::string_view) override {}
  void clear() override {}
  void show_status(std::string_view, std::string_view) override {}
  void hide_status() override {}
  void beep() override {}
  void flush() override {}
  void suspend() override {}
  void resume() override {}
  void restore() override {}
  bool is_terminal() const override { return false; }
  bool shows_anything() const override { return false; }
};

// Bytes written exactly as they are: a pipe or a file captures the session.
class PlainBytesScreen : public LocalScreen {
 public:
  explicit PlainBytesScreen(int fd) : fd_(fd) {}
  ~PlainBytesScreen() override { flush(); }
  void write_plain(std::string_view text, uint8_t) override { append(text); }
  void write_console(std::string_view bytes) override { append(bytes); }
  void clear() override {}
  void show_status(std::string_view, std::string_view) override {}
  void hide_status() override {}
  void beep() override {}
  void flush() override;
  size_t pending() const override { return out_.size(); }
  int pending_fd() const override { return out_.empty() ? -1 : fd_; }
  void drop_pending() override { out_.clear(); }
  void suspend() override { flush(); }
  void resume() override {}
  void restore() override { flush(); }
  bool is_terminal() const override { return false; }

 protected:
  void append(std::string_view bytes) {
    out_.append(bytes);
    if (out_.size() >= kFlushAt) flush();
  }
  int fd_;
  std::string out_;
};

void PlainBytesScreen::flush() {
  size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      out_.erase(0, done);  // the rest waits for the terminal to take it
      return;
    } else {
      break;  // the screen is gone; what it would have shown is lost
    }
  }
  out_.clear();
}

class TerminalScreen : public PlainBytesScreen {
 public:
  explicit TerminalScreen(int fd)
      : PlainBytesScreen(fd), high_(detail::locale_is_utf8()), slot_(register_screen(fd)) {
    query_size();
  }
  ~TerminalScreen() override {
    restore();
    if (slot_ >= 0) g_screen_fds[slot_].store(-1);
  }

  void write_plain(std::string_view text, uint8_t attribute) override;
  void write_console(std::string_view bytes) override;
  void clear() override;
  void show_status(std::string_view row_1, std::string_view row_2) override;
  void hide_status() override;
  void beep() override {
    append("\a");
    flush();
  }
  void suspend() override;
  void resume() override;
  void restore() override;
  bool is_terminal() const override { return true; }

 private:
  enum class Parse { kText, kEscape, kEscapeIntermediate, kCsi, kString, kStringEscape };

  void query_size();
  int window_bottom() const { return rows_ - kStatusRows; }
  void set_up_window();
  void reset_window();
  void draw_status_rows();
  void console_byte(unsigned char c);
  void end_csi();
  void text_byte(unsigned char c) {
    if (c < 128) {
      out_ += static_cast<char>(c);
    } else {
      out_ += high_[c];
    }
  }

  HighCharacters high_;
  int slot_;
  int rows_ = kDefaultRows;
  int columns_ = kDefaultColumns;
  int last_attribute_ = -1;  // -1: not known (console bytes may have changed it)
  bool status_shown_ = false;
  bool window_set_ = false;
  bool suspended_ = false;
  bool dirty_ = false;  // something to restore has been written since the last restore
  std::string status_[kStatusRows];
  int last_requested_row_ = -1;
  // The console path's escape sequence in progress; held back until complete so
  // that it can be kept clear of the status rows.
  Parse parse_ = Parse::kText;
  std::string sequence_;
  bool repair_window_ = false;  // after this write: set the window up again
  bool redraw_status_ = false;  // after this write: draw the status rows again
};

void TerminalScreen::query_size() {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows_ = ws.ws_row;
    columns_ = ws.ws_col;
  } else {
    rows_ = kDefaultRows;
    columns_ = kDefaultColumns;
  }
}

void TerminalScreen::write_plain(std::string_view text, uint8_t attribute) {
  dirty_ = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32) {
      // The teletype controls; any other control (ESC above all) would let text
      // steer the terminal, so it is dropped.
      if (c == '\r' || c == '\n' || c == '\b' || c == '\a') out_ += ch;
      continue;
    }
    if (c == 127) continue;
    if (attribute != last_attribute_) {
      out_ += sgr_of(attribute);
      last_attribute_ = attribute;
    }
    text_byte(c);
  }
  if (out_.size() >= kFlushAt) flush();
}

void TerminalScreen::write_console(std::string_view bytes) {
  dirty_ = true;
  for (char ch : bytes) console_byte(static_cast<unsigned char>(ch));
  if (window_set_) {
    if (repair_window_) set_up_window();
    if (repair_window_ || redraw_status_) draw_status_rows();
  }
  repair_window_ = redraw_status_ = false;
  if (out_.size() >= kFlushAt) flush();
}

void TerminalScreen::console_byte(unsigned char c) {
  constexpr unsigned char kEsc = 0x1b;
  switch (parse_) {
    case Parse::kText:
      if (c == kEsc) {
        parse_ = Parse::kEscape;
        sequence_.assign(1, static_cast<char>(c));
      } else {
        text_byte(c);
      }
      return;
    case Parse::kString:
      // OSC and the like run to BEL or ESC backslash; their bytes pass untouched.
      out_ += static_cast<char>(c);
      if (c == 0x07) parse_ = Parse::kText;
      if (c == kEsc) parse_ = Parse::kStringEscape;
      return;
    case Parse::kStringEscape:
      out_ += static_cast<char>(c);
      parse_ = c == kEsc ? Parse::kStringEscape : c == '\\' ? Parse::kText : Parse::kString;
      return;
    default:
      break;
  }
  // Inside an escape sequence.
  if (c == kEsc) {
    out_ += sequence_;  // cut short; the terminal drops it as it sees the new ESC
    sequence_.assign(1, static_cast<char>(c));
    parse_ = Parse::kEscape;
    return;
  }
  if (c == 0x18 || c == 0x1a) {  // CAN and SUB cancel a sequence
    sequence_.clear();
    parse_ = Parse::kText;
    out_ += static_cast<char>(c);
    return;
  }
  if (c < 0x20) {
    out_ += static_cast<char>(c);  // a terminal acts on a control at once, even here
    return;
  }
  if (c >= 0x80 || sequence_.size() >= kLongestSequence) {
    // Not a sequence after all: drop it rather than let a CP437 byte end it.
    sequence_.clear();
    parse_ = Parse::kText;
    text_byte(c);
    return;
  }
  sequence_ += static_cast<char>(c);
  if (parse_ == Parse::kEscape) {
    if (c == '[') {
      parse_ = Parse::kCsi;
    } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
      out_ += sequence_;
      sequence_.clear();
      parse_ = Parse::kString;
    } else if (c < 0x30) {
      parse_ = Parse::kEscapeIntermediate;
    } else {
      if (c == 'c') repair_window_ = true;  // a full reset drops the scroll region
      out_ += sequence_;
      sequence_.clear();
      parse_ = Parse::kText;
    }
  } else if (parse_ == Parse::kEscapeIntermediate) {
    if (c >= 0x30) {
      out_ += sequence_;
      sequence_.clear();
      parse_ = Parse::kText;
    }
  } else if (c >= 0x40) {  // the final byte of a control sequence
    end_csi();
    sequence_.clear();
    parse_ = Parse::kText;
  }
}

// A complete control sequence from a display file or the door. While the status
// rows are shown, nothing may move the cursor onto them or take the scroll
// region away, as the DOS kit's video hook saw to.
void TerminalScreen::end_csi() {
  const char final_byte = sequence_.back();
  const std::string_view body(sequence_.data() + 2, sequence_.size() - 3);
  const bool plain_params = body.find_first_not_of("0123456789;") == std::string_view::npos;
  if (!window_set_ || !plain_params) {
    out_ += sequence_;
    return;
  }
  int params[2] = {0, 0};
  int n = 0;
  for (char c : body) {
    if (c == ';') {
      if (++n >= 2) break;
    } else {
      params[n] = std::min(params[n] * 10 + (c - '0'), 9999);
    }
  }
  const int bottom = window_bottom();
  switch (final_byte) {
    case 'H':
    case 'f': {
      const int row = params[0] == 0 ? 1 : params[0];
      const int column = params[1] == 0 ? 1 : params[1];
      if (row <= bottom) {
        out_ += sequence_;
      } else if (row == last_requested_row_) {
        out_ += cursor_to(bottom, column);
      } else {
        // Asked for a row below the window: the window scrolls up one line and
        // the cursor goes to its bottom row, as on DOS.
        last_requested_row_ = row;
        out_ += cursor_to(bottom, column) +
                "\x1b"
                "D";
      }
      return;
    }
    case 'r': {
      const int top = std::max(1, params[0]);
      const int last = params[1] == 0 ? bottom : std::min(params[1], bottom);
      if (top < last) {
        out_ += "\x1b[" + std::to_string(top) + ";" + std::to_string(last) + "r";
      } else {
        out_ += "\x1b[1;" + std::to_string(bottom) + "r";
      }
      return;
    }
    case 'J':
      if (params[0] != 1) redraw_status_ = true;  // the erase reached the status rows
      out_ += sequence_;
      return;
    default:
      out_ += sequence_;
  }
}

// Reserves the status rows. Two index moves down and back up push the text up
// when the cursor sits on what become the status rows, so that the cursor ends
// inside the window and nothing written so far is lost under the rows.
void TerminalScreen::set_up_window() {
  out_ +=
      "\x1b"
      "D"
      "\x1b"
      "D"
      "\x1b[2A";
  out_ += kSaveCursor;
  out_ += "\x1b[1;" + std::to_string(window_bottom()) + "r";
  out_ += kRestoreCursor;
  window_set_ = true;
  last_requested_row_ = -1;
}

// The whole screen scrolls again and the status rows are blanked.
void TerminalScreen::reset_window() {
  out_ += kSaveCursor;
  out_ += "\x1b[r\x1b[0m";
  for (int row = rows_ - kStatusRows + 1; row <= rows_; ++row)
    out_ += cursor_to(row, 1) + "\x1b[2K";
  out_ += kRestoreCursor;
  window_set_ = false;
}

void TerminalScreen::draw_status_rows() {
  out_ += kSaveCursor;
  for (int i = 0; i < kStatusRows; ++i) {
    out_ += cursor_to(window_bottom() + 1 + i, 1);
    out_ += sgr_of(kStatusAttribute);
    const std::string& text = status_[i];
    for (int column = 0; column < columns_; ++column) {
      const auto c = column < static_cast<int>(text.size())
                         ? static_cast<unsigned char>(text[column])
                         : static_cast<unsigned char>(' ');
      text_byte(c < 32 || c == 127 ? ' ' : c);
    }
  }
  // Restoring the cursor restores its colours too, so last_attribute_ still holds.
  out_ += kRestoreCursor;
}

void TerminalScreen::show_status(std::string_view row_1, std::string_view row_2) {
  status_[0].assign(row_1);
  status_[1].assign(row_2);
  status_shown_ = true;
  if (suspended_) return;
  dirty_ = true;
  const int old_rows = rows_;
  query_size();
  if (rows_ < kFewestRowsForStatus) {
    if (window_set_)
      out_ +=
          "\x1b"
          "7\x1b[r\x1b"
          "8";
    window_set_ = false;
    return;
  }
  if (window_set_ && rows_ != old_rows) {
    // The terminal was resized: the old rows are somewhere in the text now.
    const int new_rows = rows_;
    rows_ = old_rows;
    if (old_rows <= new_rows)
      reset_window();
    else
      out_ +=
          "\x1b"
          "7\x1b[r\x1b"
          "8";
    rows_ = new_rows;
    window_set_ = false;
  }
  if (!window_set_) set_up_window();
  draw_status_rows();
}

void TerminalScreen::hide_status() {
  if (!status_shown_) return;
  status_shown_ = false;
  if (suspended_ || !window_set_) return;
  reset_window();
}

void TerminalScreen::clear() {
  dirty_ = true;
  out_ += "\x1b[0m\x1b[2J\x1b[H";
  last_attribute_ = -1;
  last_requested_row_ = -1;
  if (window_set_) draw_status_rows();
}

void TerminalScreen::restore() {
  sequence_.clear();
  parse_ = Parse::kText;
  if (window_set_) reset_window();
  status_shown_ = false;
  if (dirty_) out_ += kRestoreBytes;
  dirty_ = false;
  last_attribute_ = -1;
  flush();
}

void TerminalScreen::suspend() {
  if (suspended_) return;
  const bool shown = status_shown_;
  restore();
  status_shown_ = shown;  // drawn again at resume
  suspended_ = true;
}

void TerminalScreen::resume() {
  if (!suspended_) return;
  suspended_ = false;
  if (status_shown_) show_status(status_[0], status_[1]);
  flush();
}

}  // namespace

bool detail::locale_is_utf8() { return tamb::locale_is_utf8(); }

void emergency_restore_terminal() {
  const int saved_errno = errno;
  detail::emergency_restore_keyboards();
  for (auto& slot : g_screen_fds) {
    const int fd = slot.load();
    if (fd < 0) continue;
    ssize_t n = ::write(fd, kRestoreBytes, sizeof kRestoreBytes - 1);
    (void)n;
  }
  errno = saved_errno;
}

std::unique_ptr<LocalScreen> make_terminal_screen(int fd) {
  if (::isatty(fd)) return std::make_unique<TerminalScreen>(fd);
  return std::make_unique<PlainBytesScreen>(fd);
}

std::unique_ptr<LocalScreen> make_null_screen() {
  return std::make_unique<NullScreen>();
}

}  // namespace doorkit
