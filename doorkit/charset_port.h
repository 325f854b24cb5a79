// The caller's character set on the line. The kit speaks CP437 throughout; a
// caller whose terminal wants UTF-8 gets each CP437 character as its UTF-8 form
// and has its typed UTF-8 turned back into CP437, one whose terminal knows only
// ASCII gets the nearest look-alike of each high character. It wraps the line's
// Port, so everything above it (queues, paging, the telnet layer's escaping below)
// counts characters as before.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "doorkit/port.h"

namespace doorkit {

enum class CallerCharset { kCp437, kUtf8, kAscii };

// The set an IANA name (any case) stands for: IBM437, CP437, 437; UTF-8, UTF8;
// US-ASCII, ASCII. False for any other name.
bool caller_charset_of(std::string_view name, CallerCharset* out);

// `inner` itself for CP437, else a Port that translates on the way through.
std::unique_ptr<Port> translate_line(std::unique_ptr<Port> inner, CallerCharset charset);

}  // namespace doorkit
