// The command line of a door, velan's and mobra's alike: configuration file,
// reservation file and drop-file path by position; after them up to two PORT
// options, the kit's options (--line, --charset, --allow-host) and the door's
// own (velan's -n<node> and --result FILE), in any order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "doorkit/line.h"

namespace doorkit {

// What a door takes beyond the files, the PORT options and the kit's options.
struct DoorForm {
  bool node_option = false;    // -n<node>: the node number (velan)
  bool result_option = false;  // --result FILE, also --result=FILE (velan)
  bool list_option = false;    // --list as the first argument (mobra)
};

// --help, --version and --list count only as the first argument: the others
// are file names.
enum class FirstArgument { kNone, kHelp, kVersion, kList };
FirstArgument first_argument(int argc, const char* const* argv, const DoorForm& form);

struct DoorArguments {
  std::string config_path;       // missing: empty
  std::string reservation_path;  // missing: empty
  std::string drop_path;         // missing: empty
  bool files_given = false;      // all three positions are there
  // From the first -n/-N argument anywhere on the line, the files' positions
  // included; 0 when absent or when the door takes no node.
  int node = 0;
  // The first two arguments after the positional ones that contain "PORT" in
  // any case and are no option's value; door_open takes them.
  std::vector<std::string> port_options;
  // --result FILE after the positional arguments: where the decision is written
  // for the BBS. Empty: not asked for.
  std::string result_path;
  // What was wrong with the door's own options (empty: nothing).
  std::string error;
  // The kit's options; their `error` is the door's own when they have none.
  KitOptions kit;

  // The i-th PORT option for door_open, or nullptr.
  const char* port_option(size_t i) const {
    return i < port_options.size() ? port_options[i].c_str() : nullptr;
  }
};

DoorArguments parse_door_arguments(int argc, const char* const* argv, const DoorForm& form);

// Whether an argument names a PORT option: it contains "PORT" in any case.
bool names_port(std::string_view arg);

}  // namespace doorkit
