#include "doorkit/ticks.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace doorkit {
namespace {

// An hour on a monotonic clock read at uneven moments, as a pump that wakes for
// keys, deadlines and seldom at all would read it.
TEST(TickCounterTest, AnHourHasTheRealPcTickCountHoweverOftenItIsRead) {
  const int64_t kHourMs = 3600 * 1000;
  struct Case {
    const char* what;
    int64_t steps[4];  // read every steps[i % 4] ms
  } cases[] = {
      {"every tick", {55, 55, 55, 55}},
      {"every millisecond", {1, 1, 1, 1}},
      {"uneven", {1, 54, 7, 999}},
      {"once a minute", {60000, 60000, 60000, 60000}},
      {"twice", {kHourMs / 2, kHourMs / 2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickCounter counter;
    int64_t now = 123456789;  // the monotonic clock starts anywhere
    counter.start(now);
    int64_t sum = 0;
    for (int i = 0; now < 123456789 + kHourMs; ++i) {
      int64_t step = c.steps[i % 4];
      if (step == 0) continue;
      now += step;
      if (now > 123456789 + kHourMs) now = 123456789 + kHourMs;
      sum += counter.take_due(now);
    }
    EXPECT_NEAR(static_cast<double>(sum), 65543.0, 1.0);
    EXPECT_EQ(sum, counter.counted());
  }
}

TEST(TickCounterTest, ATickFallsDueAtTheMomentDueAtGives) {
  TickCounter counter;
  counter.start(1000);
  for (int64_t ahead : {1, 2, 18, 19, 1121, 65543}) {
    SCOPED_TRACE(ahead);
    TickCounter probe = counter;
    int64_t at = counter.due_at(ahead);
    EXPECT_EQ(probe.take_due(at - 1), ahead - 1);
    probe = counter;
    EXPECT_EQ(probe.take_due(at), ahead);
  }
  // A clock that stands still or goes back counts nothing and loses nothing.
  EXPECT_EQ(counter.take_due(1000), 0);
  EXPECT_EQ(counter.take_due(500), 0);
  EXPECT_EQ(counter.take_due(counter.due_at(3)), 3);
}

}  // namespace
}  // namespace doorkit
