#include "doorkit/charset_port.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_port.h"

namespace doorkit {
namespace {

using testing_support::FakePort;

class CharsetPortTest : public ::testing::Test {
 protected:
  void Open(CallerCharset charset) {
    auto fake = std::make_unique<FakePort>();
    line_ = fake.get();
    port_ = translate_line(std::move(fake), charset);
  }
  ssize_t Write(std::string_view text) {
    return port_->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  std::string Read(size_t size = 64) {
    std::string out(size, '\0');
    const ssize_t n = port_->read(reinterpret_cast<uint8_t*>(out.data()), size);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  FakePort* line_ = nullptr;
  std::unique_ptr<Port> port_;
};

TEST_F(CharsetPortTest, Cp437PassesTheLineThroughUntouched) {
  auto fake = std::make_unique<FakePort>();
  FakePort* raw = fake.get();
  EXPECT_EQ(translate_line(std::move(fake), CallerCharset::kCp437).get(), raw);
}

TEST_F(CharsetPortTest, BoxCharactersReachAUtf8CallerAsTheirCodePoints) {
  Open(CallerCharset::kUtf8);
  EXPECT_EQ(Write("\xC9\xCD\xBB J\x94rg\r\n"), 10);
  EXPECT_EQ(line_->written(), "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 J\xC3\xB6rg\r\n");
}

// Taken means on the line: a character cut by the line counts, its rest held; the
// characters after it are not taken, so the driver's queue shows how far the line
// really is.
TEST_F(CharsetPortTest, WhatTheLineCannotTakeIsHeldAndNoCharacterIsCut) {
  Open(CallerCharset::kUtf8);
  line_->take_per_write(4);
  EXPECT_EQ(Write("\xC4\xC4\xC4"), 2);  // three characters, nine bytes: one and a part went
  EXPECT_EQ(line_->written(), "\xE2\x94\x80\xE2");
  EXPECT_EQ(port_->output_held(), 2u);
  EXPECT_EQ(port_->output_pending(), 2u);
  line_->take_per_write(0);
  EXPECT_EQ(Write("x"), 0);  // nothing more is taken while some is held
  line_->take_per_write(4);
  port_->push_output();
  EXPECT_EQ(port_->output_held(), 0u);
  EXPECT_EQ(Write("\xC4"), 1);
  EXPECT_EQ(Write("x"), 1);
  EXPECT_EQ(line_->written(), "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80x");
}

// The count the driver sees is the kit's bytes, whatever each becomes: summed over
// a long screen it reaches the screen's length exactly when the line has it all.
TEST_F(CharsetPortTest, ALongScreenCountsAsTakenOnlyAsFarAsTheLineTookIt) {
  for (CallerCharset charset : {CallerCharset::kUtf8, CallerCharset::kAscii}) {
    Open(charset);
    line_->take_per_write(1000);
    const std::string screen(16384, '\xC4');
    const size_t wire = charset == CallerCharset::kUtf8 ? 3 * screen.size() : screen.size();
    size_t taken = 0;
    for (int round = 0; taken < screen.size() && round < 1000; ++round) {
      port_->push_output();
      const ssize_t n = Write(std::string_view(screen).substr(taken));
      ASSERT_GE(n, 0);
      taken += static_cast<size_t>(n);
      const size_t on_line = line_->written().size() + port_->output_held();
      EXPECT_EQ(on_line, charset == CallerCharset::kUtf8 ? 3 * taken : taken);
    }
    port_->push_output();
    EXPECT_EQ(line_->written().size(), wire);
  }
}

// A lead byte and then Enter: the Enter is not held back as if it were the rest
// of the character.
TEST_F(CharsetPortTest, ALeadByteFollowedByEnterGivesTheEnterAtOnce) {
  struct Case {
    const char* typed;
    const char* got;
  };
  const Case kCases[] = {
      {"\xE2\r", "?\r"},
      {"\xE2\x94\r", "?\r"},
      {"\xF0\x9F\r", "?\r"},
      {"\xC3\r", "?\r"},
      {"a\xE2", "a"},  // a character still coming is held
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    Open(CallerCharset::kUtf8);
    line_->feed(c.typed);
    EXPECT_EQ(Read(), c.got);
  }
}

TEST_F(CharsetPortTest, AUtf8CallersTypingArrivesAsCp437EvenWhenACharacterIsSplit) {
  Open(CallerCharset::kUtf8);
  line_->feed("J\xC3");
  EXPECT_EQ(Read(), "J");
  line_->feed("\xB6rg \xE2\x82\xAC\r");  // the rest of the o-umlaut, then a euro sign
  EXPECT_EQ(Read(), "\x94rg ?\r");
  line_->feed("\xFF\xC3(");  // not UTF-8: each bad byte is one '?'
  EXPECT_EQ(Read(), "?" "?(");
}

TEST_F(CharsetPortTest, AReadNeverGivesMoreThanAsked) {
  Open(CallerCharset::kUtf8);
  line_->feed("abcdef\xC3\xA9");
  EXPECT_EQ(Read(3), "abc");
  EXPECT_EQ(Read(4), "def");  // the e-acute's first byte waits for its second
  EXPECT_EQ(Read(4), "\x82");
}

TEST_F(CharsetPortTest, AnAsciiCallerSeesLookAlikesAndTypesAsIs) {
  Open(CallerCharset::kAscii);
  EXPECT_EQ(Write("\xDA\xC4\xBF\xB3\x82\xDB"), 6);
  EXPECT_EQ(line_->written(), "+-+|e#");
  line_->feed("hello\r");
  EXPECT_EQ(Read(), "hello\r");
}

TEST(CallerCharsetOf, KnownNamesInAnyCase) {
  struct Case {
    const char* name;
    bool known;
    CallerCharset charset;
  };
  const Case kCases[] = {
      {"IBM437", true, CallerCharset::kCp437}, {"cp437", true, CallerCharset::kCp437},
      {"437", true, CallerCharset::kCp437},    {"UTF-8", true, CallerCharset::kUtf8},
      {"utf8", true, CallerCharset::kUtf8},    {"US-ASCII", true, CallerCharset::kAscii},
      {"ascii", true, CallerCharset::kAscii},  {"ISO-8859-1", false, CallerCharset::kCp437},
      {"", false, CallerCharset::kCp437},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CallerCharset got = CallerCharset::kCp437;
    EXPECT_EQ(caller_charset_of(c.name, &got), c.known);
    if (c.known) {
      EXPECT_EQ(got, c.charset);
    }
  }
}

}  // namespace
}  // namespace doorkit
