// The kilto command line: "kilto textfile configfile" compiles, "kilto --print
// configfile" writes a record back as text, --help and --version touch no file.
#pragma once

#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/file_status.h"
#include "compiler/console.h"

namespace tamb {

// Exit statuses. A compile that cannot save its result fails too, so that a
// batch file can tell.
enum KiltoExit { kKiltoOk = 0, kKiltoFailed = 1, kKiltoBadOption = 2 };

// The program: main() is this call. Runs the command line on the standard
// console (make_standard_console) and returns the exit status.
int run_kilto(int argc, const char* const* argv);

// `args` without the program name. Returns the exit status.
int run_kilto(const std::vector<std::string>& args, Console& console);

// Replaces `path` with the record's 2054 bytes through "kilto.tmp" in the same
// directory (made new, never through a link planted there), synced, renamed and
// the directory synced, so that no program ever reads a half-written record and
// a power loss cannot bring the old one back. On a failure before the rename the
// old file is untouched. A symbolic link the sysop made stays a link: the file it
// points at is the one replaced; one that is not a regular file is refused.
FileStatus save_config(const std::string& path, const ConfigRecord& record);

}  // namespace tamb
