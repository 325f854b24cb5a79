/*
 * Checks the two rings by themselves, without a driver or a port, at the places where index
 * arithmetic goes wrong: full, wrapped, emptied, and with an index at the last slot. The receive
 * cases put numbered bytes, so the oldest and newest left show which were dropped. The transmit
 * cases first move the indexes to a chosen place and then ask what fits and what one write can
 * send.
 */
#include "doorkit/serial_queues.h"

#include <gtest/gtest.h>

#include <string>

namespace doorkit {
namespace {

std::string TakeAll(ReceiveQueue& q) {
  std::string out;
  while (q.count() > 0) out.push_back(static_cast<char>(q.take()));
  return out;
}

TEST(ReceiveQueue, HoldsOneLessThanItsSizeAndDropsTheOldestWhenFull) {
  // Bytes 0, 1, 2... are put, some taken, more put.
  struct Case {
    // Row four: 200 puts leave 73 to 199, taking 100 leaves the 27 from 173 on, and 100 more make
    // exactly 127. One more put, in row five, pushes out 173.
    int put, take, put_more;
    int count, oldest, newest;
  } cases[] = {
      {127, 0, 0, 127, 0, 126},        // full: every slot but one
      {128, 0, 0, 127, 1, 127},        // the 128th pushes out the first
      {200, 0, 0, 127, 73, 199},       // and so on, wrapping round
      {200, 100, 100, 127, 173, 299},  // taking makes room again
      {200, 100, 101, 127, 174, 300},  // across the wrap, full drops the oldest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.put << " " << c.take << " " << c.put_more);
    ReceiveQueue q;
    int next = 0;
    for (; next < c.put; ++next) q.put(static_cast<uint8_t>(next));
    for (int i = 0; i < c.take; ++i) q.take();
    for (; next < c.put + c.put_more; ++next) q.put(static_cast<uint8_t>(next));
    EXPECT_EQ(q.count(), c.count);
    std::string held = TakeAll(q);
    ASSERT_EQ(held.size(), static_cast<size_t>(c.count));
    // The table counts past 255 but the ring stores bytes, so both sides are cut to 8 bits: 299 is
    // compared as 43.
    EXPECT_EQ(static_cast<uint8_t>(held.front()), static_cast<uint8_t>(c.oldest));
    EXPECT_EQ(static_cast<uint8_t>(held.back()), static_cast<uint8_t>(c.newest));
  }
}

TEST(ReceiveQueue, ClearEmptiesIt) {
  ReceiveQueue q;
  q.put('a');
  q.put('b');
  q.clear();
  EXPECT_EQ(q.count(), 0);
  // A byte put after clearing must come out alone, which fails if the indexes were not reset
  // together with the count.
  q.put('c');
  EXPECT_EQ(TakeAll(q), "c");
}

// Fills the queue with the write index at `write` and `count` bytes queued.
TransmitQueue QueueAt(int write, int count) {
  TransmitQueue q;
  // put() makes no check of its own. Up to 2047 puts stay below the wrap, so the write index ends
  // at exactly `write`; `count` may not exceed it.
  for (int i = 0; i < write; ++i) q.put('x');
  q.consume(static_cast<size_t>(write - count));
  return q;
}

TEST(TransmitQueue, RefusesItsLastSlotUnlessTheReaderHasComeRoundToIt) {
  struct Case {
    const char* name;
    int write, count;
    bool room;
  } cases[] = {
      {"empty", 0, 0, true},
      {"2046 queued from the start", 2046, 2046, true},
      {"2047 queued: full", 2047, 2047, false},
      {"write at the last slot, reader behind it", 2047, 1, false},
      {"write at the last slot, nothing queued", 2047, 0, true},
      {"write one before the last slot", 2046, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For write 2047 and count 1 the reader stands at 2046, so the last slot is refused although
    // nearly the whole ring is free. With count 0 it stands at 2047 and the slot can be used.
    TransmitQueue q = QueueAt(c.write, c.count);
    EXPECT_EQ(q.count(), c.count);
    EXPECT_EQ(q.has_room(), c.room);
    EXPECT_EQ(q.full(), c.count >= 2047);
  }
}

TEST(TransmitQueue, TheFrontRunEndsAtTheEndOfTheRing) {
  TransmitQueue q = QueueAt(2000, 0);
  // Byte i lands in slot (2000 + i) mod 2048: 47 is the last before the end and 48 opens the ring
  // again, so sending all 100 takes two runs.
  for (int i = 0; i < 100; ++i) q.put(static_cast<uint8_t>(i));
  EXPECT_EQ(q.count(), 100);
  ASSERT_EQ(q.front_size(), 48u) << "from 2000 to the ring's end";
  EXPECT_EQ(q.front()[47], 47);
  q.consume(48);
  ASSERT_EQ(q.front_size(), 52u) << "the rest, from the ring's start";
  EXPECT_EQ(q.front()[0], 48);
  q.consume(52);
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(q.front_size(), 0u);
}

}  // namespace
}  // namespace doorkit
