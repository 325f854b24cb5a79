#include "common/cp437.h"

#include <gtest/gtest.h>

namespace tamb {
namespace {

struct Character {
  unsigned char byte;
  const char* utf8;
  char ascii;
};

// Code points from the IBM PC character set chart.
constexpr Character kCharacters[] = {
    {0x82, "\xC3\xA9", 'e'},      // e acute
    {0x94, "\xC3\xB6", 'o'},      // o diaeresis
    {0xE1, "\xC3\x9F", 's'},      // sharp s
    {0xB0, "\xE2\x96\x91", '#'},  // light shade
    {0xB3, "\xE2\x94\x82", '|'},  // single vertical
    {0xBA, "\xE2\x95\x91", '|'},  // double vertical
    {0xC4, "\xE2\x94\x80", '-'},  // single horizontal
    {0xCD, "\xE2\x95\x90", '-'},  // double horizontal
    {0xC9, "\xE2\x95\x94", '+'},  // double down and right
    {0xDA, "\xE2\x94\x8C", '+'},  // single down and right
    {0xDB, "\xE2\x96\x88", '#'},  // full block
    {0xFB, "\xE2\x88\x9A", '?'},  // square root
};

TEST(Cp437, HighBytesBecomeTheirUnicodeCharactersAndBack) {
  for (const auto& c : kCharacters) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(cp437_high_utf8(c.byte), c.utf8);
    EXPECT_EQ(utf8_char_to_cp437(c.utf8), c.byte);
    EXPECT_EQ(cp437_high_ascii(c.byte), c.ascii);
  }
}

TEST(Cp437, TextConvertsWholeWithAsciiAndControlsUnchanged) {
  const std::string cp437 = "\x1b[1m\xC9\xCD\xBB J\x94rg\r\n";
  EXPECT_EQ(cp437_to_utf8(cp437), "\x1b[1m\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 J\xC3\xB6rg\r\n");
  EXPECT_EQ(cp437_to_ascii(cp437), "\x1b[1m+-+ Jorg\r\n");
  std::string back;
  ASSERT_TRUE(utf8_to_cp437(cp437_to_utf8(cp437), &back));
  EXPECT_EQ(back, cp437);
}

TEST(Cp437, CharactersOutsideCp437BecomeAQuestionMark) {
  std::string out;
  ASSERT_TRUE(utf8_to_cp437("5\xE2\x82\xAC \xF0\x9F\x98\x80!", &out));  // euro sign, emoji
  EXPECT_EQ(out, "5? ?!");
}

TEST(Cp437, MalformedUtf8IsRefused) {
  const char* const kMalformed[] = {
      "\xC3",              // cut short
      "\x80",              // continuation without a lead
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\x80",      // overlong
      "\xED\xA0\x80",      // UTF-16 surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xC3\x28",          // bad continuation
      "\xFF",
  };
  for (const char* text : kMalformed) {
    std::string out;
    EXPECT_FALSE(utf8_to_cp437(std::string("ok") + text, &out)) << text;
    EXPECT_EQ(utf8_char_to_cp437(text), -1) << text;
  }
}

}  // namespace
}  // namespace tamb
