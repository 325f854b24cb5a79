/*
 * Runs the serial driver against a scripted port and a clock moved by hand, so that long stalls
 * take no real time. The fixture's waiter is the hinge: when the driver waits, it records the
 * milliseconds, advances the clock, calls the test's during_wait hook and then services the line
 * as the driver's own status asks. Tests prepare the port and the setup, open the line, pass bytes
 * either way, and compare what reached the port, the driver's status and the flags in the shared
 * SessionState. Whatever the driver looks at while opening must be set before Open().
 */
#include "doorkit/serial_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_port.h"

namespace doorkit {
namespace {

using testing_support::FakePort;
using testing_support::ManualClock;

constexpr char kCtrlK = 0x0B;
constexpr char kCtrlS = 0x13;

class SerialDriverTest : public ::testing::Test {
 protected:
  SerialDriverTest() {
    // The waiter stands in for the event pump: it counts the waits, lets the
    // test act, and services the line as the pump would.
    driver.set_waiter([this](int ms) {
      // Recorded before the hook runs, so the first wait is number 1 and waits.size() afterwards
      // is the number of the last wait.
      waits.push_back(ms);
      clock.now += ms;
      // The hook comes before the service call, so what it feeds or changes takes effect in the
      // same round: a Ctrl-K fed at wait 3 ends a string after exactly 3 waits.
      if (during_wait) during_wait(static_cast<int>(waits.size()));
      driver.service(driver.status().wants_read, driver.status().wants_write);
    });
  }

  // The driver takes ownership of the port and the fixture keeps a bare pointer to look inside it.
  // Tests still read that pointer after close_port(), so they rely on the driver keeping the
  // object after closing it. A second Open() in one test brings a new port with fresh counters and
  // histories.
  void Open(int com_port = 1) {
    auto owned = std::make_unique<FakePort>();
    port = owned.get();
    // Runs while the fixture still owns the port, for conditions that must already hold when the
    // driver first looks at the line, such as a missing carrier.
    if (before_open) before_open(*port);
    driver.open_port(std::move(owned), com_port, setup);
  }

  // The caller sends bytes; the pump reads while the driver asks for more.
  void CallerSends(std::string_view bytes) {
    port->feed(bytes);
    // Stops when the driver no longer asks for bytes, which leaves the rest unread in the port as
    // a kernel buffer would. The guard ends the loop after 1000 rounds if the driver goes on
    // asking without taking anything.
    for (int guard = 0; guard < 1000 && port->unread() > 0 && driver.status().wants_read; ++guard) {
      driver.service(true, false);
    }
  }

  // Empties the receive side as a door would. Taking bytes has effects of its own: it counts as
  // activity and can lift the throttle.
  std::string DoorReads() {
    std::string text;
    while (driver.rx_count() > 0) text.push_back(static_cast<char>(driver.get_byte()));
    return text;
  }

  // The state and the clock are declared ahead of the driver because it is built from them:
  // members are constructed in this order and destroyed in reverse, so both outlive it.
  SessionState state;
  ManualClock clock;
  SerialDriver driver{state, clock};
  LineSetup setup;
  // Not owned; null until Open().
  FakePort* port = nullptr;
  std::function<void(FakePort&)> before_open;
  std::function<void(int wait_number)> during_wait;
  std::vector<int> waits;
};

// ------------------------------------------------------------------ opening

TEST_F(SerialDriverTest, OpensAStandardComPortWithCarrier) {
  Open(2);
  EXPECT_TRUE(driver.status().port_active);
  EXPECT_TRUE(driver.status().carrier_watch);
  EXPECT_EQ(driver.status().port_base, 0x2F8);
  EXPECT_EQ(driver.status().irq, 3);
  EXPECT_TRUE(port->dtr());
  EXPECT_FALSE(state.leave_flag);
}

// A port number without a known address leaves the line unused but is no reason to end the
// session, so neither flag may be set.
TEST_F(SerialDriverTest, ComPortFiveWithoutOverrideSendsAndReceivesNothingButTheSessionRuns) {
  Open(5);
  EXPECT_FALSE(driver.status().port_active);
  driver.transmit_string("hello");
  driver.transmit_char('x');
  port->feed("typed");
  // Both directions are reported ready on purpose: even then the five typed bytes must stay in the
  // port.
  driver.service(true, true);
  EXPECT_EQ(port->written(), "");
  EXPECT_EQ(port->unread(), 5u);
  EXPECT_EQ(driver.rx_count(), 0);
  EXPECT_FALSE(driver.status().wants_read);
  // With -1 here the pump has no descriptor to watch for this line.
  EXPECT_EQ(driver.status().poll_fd, -1);
  EXPECT_FALSE(state.leave_flag);
  EXPECT_FALSE(state.remote_off);
  EXPECT_TRUE(port->dtr_history().empty()) << "the line was not touched";
}

TEST(SerialDriverOpen, AnOverrideOrAHandedOverLineIgnoresTheComNumber) {
  struct Case {
    const char* name;
    LineSetup setup;
  };
  const Case cases[] = {
      {"PORT option", {.overridden = true, .base = 0x2E8, .irq = 5}},
      {"handed over", {.handed_over = true}},
  };
  for (const Case& c : cases) {
    SessionState state;
    SerialDriver driver(state);
    // Number 0 names no standard port, so the line can become active only through what the setup
    // says.
    driver.open_port(std::make_unique<FakePort>(), 0, c.setup);
    EXPECT_TRUE(driver.status().port_active) << c.name;
  }
}

TEST_F(SerialDriverTest, NoCarrierAtOpenEndsTheSessionAndDropsDtr) {
  before_open = [](FakePort& p) { p.set_dcd(false); };
  Open(1);
  EXPECT_FALSE(driver.status().port_active);
  EXPECT_TRUE(state.leave_flag);
  EXPECT_TRUE(state.remote_off);
  // DTR was raised for the opening and dropped again once no carrier was found; the history shows
  // both steps where the final level would show one.
  EXPECT_EQ(port->dtr_history(), (std::vector<bool>{true, false}));
}

TEST_F(SerialDriverTest, LocalSessionHasNoActiveLine) {
  // Set before Open(), since the outcome of opening depends on it.
  state.local_mode = true;
  Open(1);
  EXPECT_FALSE(driver.status().port_active);
  driver.transmit_string("x");
  EXPECT_EQ(port->written(), "");
}

// ------------------------------------------------------------------ receiving

TEST_F(SerialDriverTest, DeliversReceivedBytesInOrderAndClearsIdleCounters) {
  Open();
  CallerSends("hello\r");
  // Sampled between arrival and reading, so the two sources of activity are checked apart: 6 bytes
  // received, then 6 more receipts as the door takes them.
  const uint64_t received = driver.status().receipts;
  EXPECT_EQ(DoorReads(), "hello\r");
  EXPECT_GE(received, 6u) << "each byte received is activity for the idle counters";
  EXPECT_GE(driver.status().receipts, received + 6) << "and each byte taken";
}

// The two marks differ so that RTS does not flip at every byte around a single limit. Of 200
// bytes, 96 are queued and 200 - 96 = 104 wait in the port.
TEST_F(SerialDriverTest, ThrottlesAtNinetySixAndReleasesAtSixtyFour) {
  Open();
  CallerSends(std::string(200, 'a'));
  EXPECT_EQ(driver.rx_count(), 96);
  EXPECT_TRUE(driver.status().rx_throttled);
  EXPECT_FALSE(port->rts());
  EXPECT_FALSE(driver.status().wants_read) << "the kernel holds the rest";
  EXPECT_EQ(port->unread(), 104u) << "nothing beyond the mark was read and lost";

  // 96 - 31 = 65 is still one above the lower mark, so the throttle must hold; the next byte taken
  // brings 64 and lifts it.
  for (int i = 0; i < 31; ++i) driver.get_byte();
  EXPECT_EQ(driver.rx_count(), 65);
  EXPECT_TRUE(driver.status().rx_throttled);
  EXPECT_FALSE(port->rts());

  driver.get_byte();
  EXPECT_EQ(driver.rx_count(), 64);
  EXPECT_FALSE(driver.status().rx_throttled);
  EXPECT_TRUE(port->rts());
  EXPECT_TRUE(driver.status().wants_read);
}

TEST_F(SerialDriverTest, RtsChangesOnlyWhenTheThrottleDoes) {
  Open();
  // Counted after Open(), so that any RTS change made while opening is left out. The 96 bytes then
  // reach the mark exactly, which must add one change and not one a byte.
  size_t before = port->rts_history().size();
  CallerSends(std::string(96, 'a'));
  EXPECT_EQ(port->rts_history().size(), before + 1);
  EXPECT_FALSE(port->rts_history().back());
}

TEST_F(SerialDriverTest, BytesReadWhileThrottledAreDiscardedAndTheOldestKept) {
  Open();
  std::string first(96, 'a');
  CallerSends(first);
  // Fed and serviced by hand because CallerSends() would stop at once: a throttled driver does not
  // ask to read.
  port->feed("zzzz");
  driver.service(true, false);  // readable reported anyway (a hang-up does)
  EXPECT_EQ(driver.rx_count(), 96);
  EXPECT_EQ(port->unread(), 0u);
  // The ring has 128 slots and could have taken the four bytes, so dropping them is the driver's
  // rule and not a full ring.
  EXPECT_EQ(DoorReads(), first);
}

TEST_F(SerialDriverTest, QueueNeverHoldsMoreThanTheThrottleMark) {
  Open();
  // A round brings 50 bytes and takes 20, so the queue grows by 30: it holds 30, then 60, and in
  // the third round 60 + 50 would pass 96. The second service call reads even if the first has
  // just throttled the line.
  for (int round = 0; round < 10; ++round) {
    port->feed(std::string(50, 'b'));
    driver.service(true, false);
    driver.service(true, false);
    EXPECT_LE(driver.rx_count(), 96);
    for (int i = 0; i < 20; ++i) driver.get_byte();
  }
}

TEST_F(SerialDriverTest, PurgeInputEmptiesTheQueueAndLiftsTheThrottle) {
  Open();
  // 120 is 24 past the mark, so bytes are waiting in the queue and in the port; the purge has to
  // reach both.
  CallerSends(std::string(120, 'a'));
  ASSERT_TRUE(driver.status().rx_throttled);
  driver.purge_input();
  EXPECT_EQ(driver.rx_count(), 0);
  EXPECT_FALSE(driver.status().rx_throttled);
  EXPECT_TRUE(port->rts());
  EXPECT_TRUE(driver.status().wants_read);
  EXPECT_EQ(port->discard_input_calls(), 1);
}

// One press of Enter is one CR whatever the terminal sends after it, and the
// rest of it goes with the CR also when a receive rule takes the CR (it released
// a Ctrl-S); in FOSSIL mode too.
TEST_F(SerialDriverTest, ANulOrLfAfterCrIsDroppedBeforeTheReceiveRules) {
  // In "\r\r\n\n" the first LF follows a CR and goes, while the second follows an LF and stays.
  // "\0H" keeps its NUL because no CR came before it. Strings with a NUL inside are given their
  // length, or they would end at it.
  struct Case {
    const char* name;
    std::string sent;
    std::string door_reads;
    bool fossil;
  } cases[] = {
      {"CR LF", "a\r\nb", "a\rb", false},
      {"CR NUL", std::string("a\r\0b", 4), "a\rb", false},
      {"a lone CR stays", "\r\r\n\n", "\r\r\n", false},
      {"NUL and scan code", std::string("\0H", 2), std::string("\0H", 2), false},
      {"releasing Ctrl-S with CR LF", std::string(1, kCtrlS) + "\r\nx", "x", false},
      {"releasing Ctrl-S with CR NUL", std::string(1, kCtrlS) + std::string("\r\0x", 3), "x",
       false},
      {"FOSSIL", std::string("a\r\0b\r\nc", 7), "a\rb\rc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup.fossil = c.fossil;
    Open();
    std::string read;
    if (c.fossil) {
      // Fed whole and without a service call: in this mode rx_count() itself fetches from the
      // line.
      port->feed(c.sent);
      while (driver.rx_count() > 0) read.push_back(static_cast<char>(driver.get_byte()));
    } else {
      // A byte at a time: the pair split across reads is still one Enter.
      for (char b : c.sent) CallerSends(std::string(1, b));
      read = DoorReads();
    }
    EXPECT_EQ(read, c.door_reads);
  }
}

// ---------------------------------------------------------- Ctrl-S and Ctrl-K

TEST_F(SerialDriverTest, CtrlSHoldsOutputAndTheReleasingKeyIsNotDelivered) {
  Open();
  CallerSends(std::string(1, kCtrlS));
  EXPECT_TRUE(driver.status().output_paused);
  driver.transmit_string("menu");
  EXPECT_EQ(port->written(), "");
  EXPECT_EQ(driver.status().tx_count, 4);
  // Asking for POLLOUT while paused would wake the pump again and again with nothing it may send.
  EXPECT_FALSE(driver.status().wants_write);

  CallerSends("x");
  EXPECT_FALSE(driver.status().output_paused);
  EXPECT_EQ(driver.rx_count(), 0) << "the releasing key is swallowed";
  // CallerSends() reports the line as readable, not writable, so these bytes were sent by the
  // release itself and did not wait for a write event.
  EXPECT_EQ(port->written(), "menu") << "output restarts at once";

  CallerSends("y");
  EXPECT_EQ(DoorReads(), "y");
}

TEST_F(SerialDriverTest, AnyKeyReleasesCtrlSEvenAnotherControlKey) {
  // The list takes in a value above 0x7F, which is negative where char is signed, so the key's
  // sign must not matter either.
  for (char release : {'\r', '\x03', '\x7f', '\xff'}) {
    Open();
    CallerSends(std::string(1, kCtrlS));
    ASSERT_TRUE(driver.status().output_paused);
    CallerSends(std::string(1, release));
    EXPECT_FALSE(driver.status().output_paused) << int(release);
    EXPECT_EQ(driver.rx_count(), 0) << int(release);
    driver.purge_input();
  }
}

TEST_F(SerialDriverTest, CtrlKWhileEnabledEmptiesTheQueueAtOnce) {
  Open();
  // A port that takes nothing keeps all 13 characters in the queue, so there is something for
  // Ctrl-K to throw away.
  port->take_per_write(0);
  driver.set_ctrl_k(true);
  driver.transmit_string("a long screen");
  ASSERT_EQ(driver.status().tx_count, 13);
  CallerSends(std::string(1, kCtrlK));
  EXPECT_EQ(driver.status().tx_count, 0);
  EXPECT_FALSE(driver.status().tx_busy);
  EXPECT_TRUE(driver.status().ctrl_k_abort);
  EXPECT_EQ(driver.rx_count(), 0) << "Ctrl-K is not delivered";
  // The port's own output is discarded too; otherwise text already handed over would go on
  // appearing after the key.
  EXPECT_EQ(port->discard_output_calls(), 1);
}

TEST_F(SerialDriverTest, CtrlKWhileEnabledEndsTheStringBeingSent) {
  Open();
  port->take_per_write(0);
  driver.set_ctrl_k(true);
  during_wait = [this](int n) {
    if (n == 3) port->feed(std::string(1, kCtrlK));
  };
  // 5000 bytes cannot fit in a queue of 2047, so the call has to wait for room. Ctrl-K must empty
  // the queue and also stop the remaining characters from being queued behind it.
  driver.transmit_string(std::string(5000, 'x'));
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_EQ(driver.status().tx_count, 0);
  EXPECT_EQ(port->written(), "");
  EXPECT_TRUE(driver.status().ctrl_k_abort);
  EXPECT_FALSE(state.leave_flag);

  // The abort outlasts the string it ended, so the texts that follow on the same screen are
  // dropped too.
  driver.transmit_string("more");
  EXPECT_EQ(driver.status().tx_count, 0) << "until the door clears the abort";
  driver.clear_ctrl_k_abort();
  driver.transmit_string("more");
  EXPECT_EQ(driver.status().tx_count, 4);
}

TEST_F(SerialDriverTest, CtrlKWhileDisabledOnlySetsTheFlag) {
  Open();
  port->take_per_write(0);
  // Wait 1 brings the key while the string is stalled; wait 2 lets the line take everything, so
  // the string can finish and show that no byte was lost.
  during_wait = [this](int n) {
    if (n == 1) port->feed(std::string(1, kCtrlK));
    if (n == 2) port->take_everything();
  };
  driver.transmit_string(std::string(3000, 'x'));
  // Sends whatever is still queued when the string returns.
  driver.service(false, true);
  EXPECT_EQ(port->written().size(), 3000u) << "nothing was thrown away";
  EXPECT_FALSE(driver.status().ctrl_k_abort) << "cleared at the end of a string when disabled";
}

TEST_F(SerialDriverTest, CtrlKOffClearsAPendingAbort) {
  Open();
  driver.set_ctrl_k(true);
  CallerSends(std::string(1, kCtrlK));
  ASSERT_TRUE(driver.status().ctrl_k_abort);
  driver.set_ctrl_k(false);
  EXPECT_FALSE(driver.status().ctrl_k_abort);
}

TEST_F(SerialDriverTest, AnyOtherKeyClearsCtrlKAbort) {
  Open();
  // Ctrl-K was not enabled here, yet the flag is set: enabling decides whether output is thrown
  // away, not whether the key is noticed.
  CallerSends(std::string(1, kCtrlK));
  ASSERT_TRUE(driver.status().ctrl_k_abort);
  CallerSends("a");
  EXPECT_FALSE(driver.status().ctrl_k_abort);
  // Unlike the key that releases Ctrl-S, the key that clears the abort is delivered to the door.
  EXPECT_EQ(DoorReads(), "a");
}

// ------------------------------------------------------------------ transmitting

TEST_F(SerialDriverTest, TransmitStringSendsWithoutThePump) {
  Open();
  driver.transmit_string("Welcome\r\n");
  EXPECT_EQ(port->written(), "Welcome\r\n");
  EXPECT_EQ(driver.status().tx_count, 0);
  // No service call and no wait took place, so the string was written from within
  // transmit_string() itself.
  EXPECT_TRUE(waits.empty());
}

// Gathering: a prompt's texts stay queued until the pump services the line,
// then leave in one write, in order; a long text after them keeps its place
// (queued behind, never straight to the line first); a hang-up sends what was
// gathered before DTR drops.
TEST_F(SerialDriverTest, GatheredTextsLeaveInOneWriteWhenTheLineIsServiced) {
  Open();
  driver.gather_output(true);
  // Opening may write as well, so writes are counted from here.
  const int before = port->writes();
  driver.transmit_string("Select an option: \r\n");
  driver.transmit_string("   E - Exit\r\n");
  driver.transmit_string("Your choice? ");
  EXPECT_EQ(port->writes(), before);
  EXPECT_EQ(port->written(), "");
  EXPECT_TRUE(driver.status().wants_write);
  driver.service(false, true);
  EXPECT_EQ(port->writes(), before + 1);
  EXPECT_EQ(port->written(), "Select an option: \r\n   E - Exit\r\nYour choice? ");

  driver.transmit_string("short ");
  const std::string long_text(3000, 'L');
  driver.transmit_string(long_text);  // fills the queue: the stall's pump sends
  while (driver.status().tx_count > 0) driver.service(false, true);
  EXPECT_EQ(port->written(), "Select an option: \r\n   E - Exit\r\nYour choice? short " + long_text);

  driver.transmit_string("Goodbye\r\n");
  // Gathering is still on, so the goodbye is only queued at this point. It has to be sent while
  // the line is up, as DTR low ends the call.
  driver.drop_dtr();
  EXPECT_FALSE(port->dtr());
  EXPECT_EQ(port->written().substr(port->written().size() - 9), "Goodbye\r\n");
}

TEST_F(SerialDriverTest, NothingIsSentWhileRemoteIsOff) {
  Open();
  // The flag is set after opening, through the SessionState the driver shares, and must count for
  // the very next send.
  state.remote_off = true;
  driver.transmit_string("x");
  driver.transmit_char('y');
  EXPECT_EQ(port->written(), "");
}

TEST_F(SerialDriverTest, WrapsTheQueueAndKeepsEveryByteInOrder) {
  Open();
  // 7 divides neither 26 nor 2048, so writes end at shifting places in the alphabet and in the
  // ring. 6000 bytes are nearly three times the ring's size, which makes it wrap.
  port->take_per_write(7);
  std::string text;
  for (int i = 0; i < 6000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  driver.transmit_string(text);
  while (driver.status().tx_count > 0) driver.service(false, true);
  // A plain comparison, so that a failure does not print 6000 characters twice.
  EXPECT_TRUE(port->written() == text) << "bytes lost or out of order";
  EXPECT_FALSE(state.leave_flag);
}

TEST_F(SerialDriverTest, TransmitCharNeverWaitsOnAFullQueue) {
  Open();
  port->take_per_write(0);
  for (int i = 0; i < 3000; ++i) driver.transmit_char('x');
  // The first 2047 characters stay and the other 953 are dropped, since waiting here could hold up
  // the door.
  EXPECT_EQ(driver.status().tx_count, 2047);
  EXPECT_TRUE(waits.empty());
}

// The goodbye: as transmit_char for each character (never a wait; what does not
// fit is dropped), but in one write when the line takes it.
TEST_F(SerialDriverTest, TransmitCharsNeverWaitsAndSendsInOneWrite) {
  struct Case {
    const char* name;
    size_t line_takes;  // bytes a write
    size_t chars;
    // Upper limit for the writes made inside transmit_chars(). Trying a write for each character
    // would take 41 in the first case and 3000 in the others; 3000 / 7 is 428.
    int most_writes;
    int fewest_queued, most_queued;  // left in the queue afterwards
  } cases[] = {{"a line that takes everything", SIZE_MAX, 41, 1, 0, 0},
               {"a line that takes nothing", 0, 3000, 3, 2047, 2047},
               {"a slow line", 7, 3000, 3000 / 7, 2000, 2047}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    port->take_per_write(c.line_takes);
    std::string text;
    for (size_t i = 0; i < c.chars; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const int writes_before = port->writes();
    driver.transmit_chars(text);
    EXPECT_TRUE(waits.empty());
    EXPECT_LE(port->writes() - writes_before, c.most_writes);
    EXPECT_GE(driver.status().tx_count, c.fewest_queued);
    EXPECT_LE(driver.status().tx_count, c.most_queued);
    while (driver.status().tx_count > 0 && c.line_takes > 0) driver.service(false, true);
    // What was sent must be a prefix of the text: losing a character from the middle while later
    // ones got in would fail here.
    EXPECT_EQ(text.compare(0, port->written().size(), port->written()), 0) << "not in order";
    // Empties the queue before the next case opens another port; the line that takes nothing
    // leaves 2047 characters behind.
    driver.purge_output();
  }
}

TEST_F(SerialDriverTest, CtsLowHoldsTheTransmitterUntilItRises) {
  Open();
  port->set_cts(false);
  driver.transmit_string("held");
  EXPECT_EQ(port->written(), "");
  EXPECT_TRUE(driver.status().output_held_by_cts);
  EXPECT_FALSE(driver.status().wants_write) << "no POLLOUT spin while CTS is low";

  port->set_cts(true);
  // Neither direction is reported ready. With wants_write off no write event would come, so the
  // service call has to look at CTS itself and restart the output.
  driver.service(false, false);
  EXPECT_EQ(port->written(), "held");
  EXPECT_FALSE(driver.status().output_held_by_cts);
}

TEST_F(SerialDriverTest, ASlowReaderIsNeverCutOff) {
  Open();
  port->take_per_write(1);
  // 4000 bytes are more than the queue holds, so the call waits for room that opens one byte at a
  // time. That is slow but moving, and must not end the session.
  driver.transmit_string(std::string(4000, 'x'));
  while (driver.status().tx_count > 0) driver.service(false, true);
  EXPECT_EQ(port->written().size(), 4000u);
  EXPECT_FALSE(state.leave_flag);
}

TEST_F(SerialDriverTest, ACallerWhoseCarrierGoesEndsTheStallAfterBoundedRounds) {
  Open();
  port->take_per_write(0);
  during_wait = [this](int n) {
    if (n == 10) port->set_dcd(false);
  };
  driver.transmit_string(std::string(3000, 'x'));
  EXPECT_TRUE(state.leave_flag);
  EXPECT_TRUE(state.remote_off);
  EXPECT_TRUE(driver.status().output_held_by_cts);
  // Losing carrier at wait 10 does not cut the stall short: 2047 rounds of 200 ms, about 409 s on
  // the manual clock, pass before the session ends. A hang-up ends it at once.
  EXPECT_EQ(waits.size(), 2047u) << "rounds: the queue count when the stall began";
  for (int ms : waits) EXPECT_EQ(ms, 200);
}

// Carrier stays up throughout, so the limit on the rounds is the only thing that can end this
// stall.
TEST_F(SerialDriverTest, ACallerWhoNeverReadsCannotHoldTheDoorForEver) {
  Open();
  port->take_per_write(0);
  driver.transmit_string(std::string(3000, 'x'));
  EXPECT_TRUE(state.leave_flag);
  EXPECT_TRUE(state.remote_off);
  EXPECT_LE(waits.size(), 2047u);
}

TEST_F(SerialDriverTest, AHangUpDuringTheStallEndsItAtOnce) {
  Open();
  port->take_per_write(0);
  during_wait = [this](int n) {
    // A hang-up reported by the port differs from a dropped DCD: the driver sees it in the same
    // round, so 2 waits are enough.
    if (n == 2) port->hang_up();
  };
  driver.transmit_string(std::string(3000, 'x'));
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_TRUE(state.leave_flag);
  EXPECT_TRUE(state.remote_off);
  EXPECT_FALSE(driver.status().output_held_by_cts) << "a lost carrier, not a held line";
  EXPECT_FALSE(driver.carrier_present());
}

TEST_F(SerialDriverTest, TheStallEndsWhenTheSessionIsEnding) {
  Open();
  port->take_per_write(0);
  during_wait = [this](int n) {
    if (n == 4) state.leave_flag = true;
  };
  driver.transmit_string(std::string(3000, 'x'));
  EXPECT_EQ(waits.size(), 4u);
  // The session was ended from elsewhere and the caller is still there, so the remote side must
  // not be marked as gone.
  EXPECT_FALSE(state.remote_off);
}

TEST_F(SerialDriverTest, APausedCallerWaitsOnUntilCarrierGoes) {
  Open();
  CallerSends(std::string(1, kCtrlS));
  during_wait = [this](int n) {
    // 5000 lies well past the 2047 rounds that end an ordinary stall, which shows that a Ctrl-S
    // pause is not counted against that limit.
    if (n == 5000) port->set_dcd(false);
  };
  driver.transmit_string(std::string(3000, 'x'));
  EXPECT_GE(waits.size(), 5000u) << "Ctrl-S is the caller's choice; the idle limit ends it";
  EXPECT_TRUE(state.leave_flag);
  EXPECT_TRUE(state.remote_off);
}

TEST_F(SerialDriverTest, AWriteErrorIsAHangUp) {
  Open();
  port->hang_up();
  EXPECT_FALSE(driver.carrier_present());
  // A dead descriptor would be reported ready for ever, so the driver takes it away from the pump.
  EXPECT_EQ(driver.status().poll_fd, -1);
  EXPECT_FALSE(driver.status().wants_read);
}

// ------------------------------------------------------------------ modem lines

TEST_F(SerialDriverTest, ModemStatusReportsCtsAndMissingCarrier) {
  struct Case {
    bool cts, dcd, carrier_watch;
    // 0 is ready, 1 is CTS low with carrier up, 3 is carrier missing. With the watch off, a
    // missing carrier counts only if CTS is low as well: CTS up without DCD gives 0, both low give
    // 3.
    int expected;
  };
  const Case cases[] = {
      {true, true, true, 0},   {false, true, true, 1},  {true, false, true, 3},
      {false, false, false, 3}, {true, false, false, 0}, {false, true, false, 1},
  };
  Open();
  for (const Case& c : cases) {
    port->set_cts(c.cts);
    port->set_dcd(c.dcd);
    driver.set_carrier_watch(c.carrier_watch);
    EXPECT_EQ(driver.modem_status(), c.expected)
        << "cts " << c.cts << " dcd " << c.dcd << " watch " << c.carrier_watch;
    EXPECT_EQ(driver.status().output_held_by_cts, !c.cts);
  }
}

TEST_F(SerialDriverTest, DropAndRaiseDtrReachTheLine) {
  Open();
  driver.drop_dtr();
  EXPECT_FALSE(port->dtr());
  driver.raise_dtr();
  EXPECT_TRUE(port->dtr());
}

TEST_F(SerialDriverTest, OffHookSequenceOnAModem) {
  // Has to be set before opening, as the off-hook sequence depends on what kind of line this is.
  before_open = [](FakePort& p) { p.set_has_modem_lines(true); };
  Open();
  driver.modem_off_hook();
  // Raised by the opening, dropped to hang up, then raised again so that the modem will listen to
  // the command.
  EXPECT_EQ(port->dtr_history(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(port->written(), "ATH1\r");
  EXPECT_EQ(clock.now, 3000) << "2 s with DTR low, 1 s before the command";
  EXPECT_FALSE(driver.status().carrier_watch);
}

TEST_F(SerialDriverTest, OffHookOnALineWithoutAModemOnlyHangsUp) {
  Open();
  driver.modem_off_hook();
  // DTR stays low here: there is no modem to command, so nothing is sent and no time is spent.
  EXPECT_EQ(port->dtr_history(), (std::vector<bool>{true, false}));
  EXPECT_EQ(port->written(), "");
  EXPECT_TRUE(waits.empty());
}

TEST_F(SerialDriverTest, DelayLastsThoughThePumpReturnsEarly) {
  Open();
  // A pump that comes back after 10 ms each time, as it does when keys arrive.
  driver.set_waiter([this](int ms) {
    waits.push_back(ms);
    clock.now += 10;
  });
  // The driver has to work out the remaining time from the clock after each early return: it asks
  // for 95, 85, 75 and so on down to 5, and the tenth wait takes the clock to 100.
  driver.delay_ms(95);
  EXPECT_EQ(clock.now, 100);
  EXPECT_EQ(waits.front(), 95);
  EXPECT_EQ(waits.back(), 5);
}

TEST_F(SerialDriverTest, DelayEndsWhenTheSessionIsEnding) {
  Open();
  // Set during the first wait, so the rest of the 2000 ms must be given up.
  during_wait = [this](int) { state.leave_flag = true; };
  driver.delay_ms(2000);
  EXPECT_EQ(waits.size(), 1u);
}

// ------------------------------------------------------------------ closing

TEST_F(SerialDriverTest, CloseDrainsWhatIsQueuedThenClosesTheLine) {
  Open();
  // Blocked first so that the text stays queued, then opened to 2 bytes a write: closing has to
  // drain the 7 bytes in several steps.
  port->take_per_write(0);
  driver.transmit_string("Goodbye");
  port->take_per_write(2);
  driver.close_port();
  EXPECT_EQ(port->written(), "Goodbye");
  EXPECT_EQ(port->close_calls(), 1);
  EXPECT_FALSE(driver.status().port_active);
}

TEST_F(SerialDriverTest, CloseWaitsForTheKernelToSendItsShare) {
  Open();
  // The driver's own queue is empty; what remains is output the port has accepted but not yet
  // sent, and closing too early could lose it.
  port->set_output_pending(100);
  during_wait = [this](int n) {
    if (n == 3) port->set_output_pending(0);
  };
  driver.close_port();
  EXPECT_EQ(waits.size(), 3u);
  for (int ms : waits) EXPECT_EQ(ms, 55);
  EXPECT_FALSE(driver.status().output_held_by_cts);
}

TEST_F(SerialDriverTest, CloseGivesUpOnAHeldLineAfterFiveRounds) {
  Open();
  port->take_per_write(0);
  driver.transmit_string("abc");
  // Lowered after the text is queued: 3 bytes make 3 waits a round, and 5 rounds make the 15
  // expected below. The line is then closed although the bytes are still there.
  port->set_cts(false);
  driver.close_port();
  EXPECT_EQ(waits.size(), 5u * 3u) << "five rounds of drain_rounds (the queue count) waits";
  EXPECT_TRUE(driver.status().output_held_by_cts);
  EXPECT_EQ(port->close_calls(), 1);
}

TEST_F(SerialDriverTest, CloseDoesNotWaitForALostCaller) {
  Open();
  port->take_per_write(0);
  driver.transmit_string("abc");
  // With the remote side gone nobody can receive the 3 queued bytes, so closing skips the drain.
  state.remote_off = true;
  driver.close_port();
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(port->close_calls(), 1);
}

TEST_F(SerialDriverTest, PurgeOutputEmptiesTheQueueAndTheKernelsShare) {
  Open();
  port->take_per_write(0);
  driver.transmit_string("held by a modem");
  driver.purge_output();
  EXPECT_EQ(driver.status().tx_count, 0);
  EXPECT_EQ(port->discard_output_calls(), 1);
}

// ------------------------------------------------------------------ FOSSIL

TEST_F(SerialDriverTest, FossilModeWritesStraightToTheLine) {
  setup.fossil = true;
  // Port number 0 is valid in FOSSIL mode, though it has no standard address.
  Open(0);
  EXPECT_TRUE(driver.status().port_active);
  driver.transmit_string("direct");
  EXPECT_EQ(port->written(), "direct");
  EXPECT_EQ(driver.status().tx_count, 0);
  EXPECT_FALSE(driver.status().wants_write);
}

TEST_F(SerialDriverTest, FossilModeReadsOneByteAtATime) {
  setup.fossil = true;
  Open(0);
  port->feed("ab");
  // Asking for the count fetches one byte and holds it, so a second question must find the held
  // byte and not read over it.
  EXPECT_EQ(driver.rx_count(), 1);
  EXPECT_EQ(driver.rx_count(), 1) << "asking twice does not lose the byte";
  EXPECT_EQ(driver.get_byte(), 'a');
  EXPECT_EQ(driver.get_byte(), 'b');
  EXPECT_EQ(driver.rx_count(), 0);
  // An empty line gives 0, which a received NUL would give too; ask rx_count() first to tell them
  // apart.
  EXPECT_EQ(driver.get_byte(), 0);
}

TEST_F(SerialDriverTest, FossilModeTransmitWaitIsBounded) {
  setup.fossil = true;
  Open(0);
  port->take_per_write(0);
  driver.transmit_string("stuck");
  // 200 is the limit for the whole text, not for each of its five characters.
  EXPECT_EQ(waits.size(), 200u);
  EXPECT_TRUE(state.leave_flag);
  EXPECT_TRUE(state.remote_off);
}

TEST_F(SerialDriverTest, FossilModeCtrlKAbortsTheString) {
  setup.fossil = true;
  Open(0);
  driver.set_ctrl_k(true);
  port->take_per_write(0);
  during_wait = [this](int n) {
    if (n == 2) port->feed(std::string(1, kCtrlK));
  };
  driver.transmit_string("abcdef");
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_TRUE(driver.status().ctrl_k_abort);
  // The key was used up by the abort and must not turn up as input.
  EXPECT_EQ(driver.rx_count(), 0);
}

}  // namespace
}  // namespace doorkit
