#include "doorkit/input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "doorkit/local_screen.h"
#include "testing/fake_clock.h"
#include "testing/fake_port.h"
#include "testing/fake_screen.h"

namespace doorkit {
namespace {

using testing_support::FakeKeyboard;
using testing_support::FakePort;
using testing_support::ManualClock;

// Input on a fake line and keyboard, what the loop dispatches for it recorded.
class InputTest : public ::testing::Test {
 protected:
  InputTest() {
    auto port = std::make_unique<FakePort>();
    port->set_carrier_is_an_event(true);
    port_ = port.get();
    line_.open_port(std::move(port), 1);
    loop_.set_local(nullptr, &keyboard_);
    loop_.start();
    EventLoop::Handlers handlers;
    handlers.time_check = [this] { ++looks_; };
    handlers.console_key = [this](int key) {
      sysop_keys_.push_back(key);
      return key == kKeyF8;
    };
    loop_.set_handlers(handlers);
  }
  ~InputTest() override { loop_.stop(); }

  ManualClock clock_{1000};
  DoorSession session_;
  LineFlags flags_;
  SerialDriver line_{session_, flags_};
  FakePort* port_ = nullptr;
  FakeKeyboard keyboard_;
  EventLoop loop_{clock_, session_, flags_, line_};
  Output output_{session_, flags_, line_};
  Input input_{session_, line_, loop_, output_};
  int looks_ = 0;
  std::vector<int> sysop_keys_;
};

TEST_F(InputTest, TheSysopsKeysComeFirstAndHisConsoleKeysAreTakenOut) {
  port_->feed("ab");
  keyboard_.push_key(kKeyF8);
  keyboard_.push_key(kKeyF1);
  keyboard_.push_keys("x");
  std::vector<int> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(input_.wait_key());
  // F8 is the console's: that look gives the line's next byte instead. F1 is
  // no console key and reaches the door as a key; then the rest of the keyboard,
  // then the line.
  EXPECT_EQ(keys, (std::vector<int>{'a', kKeyF1, 'x', 'b'}));
  EXPECT_EQ(sysop_keys_, (std::vector<int>{kKeyF8, kKeyF1}));
  EXPECT_TRUE(input_.extended_key_pending());
  EXPECT_EQ(input_.extended_key(), kKeyF1 >> 8);
  EXPECT_GE(looks_, 4) << "the time limit and the refresh are looked at before each key";
}

TEST_F(InputTest, ALineEndsWithEnterEchoedAndUpperCased) {
  port_->feed("ab\bc;d\r\n");
  input_.read_line();
  EXPECT_EQ(input_.command_buffer, "AC;D");
  EXPECT_EQ(port_->written(), "ab\b \bc;d");
  ASSERT_TRUE(input_.next_token());
  EXPECT_EQ(input_.token_buffer, "AC");
  ASSERT_TRUE(input_.next_token());
  EXPECT_EQ(input_.token_buffer, "D");
  EXPECT_FALSE(input_.next_token());
}

}  // namespace
}  // namespace doorkit
