// The decision as a file for the BBS's glue (velan --result FILE): one line,
// replaced whole, so a reader sees the old state or the new line, never part.
#pragma once

#include <string>

#include "common/file_status.h"
#include "logon/logon_check.h"

namespace tamb {

// Removes a result left by an earlier call, so that FILE exists only once this
// run has decided.
FileStatus clear_result(const std::string& path);
// Writes decision_line(decision) through FILE.tmp beside it (mode 0600 under the
// umask, never through a link) and renames it into place.
FileStatus write_result(const std::string& path, const LogonDecision& decision);

}  // namespace tamb
