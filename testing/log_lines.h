// Reading what a run appended to tamb.log, for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The event texts (after the "MM/DD/YY | HH:MM:SS | " stamp) of the lines that
// `log` holds past its first `from` bytes. Each must end in CR LF, hold no other
// line end and start with `stamp` (a date and the start of a time); a line that
// does not fails the calling test.
std::vector<std::string> appended_events(const std::string& log, size_t from,
                                         const std::string& stamp);

}  // namespace testing_support
