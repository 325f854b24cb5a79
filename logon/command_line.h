// The command line of velan: configuration file, reservation file and drop-file
// path by position, an optional -n<node>, up to two port options, and --result.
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
  // --result FILE (or --result=FILE) after the positional arguments: where the
  // decision is written for the BBS. Empty: not asked for.
  std::string result_path;
  // What was wrong with velan's own options (empty: nothing).
  std::string error;
};

VelanArguments parse_velan_arguments(int argc, const char* const* argv);

}  // namespace tamb
