// Text that comes from outside the suite (callers' names and keys, drop files,
// data files, configuration texts, command lines) on its way into the activity
// log or onto the sysop's terminal. Control bytes in it could forge a log line or
// drive the sysop's terminal (an OSC title, a reset, hidden text), so both forms
// show each of them as '?'.
#pragma once

#include <string>
#include <string_view>

namespace tamb {

// Log text: every byte below 32 and DEL become '?'; CP437 letters stay as they
// are, since the log is a DOS text file.
std::string log_text(std::string_view text);

// Sysop text: log_text, with CP437 shown as UTF-8 as the local screen shows it;
// where the locale names another character set than UTF-8 (not C or POSIX, which
// name none), as the nearest ASCII instead.
std::string sysop_text(std::string_view text);

// Outside text that is already in the terminal's own encoding: file names and
// other words from the command line or the environment, lines of a text file the
// sysop wrote. Control bytes but the tab become '?', the C1 controls too (as
// UTF-8, U+0080 to U+009F, and as lone bytes 80h to 9Fh); every other byte stays.
std::string sysop_plain_text(std::string_view text);

// A line of a DOS text file the sysop wrote, echoed as it stands: control bytes
// but the tab become '?', and every byte from 80h up stays, since there those are
// CP437 letters (9Ah is the U umlaut), not C1 controls.
std::string sysop_dos_line(std::string_view text);

// The character set of the environment's locale (LC_ALL, LC_CTYPE, LANG), "" when
// it cannot be told; the process's own locale is left as it is.
std::string locale_codeset();
// True when that locale is UTF-8, also when the locale it names is not installed.
bool locale_is_utf8();

}  // namespace tamb
