#include "common/outside_text.h"

#include <gtest/gtest.h>

namespace tamb {
namespace {

// The C1 controls drive a terminal as ESC does, as UTF-8 and as lone bytes; the
// characters of UTF-8 text around them stay as they are.
TEST(SysopPlainText, ShowsEveryControlAsAQuestionMarkAndKeepsUtf8Text) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case kCases[] = {
      {"a\x1b[2Jb", "a?[2Jb"},
      {"tab\tkept", "tab\tkept"},
      {"csi \xC2\x9B" "2J", "csi ?2J"},          // U+009B as UTF-8
      {"raw \x9B" "2J", "raw ?2J"},              // a lone 9Bh
      {"nel \xC2\x85 pad \xC2\x80", "nel ? pad ?"},
      {"J\xC3\xB6rg \xE2\x94\x80 \xC2\xA0", "J\xC3\xB6rg \xE2\x94\x80 \xC2\xA0"},  // kept
      {"euro \xE2\x82\xAC", "euro \xE2\x82\xAC"},  // 82h inside a character stays
      {"cut \xE2\x82", "cut \xE2?"},  // a lone E2h is no control, 82h alone is
      {"latin-1 \xE9t\xE9", "latin-1 \xE9t\xE9"},  // A0h-FFh alone are no controls
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sysop_plain_text(c.text), c.shown);
  }
}

}  // namespace
}  // namespace tamb
