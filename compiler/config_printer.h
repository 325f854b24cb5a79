// Writes a ConfigRecord back as configuration text (kilto --print).
#pragma once

#include <string>

#include "common/config_record.h"

namespace tamb {

// Text that compiles back to the same bytes, for every record that kilto could
// have written: every keyword-set field, the valid access windows and the session
// limits in order (with the spare 25th slot once 24 are counted). What no keyword
// can express (a grace period that is not whole minutes, an invalid window, a
// multinode flag that disagrees with the node count, ...) is named in a comment
// line; bytes that no keyword sets are kept by the compiler from the file anyway.
std::string print_config(const ConfigRecord& record);

}  // namespace tamb
