/*
 * Checks the CP437 conversions against data kept apart from the code under test. A short list of
 * characters with hand-written UTF-8 is tried in both directions; then a table of all 128 high
 * bytes gives each one's code point and name, from which ExpectedLookAlike works out the ASCII
 * form and Utf8Of the UTF-8 form. The remaining tests take whole strings: mixed text there and
 * back, characters CP437 lacks, and malformed UTF-8.
 */
#include "common/cp437.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

namespace tamb {
namespace {

// One character in its three forms. The UTF-8 is spelled as byte escapes, so the expected value
// does not depend on the encoding of the source.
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
    // The cast makes the trace show the byte as a number; an unsigned char would be printed as a
    // character.
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(cp437_high_utf8(c.byte), c.utf8);
    // The literal becomes a view that ends at its terminating zero, which is exactly one whole
    // sequence. utf8_char_to_cp437 needs that, as it gives -1 for a view longer or shorter than
    // its lead byte announces.
    EXPECT_EQ(utf8_char_to_cp437(c.utf8), c.byte);
    EXPECT_EQ(cp437_high_ascii(c.byte), c.ascii);
  }
}

// Every byte of CP437 from 128 on with its Unicode code point and name, from the
// code page's chart, and for the characters whose name gives no letter or line
// the ASCII character that reads the same ('?' where none does). 0: the
// look-alike follows from the name (see ExpectedLookAlike).
struct Named {
  unsigned char byte;
  char32_t code_point;
  const char* name;
  // A non-zero value wins over the name. It is needed where the name would mislead, as with
  // "SQUARE ROOT", which the rule for "SQUARE" would turn into '#'.
  char look_alike;
};
// Rows must run from 0x80 to 0xFF in order and without gaps, because the test compares each row's
// byte with its position.
constexpr Named kCodePage[] = {
    {0x80, 0x00C7, "LATIN CAPITAL LETTER C WITH CEDILLA", 0},
    {0x81, 0x00FC, "LATIN SMALL LETTER U WITH DIAERESIS", 0},
    {0x82, 0x00E9, "LATIN SMALL LETTER E WITH ACUTE", 0},
    {0x83, 0x00E2, "LATIN SMALL LETTER A WITH CIRCUMFLEX", 0},
    {0x84, 0x00E4, "LATIN SMALL LETTER A WITH DIAERESIS", 0},
    {0x85, 0x00E0, "LATIN SMALL LETTER A WITH GRAVE", 0},
    {0x86, 0x00E5, "LATIN SMALL LETTER A WITH RING ABOVE", 0},
    {0x87, 0x00E7, "LATIN SMALL LETTER C WITH CEDILLA", 0},
    {0x88, 0x00EA, "LATIN SMALL LETTER E WITH CIRCUMFLEX", 0},
    {0x89, 0x00EB, "LATIN SMALL LETTER E WITH DIAERESIS", 0},
    {0x8A, 0x00E8, "LATIN SMALL LETTER E WITH GRAVE", 0},
    {0x8B, 0x00EF, "LATIN SMALL LETTER I WITH DIAERESIS", 0},
    {0x8C, 0x00EE, "LATIN SMALL LETTER I WITH CIRCUMFLEX", 0},
    {0x8D, 0x00EC, "LATIN SMALL LETTER I WITH GRAVE", 0},
    {0x8E, 0x00C4, "LATIN CAPITAL LETTER A WITH DIAERESIS", 0},
    {0x8F, 0x00C5, "LATIN CAPITAL LETTER A WITH RING ABOVE", 0},
    {0x90, 0x00C9, "LATIN CAPITAL LETTER E WITH ACUTE", 0},
    {0x91, 0x00E6, "LATIN SMALL LETTER AE", 0},
    {0x92, 0x00C6, "LATIN CAPITAL LETTER AE", 0},
    {0x93, 0x00F4, "LATIN SMALL LETTER O WITH CIRCUMFLEX", 0},
    {0x94, 0x00F6, "LATIN SMALL LETTER O WITH DIAERESIS", 0},
    {0x95, 0x00F2, "LATIN SMALL LETTER O WITH GRAVE", 0},
    {0x96, 0x00FB, "LATIN SMALL LETTER U WITH CIRCUMFLEX", 0},
    {0x97, 0x00F9, "LATIN SMALL LETTER U WITH GRAVE", 0},
    {0x98, 0x00FF, "LATIN SMALL LETTER Y WITH DIAERESIS", 0},
    {0x99, 0x00D6, "LATIN CAPITAL LETTER O WITH DIAERESIS", 0},
    {0x9A, 0x00DC, "LATIN CAPITAL LETTER U WITH DIAERESIS", 0},
    {0x9B, 0x00A2, "CENT SIGN", 'c'},
    {0x9C, 0x00A3, "POUND SIGN", 'L'},
    {0x9D, 0x00A5, "YEN SIGN", 'Y'},
    {0x9E, 0x20A7, "PESETA SIGN", 'P'},
    {0x9F, 0x0192, "LATIN SMALL LETTER F WITH HOOK", 0},
    {0xA0, 0x00E1, "LATIN SMALL LETTER A WITH ACUTE", 0},
    {0xA1, 0x00ED, "LATIN SMALL LETTER I WITH ACUTE", 0},
    {0xA2, 0x00F3, "LATIN SMALL LETTER O WITH ACUTE", 0},
    {0xA3, 0x00FA, "LATIN SMALL LETTER U WITH ACUTE", 0},
    {0xA4, 0x00F1, "LATIN SMALL LETTER N WITH TILDE", 0},
    {0xA5, 0x00D1, "LATIN CAPITAL LETTER N WITH TILDE", 0},
    {0xA6, 0x00AA, "FEMININE ORDINAL INDICATOR", 'a'},
    {0xA7, 0x00BA, "MASCULINE ORDINAL INDICATOR", 'o'},
    {0xA8, 0x00BF, "INVERTED QUESTION MARK", '?'},
    {0xA9, 0x2310, "REVERSED NOT SIGN", '-'},
    {0xAA, 0x00AC, "NOT SIGN", '-'},
    {0xAB, 0x00BD, "VULGAR FRACTION ONE HALF", '?'},
    {0xAC, 0x00BC, "VULGAR FRACTION ONE QUARTER", '?'},
    {0xAD, 0x00A1, "INVERTED EXCLAMATION MARK", '!'},
    {0xAE, 0x00AB, "LEFT-POINTING DOUBLE ANGLE QUOTATION MARK", '<'},
    {0xAF, 0x00BB, "RIGHT-POINTING DOUBLE ANGLE QUOTATION MARK", '>'},
    {0xB0, 0x2591, "LIGHT SHADE", 0},
    {0xB1, 0x2592, "MEDIUM SHADE", 0},
    {0xB2, 0x2593, "DARK SHADE", 0},
    {0xB3, 0x2502, "BOX DRAWINGS LIGHT VERTICAL", 0},
    {0xB4, 0x2524, "BOX DRAWINGS LIGHT VERTICAL AND LEFT", 0},
    {0xB5, 0x2561, "BOX DRAWINGS VERTICAL SINGLE AND LEFT DOUBLE", 0},
    {0xB6, 0x2562, "BOX DRAWINGS VERTICAL DOUBLE AND LEFT SINGLE", 0},
    {0xB7, 0x2556, "BOX DRAWINGS DOWN DOUBLE AND LEFT SINGLE", 0},
    {0xB8, 0x2555, "BOX DRAWINGS DOWN SINGLE AND LEFT DOUBLE", 0},
    {0xB9, 0x2563, "BOX DRAWINGS DOUBLE VERTICAL AND LEFT", 0},
    {0xBA, 0x2551, "BOX DRAWINGS DOUBLE VERTICAL", 0},
    {0xBB, 0x2557, "BOX DRAWINGS DOUBLE DOWN AND LEFT", 0},
    {0xBC, 0x255D, "BOX DRAWINGS DOUBLE UP AND LEFT", 0},
    {0xBD, 0x255C, "BOX DRAWINGS UP DOUBLE AND LEFT SINGLE", 0},
    {0xBE, 0x255B, "BOX DRAWINGS UP SINGLE AND LEFT DOUBLE", 0},
    {0xBF, 0x2510, "BOX DRAWINGS LIGHT DOWN AND LEFT", 0},
    {0xC0, 0x2514, "BOX DRAWINGS LIGHT UP AND RIGHT", 0},
    {0xC1, 0x2534, "BOX DRAWINGS LIGHT UP AND HORIZONTAL", 0},
    {0xC2, 0x252C, "BOX DRAWINGS LIGHT DOWN AND HORIZONTAL", 0},
    {0xC3, 0x251C, "BOX DRAWINGS LIGHT VERTICAL AND RIGHT", 0},
    {0xC4, 0x2500, "BOX DRAWINGS LIGHT HORIZONTAL", 0},
    {0xC5, 0x253C, "BOX DRAWINGS LIGHT VERTICAL AND HORIZONTAL", 0},
    {0xC6, 0x255E, "BOX DRAWINGS VERTICAL SINGLE AND RIGHT DOUBLE", 0},
    {0xC7, 0x255F, "BOX DRAWINGS VERTICAL DOUBLE AND RIGHT SINGLE", 0},
    {0xC8, 0x255A, "BOX DRAWINGS DOUBLE UP AND RIGHT", 0},
    {0xC9, 0x2554, "BOX DRAWINGS DOUBLE DOWN AND RIGHT", 0},
    {0xCA, 0x2569, "BOX DRAWINGS DOUBLE UP AND HORIZONTAL", 0},
    {0xCB, 0x2566, "BOX DRAWINGS DOUBLE DOWN AND HORIZONTAL", 0},
    {0xCC, 0x2560, "BOX DRAWINGS DOUBLE VERTICAL AND RIGHT", 0},
    {0xCD, 0x2550, "BOX DRAWINGS DOUBLE HORIZONTAL", 0},
    {0xCE, 0x256C, "BOX DRAWINGS DOUBLE VERTICAL AND HORIZONTAL", 0},
    {0xCF, 0x2567, "BOX DRAWINGS UP SINGLE AND HORIZONTAL DOUBLE", 0},
    {0xD0, 0x2568, "BOX DRAWINGS UP DOUBLE AND HORIZONTAL SINGLE", 0},
    {0xD1, 0x2564, "BOX DRAWINGS DOWN SINGLE AND HORIZONTAL DOUBLE", 0},
    {0xD2, 0x2565, "BOX DRAWINGS DOWN DOUBLE AND HORIZONTAL SINGLE", 0},
    {0xD3, 0x2559, "BOX DRAWINGS UP DOUBLE AND RIGHT SINGLE", 0},
    {0xD4, 0x2558, "BOX DRAWINGS UP SINGLE AND RIGHT DOUBLE", 0},
    {0xD5, 0x2552, "BOX DRAWINGS DOWN SINGLE AND RIGHT DOUBLE", 0},
    {0xD6, 0x2553, "BOX DRAWINGS DOWN DOUBLE AND RIGHT SINGLE", 0},
    {0xD7, 0x256B, "BOX DRAWINGS VERTICAL DOUBLE AND HORIZONTAL SINGLE", 0},
    {0xD8, 0x256A, "BOX DRAWINGS VERTICAL SINGLE AND HORIZONTAL DOUBLE", 0},
    {0xD9, 0x2518, "BOX DRAWINGS LIGHT UP AND LEFT", 0},
    {0xDA, 0x250C, "BOX DRAWINGS LIGHT DOWN AND RIGHT", 0},
    {0xDB, 0x2588, "FULL BLOCK", 0},
    {0xDC, 0x2584, "LOWER HALF BLOCK", 0},
    {0xDD, 0x258C, "LEFT HALF BLOCK", 0},
    {0xDE, 0x2590, "RIGHT HALF BLOCK", 0},
    {0xDF, 0x2580, "UPPER HALF BLOCK", 0},
    {0xE0, 0x03B1, "GREEK SMALL LETTER ALPHA", 0},
    {0xE1, 0x00DF, "LATIN SMALL LETTER SHARP S", 0},
    {0xE2, 0x0393, "GREEK CAPITAL LETTER GAMMA", 0},
    {0xE3, 0x03C0, "GREEK SMALL LETTER PI", 0},
    {0xE4, 0x03A3, "GREEK CAPITAL LETTER SIGMA", 0},
    {0xE5, 0x03C3, "GREEK SMALL LETTER SIGMA", 0},
    {0xE6, 0x00B5, "MICRO SIGN", 'u'},
    {0xE7, 0x03C4, "GREEK SMALL LETTER TAU", 0},
    {0xE8, 0x03A6, "GREEK CAPITAL LETTER PHI", 0},
    {0xE9, 0x0398, "GREEK CAPITAL LETTER THETA", 0},
    {0xEA, 0x03A9, "GREEK CAPITAL LETTER OMEGA", 0},
    {0xEB, 0x03B4, "GREEK SMALL LETTER DELTA", 0},
    {0xEC, 0x221E, "INFINITY", '?'},
    {0xED, 0x03C6, "GREEK SMALL LETTER PHI", 0},
    {0xEE, 0x03B5, "GREEK SMALL LETTER EPSILON", 0},
    {0xEF, 0x2229, "INTERSECTION", '?'},
    {0xF0, 0x2261, "IDENTICAL TO", '='},
    {0xF1, 0x00B1, "PLUS-MINUS SIGN", '+'},
    {0xF2, 0x2265, "GREATER-THAN OR EQUAL TO", '>'},
    {0xF3, 0x2264, "LESS-THAN OR EQUAL TO", '<'},
    {0xF4, 0x2320, "TOP HALF INTEGRAL", '?'},
    {0xF5, 0x2321, "BOTTOM HALF INTEGRAL", '?'},
    {0xF6, 0x00F7, "DIVISION SIGN", '/'},
    {0xF7, 0x2248, "ALMOST EQUAL TO", '~'},
    {0xF8, 0x00B0, "DEGREE SIGN", 'o'},
    {0xF9, 0x2219, "BULLET OPERATOR", '.'},
    {0xFA, 0x00B7, "MIDDLE DOT", '.'},
    {0xFB, 0x221A, "SQUARE ROOT", '?'},
    {0xFC, 0x207F, "SUPERSCRIPT LATIN SMALL LETTER N", 0},
    {0xFD, 0x00B2, "SUPERSCRIPT TWO", '2'},
    {0xFE, 0x25A0, "BLACK SQUARE", 0},
    {0xFF, 0x00A0, "NO-BREAK SPACE", ' '},
};

// A plain substring search that knows no word boundaries, so callers add a space to the word where
// a partial match would matter, and the order of their checks counts.
bool Has(std::string_view name, std::string_view word) {
  return name.find(word) != std::string_view::npos;
}

// The look-alike a name gives: a Latin letter without what it carries, a Greek
// letter by its Latin transliteration, box lines by the way they run, shades and
// blocks as '#'.
char ExpectedLookAlike(const Named& c) {
  // Must come first: "MICRO SIGN" has no letter to take, and "SQUARE ROOT" would otherwise fall
  // through to the block rule at the end.
  if (c.look_alike != 0) return c.look_alike;
  const std::string_view name = c.name;
  // Serves both the Latin and the Greek branch: the names are in capitals throughout, so case can
  // be told only from the words "SMALL" and "CAPITAL".
  const bool small = Has(name, "SMALL LETTER ");
  if (Has(name, "LATIN ")) {
    // "LETTER " is seven characters long, so this points at the first character of the letter's
    // own name. "LATIN CAPITAL LETTER C WITH CEDILLA" gives C, "LATIN SMALL LETTER AE" gives the A
    // of the ligature, and "LATIN SMALL LETTER SHARP S" gives S by way of the word SHARP. A Latin
    // name without "LETTER " must carry its own look_alike, since a failed find would wrap round
    // to a meaningless position.
    const size_t at = name.find("LETTER ") + 7;
    const char letter = name[at];
    return small ? static_cast<char>(letter - 'A' + 'a') : letter;
  }
  if (Has(name, "GREEK ")) {
    struct Greek {
      const char* name;
      char latin;
    };
    // The Latin letters are stored in lower case and raised below for capitals. A Greek letter
    // added to kCodePage needs a row here too, or the test fails for it.
    static constexpr Greek kGreek[] = {{"ALPHA", 'a'}, {"GAMMA", 'g'}, {"DELTA", 'd'},
                                       {"EPSILON", 'e'}, {"THETA", 't'}, {"PI", 'p'},
                                       {"SIGMA", 's'}, {"TAU", 't'},   {"PHI", 'f'},
                                       {"OMEGA", 'o'}};
    // Greek names end with the letter, so the whole rest is compared for equality: "GREEK CAPITAL
    // LETTER PHI" leaves "PHI", which cannot be mistaken for "PI".
    const std::string_view letter = name.substr(name.find("LETTER ") + 7);
    for (const auto& g : kGreek) {
      // SIGMA shows both cases: the small one gives 's', the capital one 's' - 'a' + 'A', which is
      // 'S'.
      if (letter == g.name) return small ? g.latin : static_cast<char>(g.latin - 'a' + 'A');
    }
    // A zero means that no rule matched. The test asserts against it, so a gap in these rules is
    // reported as such and not as a wrong conversion.
    return '\0';
  }
  if (Has(name, "BOX DRAWINGS ")) {
    // Has to precede the two checks below: "VERTICAL AND LEFT" also contains "VERTICAL" and would
    // come out as '|' although the piece branches. Only names such as "LIGHT VERTICAL" or "DOUBLE
    // HORIZONTAL", with a single direction, get past this line.
    if (Has(name, " AND ") || Has(name, "UP") || Has(name, "DOWN")) return '+';
    if (Has(name, "HORIZONTAL")) return '-';
    if (Has(name, "VERTICAL")) return '|';
    return '\0';
  }
  // Covers the three shades, the five blocks and "BLACK SQUARE".
  if (Has(name, "SHADE") || Has(name, "BLOCK") || Has(name, "SQUARE")) return '#';
  return '\0';
}

// A small encoder of its own, so that the expected bytes do not come from iconv, which fills the
// table under test. It stops at three bytes, enough for code points up to U+FFFF; the highest in
// kCodePage is U+25A0.
std::string Utf8Of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes hold 5 + 6 bits: 0xE9 shifted right by 6 is 3, giving C3, and its low six bits are
    // 0x29, giving A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Three bytes hold 4 + 6 + 6 bits: 0x2554 splits into 2, 0x15 and 0x14, giving E2 95 94.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A US-ASCII caller sees each CP437 character as the ASCII character its name
// calls for (the pound sign as L, the yen sign as Y, not the first letters of GBP
// and JPY), and a UTF-8 caller gets the character itself.
TEST(Cp437, EveryHighByteHasTheLookAlikeAndTheCodePointOfItsName) {
  // Checked before the loop, since a missing row at the end would otherwise just leave its byte
  // untested.
  ASSERT_EQ(std::size(kCodePage), 128u);
  for (size_t i = 0; i < std::size(kCodePage); ++i) {
    const Named& c = kCodePage[i];
    SCOPED_TRACE(std::string(c.name) + " (byte " + std::to_string(c.byte) + ")");
    // Together with the count this proves that each high byte is tested once. It is an ASSERT
    // because after a slipped row the later rows would all fail as well.
    ASSERT_EQ(c.byte, 0x80 + i);
    const char want = ExpectedLookAlike(c);
    // Guards the test's own rules before their result is used as the expectation.
    ASSERT_NE(want, '\0') << "the name gives no look-alike";
    EXPECT_EQ(cp437_high_ascii(c.byte), want);
    EXPECT_EQ(cp437_high_utf8(c.byte), Utf8Of(c.code_point));
    // Runs the same byte through the string conversion, which must agree with the single-byte
    // lookup.
    EXPECT_EQ(cp437_to_ascii(std::string(1, static_cast<char>(c.byte))), std::string(1, want));
  }
  // A line of the booking screens, as a US-ASCII caller reads it.
  EXPECT_EQ(cp437_to_ascii("\xC9\xCD\xCD\xBB Price: \x9C" "5 / \x9D" "700 \xB0\xDB"),
            "+--+ Price: L5 / Y700 ##");
}

TEST(Cp437, TextConvertsWholeWithAsciiAndControlsUnchanged) {
  // Mixes an escape sequence, box pieces, an accented letter and a line end, so one string has
  // bytes that must change next to control bytes that must not. The hex escape in \x94rg ends at
  // the r, which is not a hex digit.
  const std::string cp437 = "\x1b[1m\xC9\xCD\xBB J\x94rg\r\n";
  EXPECT_EQ(cp437_to_utf8(cp437), "\x1b[1m\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 J\xC3\xB6rg\r\n");
  EXPECT_EQ(cp437_to_ascii(cp437), "\x1b[1m+-+ Jorg\r\n");
  std::string back;
  // The way back restores the exact bytes because each high byte used here has a Unicode character
  // of its own. The ASCII form could not do this: many box pieces share '+'.
  ASSERT_TRUE(utf8_to_cp437(cp437_to_utf8(cp437), &back));
  EXPECT_EQ(back, cp437);
}

TEST(Cp437, CharactersOutsideCp437BecomeAQuestionMark) {
  std::string out;
  // The euro sign takes three bytes and the emoji four, yet each must give a single '?', so the
  // converter has to step by whole sequences. The call still returns true: a character CP437 lacks
  // is not an error, unlike broken UTF-8.
  ASSERT_TRUE(utf8_to_cp437("5\xE2\x82\xAC \xF0\x9F\x98\x80!", &out));  // euro sign, emoji
  EXPECT_EQ(out, "5? ?!");
}

TEST(Cp437, MalformedUtf8IsRefused) {
  // Each entry breaks a different rule, from the lead byte through the length and the continuation
  // bytes to the range of the code point. F4 90 80 80, for example, would stand for 0x110000, one
  // past the last code point.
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
    // The valid "ok" in front shows that one bad sequence refuses the whole text, even after good
    // characters were converted. The content of out is not checked, because it is unspecified on
    // failure.
    EXPECT_FALSE(utf8_to_cp437(std::string("ok") + text, &out)) << text;
    // The bare sequence goes straight to the single-character function, which must tell malformed
    // input (-1) from a character that CP437 merely lacks ('?').
    EXPECT_EQ(utf8_char_to_cp437(text), -1) << text;
  }
}

}  // namespace
}  // namespace tamb
