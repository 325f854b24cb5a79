// tadjust: gives the minutes velan banked for a node back to the caller in
// RemoteAccess's users.bbs, then deletes the node's bank file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/version.h"

namespace tamb {

enum TadjustExit { kTadjustOk = 0, kTadjustFailed = 1 };

// `args` without the program name: configuration file and node text. Everything,
// the RemoteAccess routine's messages included, is written to `out` (standard
// output in the program), but for why a bank file went without giving time
// back (no users.bbs or config.ra, an unknown version), which goes to `sysop`.
// Returns the exit status: 0 once the node's bank file has been dealt with or
// when there is none; 1 for a usage error or a node text that is not letters and
// digits, in which case no file is touched.
// Every file is read and written through `files`.
int run_time_adjuster(const std::vector<std::string>& args, std::FILE* out,
                      std::FILE* sysop = stderr, Files& files = posix_files());

// The program: main() is this call. run_time_adjuster on standard output and
// standard error.
int run_tadjust(int argc, const char* const* argv);

}  // namespace tamb
