/*
 * Builds a single-node configuration record in memory and writes its encoded form to disk, so a
 * test can change fields between the two calls.
 */
#include "testing/site_config.h"

#include "testing/temp_dir.h"

namespace testing_support {

tamb::ConfigRecord site_config(const std::string& files_path, const std::string& time_zone) {
  tamb::ConfigRecord c;
  c.grace_period = 600;
  c.max_reservations = 1;
  c.permanent_security = 999999;
  c.multinode = 'N';
  c.lock_held = ' ';
  c.node_count = 1;
  tamb::set_text(c.time_zone, time_zone);
  if (!files_path.empty()) tamb::set_text(c.files_path, files_path);
  return c;
}

void write_config(const std::string& path, const tamb::ConfigRecord& config) {
  const tamb::ConfigBytes bytes = tamb::encode_config(config);
  // The iterator pair keeps zero bytes, where a C string would end.
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace testing_support
