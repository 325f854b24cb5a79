// Messages for the sysop that the doors write outside the door session ("Unable to
// open VELAN.CFG...", "Open door error!", lock failures). They must never reach the
// caller: they go to standard output when it is a terminal or a regular file, and
// to standard error when standard output is a pipe or socket (the caller's line).
// A stream that is the caller's line (a BBS's pty or socket on standard error as
// well) is replaced by syslog, or by the file $VELANTRIX_SYSOP_LOG names.
#pragma once

#include <cstdio>
#include <string_view>

#include "common/file_status.h"

namespace tamb {

FILE* sysop_stream();
// Standard output is the caller's line (the door kit found it so): every later
// message goes to standard error, a terminal or not.
void set_caller_on_stdout();

// A door program, before its first message: what it writes for the sysop is held
// until the caller's line is known (settle_sysop_channel), since standard output
// and error may be that line. Held text not settled by the end of the program (the
// drop file was not read) is routed by a guess: a socket that is also standard
// input is taken for the caller's line, a terminal is not.
void hold_sysop_text();
// Which of standard output and standard error is the caller's line; the first
// call counts, and held text goes out.
void settle_sysop_channel(bool stdout_is_caller, bool stderr_is_caller);
// A local session (the drop file says so): its screen is the sysop's own, but a
// socket that is also standard input is still a caller's (inetd's connection
// on all three), as the guess takes it.
void settle_sysop_channel_for_local_session();

// printf to sysop_stream(), flushed at once.
void sysop_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf to standard error's channel: notes that were never DOS messages.
void sysop_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf to the sysop's log alone ($VELANTRIX_SYSOP_LOG, else syslog): advice
// about the BBS's set-up, which the doors' standard streams never carried.
void sysop_log_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line naming what failed on which file, then what it means for the sysop
// ("cannot write /bbs/exitinfo.bbs: No space left on device; no time banked").
// Always on standard error: the DOS programs had no such line, and standard
// output may be a local caller's screen.
void sysop_report(const FileStatus& status, std::string_view consequence);

}  // namespace tamb
