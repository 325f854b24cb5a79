/*
 * Cuts the tail of a log into its CR LF lines and returns their texts without the stamp, reporting
 * malformed lines as non-fatal GoogleTest failures.
 */
#include "testing/log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testing_support {

std::vector<std::string> appended_events(const std::string& log, size_t from,
                                         const std::string& stamp) {
  constexpr size_t kStampSize = 22;  // "MM/DD/YY | HH:MM:SS | "
  const std::string added = log.substr(std::min(from, log.size()));
  std::vector<std::string> events;
  size_t start = 0;
  for (size_t end; (end = added.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = added.substr(start, end - start);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.rfind(stamp, 0), 0u) << line;
    // A failed check above does not stop the loop, so a line under 22 characters can arrive here
    // and yields an empty text.
    events.push_back(line.substr(std::min(kStampSize, line.size())));
  }
  EXPECT_EQ(start, added.size()) << "a line without CR LF: " << added.substr(start);
  return events;
}

}  // namespace testing_support
