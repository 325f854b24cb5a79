#include "doorkit/input.h"
#include "common/ascii_case.h"
#include "common/file_io.h"
#include "common/sysop_message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace doorkit {

Input::Input(SessionState& state, SerialDriver& line, EventLoop& loop, Output& output,
             tamb::Files& files)
    : state_(state), line_(line), loop_(loop), output_(output), files_(files) {}

int Input::poll_keyboard() {
  int key = loop_.next_local_key();
  if (key == 0) return 0;
  loop_.clear_idle();
  if ((key & 0xFF) == 0) {
    local_after_cr_ = false;
    if (loop_.console_key(key)) return 0;
    extended_pending_ = true;
    extended_key_ = (key >> 8) & 0xFF;
    return key;
  }
  key &= 0xFF;
  // One press of Enter is one Enter, whatever the terminal sends after CR.
  if (local_after_cr_ && key == 10) {
    local_after_cr_ = false;
    return 0;
  }
  local_after_cr_ = key == 13;
  return key;
}

int Input::poll_line() {
  loop_.look_at_line();
  while (line_.rx_count() > 0) {
    int b = line_.get_byte();
    if (line_scan_pending_) {
      if (b == 0x0E) return 0;
      line_scan_pending_ = false;
      extended_key_ = b;
      extended_pending_ = true;
      return 13;
    }
    if (b == 0) {
      line_scan_pending_ = true;
      continue;
    }
    return b;
  }
  return 0;
}

int Input::get_key() {
  loop_.before_key();
  int key = poll_keyboard();
  if (key != 0) return key;
  return poll_line();
}

int Input::wait_key() {
  for (;;) {
    int key = get_key();
    if (key != 0) return key;
    if (state_.leave_flag) return kKeySessionEnding;
    loop_.wait_event();
  }
}

void Input::input_line(std::string& buffer, int max) {
  token_started_ = false;
  tokens_done_ = false;
  token_pos_ = 0;
  extended_pending_ = false;
  buffer.clear();
  while (!state_.leave_flag) {
    int key = get_key();
    if (key == 0) {
      loop_.wait_event();
      continue;
    }
    if ((key & 0xFF) == 0) break;  // a local extended key ends the line as Enter does
    if (key == 13) break;
    if (key == 8 || key == 127) {
      if (!buffer.empty()) {
        output_.back_space(1);
        buffer.pop_back();
      }
      continue;
    }
    if (key < 0x20) continue;
    if (static_cast<int>(buffer.size()) + 1 > max) {
      output_.put_text("\a");
      continue;
    }
    char c = static_cast<char>(key);
    buffer.push_back(c);
    output_.put_text(std::string_view(&c, 1));
  }
}

void Input::read_line() {
  input_line(command_buffer, 127);
  for (char& c : command_buffer) c = static_cast<char>(tamb::ascii_upper(c));
}

bool Input::next_token() {
  if (command_buffer.empty() || tokens_done_) return false;
  if (!token_started_) {
    token_started_ = true;
    token_pos_ = 0;
  }
  const std::string_view delimiters = " ;";
  size_t start = command_buffer.find_first_not_of(delimiters, token_pos_);
  if (start == std::string::npos) {
    tokens_done_ = true;
    return false;
  }
  size_t end = command_buffer.find_first_of(delimiters, start);
  if (end == std::string::npos) end = command_buffer.size();
  token_buffer = command_buffer.substr(start, end - start);
  token_pos_ = end;
  return true;
}

void Input::prompt_default(std::string_view question, std::string_view hint) {
  uint8_t previous = output_.current_colour();
  output_.set_colour(14);
  output_.put_text(question);
  output_.set_colour(10);
  output_.put_text(hint);
  output_.set_colour(previous);
}

void Input::ask(std::string_view question, std::string_view hint) {
  for (;;) {
    prompt_default(question, hint);
    read_line();
    if (!extended_pending_ || state_.leave_flag) break;
    extended_pending_ = false;
  }
}

MoreAnswer Input::more_prompt() {
  ask(kit_text::kMore, kit_text::kMoreHint);
  std::string answer = command_buffer;
  output_.back_space(static_cast<int>(answer.size() + std::strlen(kit_text::kMore) +
                              std::strlen(kit_text::kMoreHint)));
  if (answer.rfind("NS", 0) == 0) return MoreAnswer::kNonstop;
  if (answer.empty()) return MoreAnswer::kContinue;
  bool aborted = line_.status().ctrl_k_abort;
  if (next_token() && !token_buffer.empty() && token_buffer[0] == 'N') return MoreAnswer::kStop;
  if (aborted) return MoreAnswer::kStop;
  return MoreAnswer::kContinue;
}

void Input::press_enter() {
  std::string_view prompt = kit_text::kPressEnter;
  output_.put_text(prompt);
  for (;;) {
    int key = get_key();
    if (key == 13 || state_.leave_flag) break;
    if (key == 0) loop_.wait_event();
  }
  // The prompt is wiped a character at a time, sent as one text.
  std::string wipe;
  const std::string_view step = output_.ansi_codes() ? " \x1b[2D" : " \b\b";
  for (size_t i = 0; i < prompt.size() + 1; ++i) wipe += step;
  if (output_.ansi_codes()) {
    output_.put_sequence(wipe);
  } else {
    output_.put_text(wipe);
  }
}

int Input::show_file(const std::string& path) {
  output_.put_newline();
  uint8_t colour = output_.current_colour();
  bool paging = true;
  if (next_token() && token_buffer.rfind("NS", 0) == 0) paging = false;

  // Only a regular file is sent: a FIFO would hold the open, a device never end.
  tamb::FileHandle file;
  const tamb::FileStatus opened = tamb::open_for_reading(files_, path, file);
  int fd = opened.ok() ? file.release() : -1;
  if (fd < 0) {
    // The caller hears only that it could not be opened; a file the link rule
    // refused is the sysop's to mend, and the sysop hears why.
    if (opened.is_refused()) tamb::sysop_report(opened, "not shown");
    output_.put_text(kit_text::kFileNotOpened);
    return 1;
  }
  if (page_length_ == 0) paging = false;
  line_.set_ctrl_k(true);

  // Large blocks, sent as read: a pipe or socket takes them whole, and a slow
  // line still stops at Ctrl-K or a hang-up inside the send.
  constexpr size_t kBlock = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  char* block = buffer.get();
  int lines = 0;
  int column = 0;
  bool stop = false;  // Ctrl-K, or No at the More prompt
  bool eof = false;   // the file ends at its first Ctrl-Z
  // With the sysop's screen on, both sides get the text in step, a piece at a
  // time, as the DOS kit's line buffer gave it.
  constexpr size_t kScreenPiece = 2000;
  auto send = [&](const char* from, const char* to) {
    while (to > from && !stop) {
      size_t size = static_cast<size_t>(to - from);
      if (output_.shows_locally() && size > kScreenPiece) size = kScreenPiece;
      output_.put_sequence(std::string_view(from, size));
      from += size;
      loop_.clear_idle();
      if (line_.status().ctrl_k_abort) stop = true;
    }
  };
  while (!stop && !eof && !state_.leave_flag) {
    ssize_t got = files_.read(fd, block, kBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    char* end = block + got;
    if (char* z = static_cast<char*>(std::memchr(block, 26, static_cast<size_t>(got)))) {
      end = z;
      eof = true;
    }
    // Tabs go as blanks; libc's memchr finds them at the speed of a copy.
    for (char* tab = block; (tab = static_cast<char*>(std::memchr(tab, '\t', end - tab)));)
      *tab++ = ' ';
    char* from = block;
    // Lines are counted only while a page can fill.
    for (char* at = block; paging && at < end && !state_.leave_flag; ++at) {
      bool line_ended = false;
      if (*at == '\n') {
        line_ended = true;
        column = 0;
      } else if (*at != '\r' && ++column > 81) {
        line_ended = true;
        column = 0;
      }
      if (!line_ended || ++lines < page_length_) continue;
      send(from, at + 1);
      from = at + 1;
      if (stop) break;
      lines = 0;
      MoreAnswer answer = more_prompt();
      if (answer == MoreAnswer::kNonstop) paging = false;
      if (answer == MoreAnswer::kStop) {
        stop = true;
        break;
      }
    }
    if (!stop && !state_.leave_flag) send(from, end);
  }
  static_cast<void>(files_.close(fd));  // only read
  output_.restore_colour(colour);
  command_buffer.clear();
  line_.set_ctrl_k(false);
  return 0;
}

}  // namespace doorkit
