#include "doorkit/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "doorkit/local_screen.h"
#include "doorkit/output.h"
#include "testing/fake_clock.h"
#include "testing/fake_port.h"
#include "testing/open_door.h"

namespace doorkit {
namespace {

using testing_support::FakePort;
using testing_support::ManualClock;

// A loop on a fake line whose hang-up would be an event, as a pipe's is.
class EventLoopTest : public ::testing::Test {
 protected:
  void Open(const MonotonicClock& clock) {
    auto port = std::make_unique<FakePort>();
    port->set_carrier_is_an_event(true);
    port_ = port.get();
    line_.open_port(std::move(port), 1);
    loop_ = std::make_unique<EventLoop>(clock, state_, line_);
  }

  SessionState state_;
  SerialDriver line_{state_};
  FakePort* port_ = nullptr;
  std::unique_ptr<EventLoop> loop_;
};

// The signal comes to another thread while this one sleeps in poll() with the
// signal blocked: only the handler's byte in the pipe can wake it.
TEST_F(EventLoopTest, ASignalWakesTheSleepingLoopThroughItsPipe) {
  Open(system_monotonic_clock());
  // A timer far off, so that the wait would end on its own only much later.
  EventLoop::Handlers handlers;
  handlers.time_limit_at = [](int64_t now) { return now + 20000; };
  loop_->set_handlers(handlers);
  loop_->start();
  std::thread sender([] {
    usleep(200 * 1000);
    kill(getpid(), SIGTERM);
  });
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  int64_t start = system_monotonic_clock().now_ms();
  loop_->wait_event();
  int64_t waited = system_monotonic_clock().now_ms() - start;
  sender.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  loop_->stop();
  EXPECT_TRUE(state_.leave_flag);
  EXPECT_LT(waited, 10000) << "woken by the timer, not the signal";
}

// Keys typed ahead come out in order; bytes from the line wake the wait.
TEST_F(EventLoopTest, WhatArrivesEndsAWaitAndTheTicksBeforeItAreCountedFirst) {
  ManualClock clock(5000);
  Open(clock);
  int bells = 0;
  EventLoop::Handlers handlers;
  handlers.beep = [&bells] { ++bells; };
  loop_->set_handlers(handlers);
  loop_->start();
  // Nothing for three idle minutes: the first bell at minute two.
  loop_->pump(3 * 60 * 1000);
  EXPECT_EQ(bells, 1);
  EXPECT_FALSE(state_.leave_flag);
  // A key ends a long wait at once; the idle time before it still counted.
  port_->feed("k");
  int64_t before = clock.now;
  loop_->wait_event();
  EXPECT_EQ(clock.now, before);
  EXPECT_EQ(line_.rx_count(), 1);
}

// A byte from the caller is activity, whether the loop read it or the door
// took it: the idle count starts again from it, and the bell comes two idle
// minutes after it.
TEST_F(EventLoopTest, WhatTheCallerSendsStartsTheIdleMinutesAgain) {
  ManualClock clock(5000);
  Open(clock);
  int bells = 0;
  EventLoop::Handlers handlers;
  handlers.beep = [&bells] { ++bells; };
  loop_->set_handlers(handlers);
  loop_->start();
  loop_->pump(100 * 1000);
  port_->feed("k");
  loop_->wait_event();
  ASSERT_EQ(line_.rx_count(), 1);
  loop_->pump(100 * 1000);
  EXPECT_EQ(bells, 0) << "the idle minutes counted from before the key";
  EXPECT_EQ(line_.get_byte(), 'k');
  loop_->pump(100 * 1000);
  EXPECT_EQ(bells, 0) << "the idle minutes counted from before the door took the key";
  loop_->pump(30 * 1000);
  EXPECT_EQ(bells, 1);
}

// A clock that lets the test act at each wait.
class ActingClock : public ManualClock {
 public:
  int wait(struct pollfd* fds, nfds_t count, int timeout_ms) const override {
    if (on_wait) on_wait();
    return ManualClock::wait(fds, count, timeout_ms);
  }
  std::function<void()> on_wait;
};

// What the OS holds for the line raises no event as it goes out: the closing
// drain looks at it every few milliseconds and ends as soon as it is gone,
// not at the end of a whole round.
TEST_F(EventLoopTest, TheClosingDrainEndsAsSoonAsTheLineHasTakenEverything) {
  struct Case {
    int emptied_at_wait;
    int64_t most_ms;
  } cases[] = {{1, 1}, {2, 5}, {6, 25}};  // a reader that keeps up costs a millisecond
  for (const Case& c : cases) {
    SCOPED_TRACE(c.emptied_at_wait);
    ActingClock clock;
    Open(clock);
    line_.set_waiter([this](int ms) { loop_->pump(ms); });
    loop_->start();
    port_->set_output_pending(100);
    int waits = 0;
    clock.on_wait = [&] {
      if (++waits == c.emptied_at_wait) port_->set_output_pending(0);
    };
    int64_t start = clock.now;
    line_.close_port();
    loop_->stop();
    EXPECT_EQ(port_->close_calls(), 1);
    EXPECT_GT(clock.now - start, 0);
    EXPECT_LE(clock.now - start, c.most_ms) << "a whole drain round was slept out";
  }
}

// The reader takes the rest just after the drain has looked and before the
// loop waits: nothing is left that could raise an event, so the loop must not
// wait at all. (Many doors closing at once on a loaded machine hit this.)
TEST_F(EventLoopTest, TheClosingDrainDoesNotWaitForOutputTakenSinceItLooked) {
  ActingClock clock;
  Open(clock);
  int pumps = 0;
  line_.set_waiter([&](int ms) {
    ++pumps;
    port_->set_output_pending(0);
    loop_->pump(ms);
  });
  loop_->start();
  port_->set_output_pending(100);
  const int64_t start = clock.now;
  line_.close_port();
  loop_->stop();
  EXPECT_EQ(port_->close_calls(), 1);
  EXPECT_EQ(pumps, 1);
  EXPECT_EQ(clock.now - start, 0) << "waited for output the line had already taken";
}

// A line whose hang-up is an event ends the session as carrier loss the moment
// the hang-up is seen, however long the loop slept on a live line before it; a
// line with modem lines still needs its ten readings, and a line the door dropped
// itself takes the usual way too. Time is the fake clock's, so no wait is luck.
TEST_F(EventLoopTest, AHangUpOnAPtyOrSocketIsCarrierLossAtOnceWhateverTheSleepBeforeIt) {
  // 81 ticks: ten readings nine ticks apart, after the first.
  const int64_t ten_readings_ms = 81 * 1000 * kTimerDivisor / kTimerHz;
  struct Case {
    const char* name;
    bool event_line;
    bool door_dropped_it;
    int idle_ms;
  } cases[] = {
      {"pty, at once", true, false, 0},
      {"pty, after a second", true, false, 1000},
      {"pty, after three seconds", true, false, 3340},
      {"pty, after the ten readings' time", true, false, 6000},
      {"modem line", false, false, 3340},
      {"dropped by the door", true, true, 3340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = SessionState{};
    ManualClock clock(1000);
    Open(clock);
    port_->set_carrier_is_an_event(c.event_line);
    port_->set_has_modem_lines(!c.event_line);
    loop_->start();
    const int64_t idle_until = clock.now_ms() + c.idle_ms;
    while (!state_.leave_flag && clock.now_ms() < idle_until)
      loop_->pump(static_cast<int>(idle_until - clock.now_ms()));
    ASSERT_FALSE(state_.leave_flag);
    if (c.door_dropped_it) line_.line_control().drop_dtr();
    port_->hang_up();
    port_->set_dcd(false);
    const int64_t hung_up_at = clock.now;
    // A modem line's wait ends at each reading of its carrier.
    while (!state_.leave_flag && clock.now - hung_up_at < 60000) loop_->wait_event();
    loop_->stop();
    EXPECT_TRUE(state_.leave_flag);
    EXPECT_TRUE(state_.remote_off);
    EXPECT_EQ(state_.exit_reason, ExitReason::kCarrierLost);
    if (c.event_line && !c.door_dropped_it) {
      EXPECT_EQ(clock.now - hung_up_at, 0) << "waited on a line that had said it was gone";
    } else {
      EXPECT_GE(clock.now - hung_up_at, ten_readings_ms);
      EXPECT_LE(clock.now - hung_up_at, ten_readings_ms + 10 * kTickMs);
    }
  }
}

// A sysop's terminal that takes nothing for now: a pipe whose reader has not
// read, as the screen sees one that is scrolled back or paused.
class StuckTerminal {
 public:
  StuckTerminal() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    reader_ = fds[0];
    writer_ = fds[1];
    fcntl(writer_, F_SETFL, fcntl(writer_, F_GETFL) | O_NONBLOCK);
    fcntl(reader_, F_SETFL, fcntl(reader_, F_GETFL) | O_NONBLOCK);
    screen = make_terminal_screen(writer_);
    Fill();
  }
  ~StuckTerminal() {
    screen.reset();
    ::close(reader_);
    ::close(writer_);
  }
  void Fill() {
    const std::string block(4096, '.');
    while (::write(writer_, block.data(), block.size()) > 0) {
    }
  }
  // What the terminal shows once it takes everything, the filling left out.
  std::string Shown() {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '.') got.push_back(buffer[i]);
      }
    }
    return got;
  }
  std::unique_ptr<LocalScreen> screen;

 private:
  int reader_ = -1;
  int writer_ = -1;
};

// The screen's flush never waits: what the terminal did not take waits in the
// loop, which sends it once the terminal takes it again and drops it once the
// terminal has taken nothing for two seconds; the session goes on either way.
TEST_F(EventLoopTest, TheLocalScreenDrainsThroughTheLoopAndAStuckTerminalLosesOnlyItsOutput) {
  ManualClock clock(1000);
  Open(clock);
  StuckTerminal terminal;
  loop_->set_local(terminal.screen.get(), nullptr);
  loop_->start();

  terminal.screen->write_plain("shown", 7);
  terminal.screen->flush();
  EXPECT_EQ(terminal.screen->pending(), 5u) << "the flush did not wait";
  loop_->pump(1500);
  EXPECT_EQ(terminal.screen->pending(), 5u) << "a second and a half is not yet a stall";
  EXPECT_EQ(terminal.Shown(), "") << "the terminal takes it again";
  loop_->pump(10);
  EXPECT_EQ(terminal.screen->pending(), 0u);
  EXPECT_EQ(terminal.Shown(), "shown");

  terminal.Fill();
  terminal.screen->write_plain("lost", 7);
  const int64_t stuck_at = clock.now;
  loop_->pump(60000);
  EXPECT_EQ(terminal.screen->pending(), 0u);
  EXPECT_EQ(clock.now - stuck_at, 2000) << "the loop woke for the stall's end";
  EXPECT_EQ(terminal.Shown(), "") << "what the stuck terminal did not take is dropped";
  EXPECT_FALSE(state_.leave_flag);

  // The door's own wait for the terminal (a backlog, the session's end) also
  // ends at the stall, and runs while the session is ending.
  terminal.Fill();
  terminal.screen->write_plain("goodbye", 7);
  state_.leave_flag = true;
  const int64_t draining_at = clock.now;
  loop_->drain_screen();
  EXPECT_EQ(clock.now - draining_at, 2000);
  EXPECT_EQ(terminal.screen->pending(), 0u);
  terminal.Shown();
  terminal.screen->write_plain("taken", 7);
  loop_->drain_screen();
  EXPECT_EQ(terminal.Shown(), "taken");
  loop_->stop();
}

// A door that writes faster than the sysop's terminal takes waits for it once a
// backlog has built up, as a blocking write would, but through the loop and for
// no longer than the stall; less than the backlog never waits.
TEST_F(EventLoopTest, TheDoorWaitsForASlowTerminalOnlyPastTheBacklog) {
  ManualClock clock(1000);
  Open(clock);
  StuckTerminal terminal;
  loop_->set_local(terminal.screen.get(), nullptr);
  Output output(state_, line_);
  output.set_screen(terminal.screen.get(), loop_.get());
  loop_->start();
  int64_t before = clock.now;
  output.put_local_plain(std::string(kScreenBacklog - 1, 'a'));
  EXPECT_EQ(clock.now, before);
  EXPECT_EQ(terminal.screen->pending(), kScreenBacklog - 1);
  output.put_local("b");
  EXPECT_EQ(clock.now - before, 2000) << "waited for the terminal, up to the stall";
  EXPECT_EQ(terminal.screen->pending(), 0u);
  loop_->stop();
}

// ---------------------------------------------------------------- in an open door

// The same part in a session door_open brought up from a drop file, driven as a
// door drives it.
using testing_support::OpenDoorTest;
class LoopInADoorTest : public OpenDoorTest {};

TEST_F(LoopInADoorTest, IdleCallerHearsBellsThenIsDisconnected) {
  Open();
  Sent();
  EXPECT_EQ(door_->input().wait_key(), 1);
  EXPECT_EQ(door_->state().exit_reason, ExitReason::kKeyboardTimeout);
  EXPECT_TRUE(door_->state().idle_timeout);
  // Bells at idle minutes 2, 3, 4 and with the disconnect at 5.
  std::string sent = Sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\a'), 4);
  EXPECT_EQ(screen_->beeps, 4);
}

// Only what does something wakes the door: the four bells (the last with the
// disconnect) and the status refresh of a sysop's terminal, about once a minute.
// A line whose carrier raises no event is read twice a second.
TEST_F(LoopInADoorTest, AnIdleDoorWakesOnlyForWhatItMustDo) {
  struct Case {
    bool carrier_event;
    bool terminal;
    int min_waits, max_waits;
  } cases[] = {{true, false, 4, 5}, {true, true, 5, 6}, {false, false, 550, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.carrier_event << c.terminal);
    Open();
    port_->set_carrier_is_an_event(c.carrier_event);
    screen_->set_terminal(c.terminal);
    ticks_.set_step(0);
    ticks_.waits = 0;
    size_t drawn = screen_->status_shown.size();
    EXPECT_EQ(door_->input().wait_key(), 1);
    // The refresh comes every 59 of the kit's seconds, with each idle minute.
    if (c.terminal) {
      EXPECT_GE(screen_->status_shown.size(), drawn + 5);
    }
    EXPECT_EQ(door_->state().exit_reason, ExitReason::kKeyboardTimeout);
    EXPECT_GE(ticks_.waits, c.min_waits);
    EXPECT_LE(ticks_.waits, c.max_waits);
    std::string sent = Sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\a'), 4);
    ticks_.set_step(60);
    sent_mark_ = 0;
  }
}

// A caller whose line takes nothing at all is ended by the keyboard time-out
// (five idle minutes), whatever the door was sending when the line stopped: a
// display file, or the goodbye at the end. Nothing the door does holds it longer,
// and an idle caller on a slow line still gets the whole goodbye.
TEST_F(LoopInADoorTest, LineThatTakesNothingEndsWithinTheKeyboardTimeOut) {
  struct Case {
    const char* name;
    size_t file_size;
    bool line_takes_nothing;
  } cases[] = {{"no file", 0, true},
               {"small file", 1000, true},
               {"file larger than every queue", 200000, true},
               {"idle caller on a slow line", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_mark_ = 0;
    Open(true, "NG", "60", "0");
    port_->take_per_write(c.line_takes_nothing ? 0 : 8);
    std::string file;
    while (file.size() < c.file_size) file += "A line of a long display file.\r\n";
    testing_support::write_file(dir_.file("big.asc"), file);
    const int64_t start = ticks_.now_ms();
    if (c.file_size > 0) door_->input().show_file(dir_.file("big.asc"));
    door_->output().put_text("Your choice? ");
    door_->input().wait_key();
    EXPECT_TRUE(door_->door_close().ok());
    const int64_t elapsed_s = (ticks_.now_ms() - start) / 1000;
    // Five idle minutes of 59 idle seconds of 19 ticks each, about 308 s.
    EXPECT_LE(elapsed_s, 320);
    EXPECT_GE(elapsed_s, 300);
    EXPECT_EQ(door_->state().exit_reason, ExitReason::kKeyboardTimeout);
    const bool goodbye =
        Sent().find("Automatic disconnect, Keyboard Timeout!") != std::string::npos;
    EXPECT_EQ(goodbye, !c.line_takes_nothing);
  }
}

TEST_F(LoopInADoorTest, TenCarrierMissesEndTheSession) {
  Open();
  port_->set_dcd(false);
  EXPECT_EQ(door_->input().wait_key(), 1);
  EXPECT_EQ(door_->state().exit_reason, ExitReason::kCarrierLost);
  EXPECT_TRUE(door_->state().remote_off);
}

}  // namespace
}  // namespace doorkit
