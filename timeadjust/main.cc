// tadjust: gives banked minutes back to RemoteAccess users after a call.
#include <cstdio>
#include <string>
#include <vector>

#include "timeadjust/time_adjuster.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tamb::run_time_adjuster(args, stdout);
}
