// Opening a door session (Door::door_open, session_open.cc): the drop file read,
// the local-mode rules, the PORT options and the caller's character set, the
// line chosen, the local screen and keyboard made, the driver, the loop and the
// event rule. What it gives back, and the one report of a refused open.
#pragma once

#include <string>

#include "doorkit/open_result.h"

namespace doorkit {

// Tells the sysop that the session for `drop_path` could not be opened:
// "Open door error! N file", then why on a line of its own.
void report_open_failure(const OpenResult& result, const std::string& drop_path);

}  // namespace doorkit
