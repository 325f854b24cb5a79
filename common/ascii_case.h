// Letter case as the DOS programs whose files, options and keys these are knew
// it: ASCII's 26 letters, whatever the locale.
#pragma once

namespace tamb {

// `c` upper-cased when it is a lower-case ASCII letter; any other value (a byte
// above 127, a key code above 255, a negative char) comes back as it is.
constexpr int ascii_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

}  // namespace tamb
