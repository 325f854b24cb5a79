// The command line of velan: configuration file, reservation file and drop-file
// path by position, an optional -n<node>, and up to two port options.
#pragma once

#include <string>
#include <vector>

namespace tamb {

struct VelanArguments {
  std::string config_path;       // missing: empty
  std::string reservation_path;  // missing: empty
  std::string drop_path;         // missing: empty
  int node = 0;                  // from the first -n/-N argument; 0 when absent
  // Arguments after the positional ones that contain "PORT" in any case; the
  // first two are handed to door_open.
  std::vector<std::string> port_options;
};

VelanArguments parse_velan_arguments(int argc, const char* const* argv);

}  // namespace tamb
