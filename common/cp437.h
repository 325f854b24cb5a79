// CP437, the character set of every text the suite stores and sends, against
// UTF-8 and ASCII. The UTF-8 table is read once from iconv, the ASCII look-alikes
// are a table of their own; the conversions below are lookups in them. Bytes
// below 128 are ASCII in CP437 and pass unchanged (control bytes included:
// filtering them is the caller's business).
#pragma once

#include <string>
#include <string_view>

namespace tamb {

// The UTF-8 form of a CP437 byte of 128 or more.
const std::string& cp437_high_utf8(unsigned char byte);
// The nearest ASCII look-alike of a CP437 byte of 128 or more ('?' when none).
char cp437_high_ascii(unsigned char byte);

std::string cp437_to_utf8(std::string_view text);
std::string cp437_to_ascii(std::string_view text);

// Length of the UTF-8 sequence that `lead` starts (1-4), or 0 when `lead` cannot
// start one.
size_t utf8_sequence_length(unsigned char lead);
// The CP437 byte of one whole UTF-8 sequence; '?' for a character CP437 lacks, -1
// for a malformed sequence.
int utf8_char_to_cp437(std::string_view sequence);
// UTF-8 text to CP437; false (and `out` unspecified) when the text is not UTF-8.
bool utf8_to_cp437(std::string_view text, std::string* out);

}  // namespace tamb
