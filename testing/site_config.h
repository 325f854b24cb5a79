// The configuration record the end-to-end tests start from, and writing it where
// the programs read it.
#pragma once

#include <string>

#include "common/config_record.h"

namespace testing_support {

// What kilto writes from an empty text (grace period 600 s, one pending
// reservation a caller, daily bookings from level 999999, one node, no node lock),
// with `time_zone` and, when given, `files_path`.
tamb::ConfigRecord site_config(const std::string& files_path = "",
                               const std::string& time_zone = "EST");

// The record's 2054 bytes at `path`.
void write_config(const std::string& path, const tamb::ConfigRecord& config);

}  // namespace testing_support
