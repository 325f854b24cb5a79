#include "common/ascii_case.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiUpper, ChangesTheTwentySixLettersAndNothingElse) {
  for (int c = -128; c < 0x200; ++c) {
    const int expected = c >= 'a' && c <= 'z' ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[c - 'a'] : c;
    EXPECT_EQ(tamb::ascii_upper(c), expected) << c;
  }
  // A Latin-1 a-umlaut and CP437's, as a signed char: no locale's case applies.
  EXPECT_EQ(tamb::ascii_upper(static_cast<char>(0xE4)), static_cast<char>(0xE4));
  EXPECT_EQ(tamb::ascii_upper(static_cast<char>(0x84)), static_cast<char>(0x84));
}

}  // namespace
