// The start-up of mobra: command line, configuration, door session; then the
// booking door's menu. main() is this call. Returns the program's exit status.
#pragma once

namespace booking {

// mobra <configuration file> <reservation file> <drop file path> [PORT options]
int run_mobra(int argc, const char* const* argv);

}  // namespace booking
