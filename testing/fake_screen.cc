/*
 * Records screen calls in public fields and replays scripted keys from a queue that is kept in
 * step with a pipe. Pushing a key adds to both and reading one takes from both, so polling the
 * descriptor agrees with the queue. Suspend and resume must alternate, starting with suspend.
 */
#include "testing/fake_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace testing_support {

// ADD_FAILURE does not stop the test, so the calling method still records its output.
void FakeScreen::expect_not_suspended(const char* call) const {
  if (suspended) ADD_FAILURE() << "FakeScreen::" << call << " while the screen is suspended";
}

void FakeScreen::write_plain(std::string_view text, uint8_t attribute) {
  expect_not_suspended("write_plain");
  plain_writes.push_back({std::string(text), attribute});
  plain_text.append(text);
  shown.append(text);
}

void FakeScreen::write_console(std::string_view bytes) {
  expect_not_suspended("write_console");
  console_bytes.append(bytes);
  shown.append(bytes);
}

void FakeScreen::clear() {
  expect_not_suspended("clear");
  ++clears;
}

void FakeScreen::show_status(std::string_view row_1, std::string_view row_2) {
  expect_not_suspended("show_status");
  status_shown.push_back({std::string(row_1), std::string(row_2)});
  status_visible = true;
}

void FakeScreen::hide_status() {
  expect_not_suspended("hide_status");
  ++status_hides;
  status_visible = false;
}

void FakeScreen::beep() {
  expect_not_suspended("beep");
  ++beeps;
}

void FakeScreen::suspend() {
  if (suspended) ADD_FAILURE() << "FakeScreen::suspend while already suspended";
  ++suspends;
  suspended = true;
}

void FakeScreen::resume() {
  if (!suspended) ADD_FAILURE() << "FakeScreen::resume without suspend";
  ++resumes;
  suspended = false;
}

FakeKeyboard::FakeKeyboard() {
  int fds[2];
  // Non-blocking, so a push into a full pipe fails at once instead of hanging the test.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    ADD_FAILURE() << "FakeKeyboard: no pipe";
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

FakeKeyboard::~FakeKeyboard() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void FakeKeyboard::push_keys(std::string_view text) {
  // The cast keeps high bytes positive: 0xE1 is pushed as 225, not as -31 where char is signed.
  for (char c : text) push_key(static_cast<unsigned char>(c));
}

void FakeKeyboard::push_key(int key_word) {
  if (ended_) ADD_FAILURE() << "FakeKeyboard::push_key after end_input";
  keys_.push_back(key_word);
  const char byte = 1;
  if (write_fd_ < 0 || ::write(write_fd_, &byte, 1) != 1) {
    ADD_FAILURE() << "FakeKeyboard: the key pipe is full";
  }
}

void FakeKeyboard::end_input() {
  ended_ = true;
  if (write_fd_ >= 0) ::close(write_fd_);
  // Marks the descriptor as gone, so the destructor does not close a number that may since have
  // been reused.
  write_fd_ = -1;
}

int FakeKeyboard::read_key() {
  ++reads;
  if (suspended) ADD_FAILURE() << "FakeKeyboard::read_key while the keyboard is suspended";
  // Ending the input does not drop queued keys; 0 means no key is waiting yet.
  if (keys_.empty()) return ended_ ? doorkit::kKeyEndOfInput : 0;
  char byte;
  // Takes exactly one byte per key, so the descriptor stops polling readable once the last key is
  // taken, unless input has ended.
  if (::read(read_fd_, &byte, 1) != 1) ADD_FAILURE() << "FakeKeyboard: key pipe out of step";
  const int key = keys_.front();
  keys_.pop_front();
  return key;
}

void FakeKeyboard::suspend() {
  if (suspended) ADD_FAILURE() << "FakeKeyboard::suspend while already suspended";
  ++suspends;
  suspended = true;
}

void FakeKeyboard::resume() {
  if (!suspended) ADD_FAILURE() << "FakeKeyboard::resume without suspend";
  ++resumes;
  suspended = false;
}

}  // namespace testing_support
