// Messages for the sysop that the doors write outside the door session ("Unable to
// open VELAN.CFG...", "Open door error!", lock failures). They must never reach the
// caller: they go to standard output when it is a terminal or a regular file, and
// to standard error when standard output is a pipe or socket (the caller's line).
#pragma once

#include <cstdio>
#include <string_view>

#include "common/file_status.h"

namespace tamb {

FILE* sysop_stream();
// Standard output is the caller's line (the door kit found it so): every later
// message goes to standard error, a terminal or not.
void set_caller_on_stdout();

// printf to sysop_stream(), flushed at once.
void sysop_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line naming what failed on which file, then what it means for the sysop
// ("cannot write /bbs/exitinfo.bbs: No space left on device; no time banked").
// Always on standard error: the DOS programs had no such line, and standard
// output may be a local caller's screen.
void sysop_report(const FileStatus& status, std::string_view consequence);

}  // namespace tamb
