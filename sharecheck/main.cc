// velantrix-sharecheck: checks a network share before the reservation file is
// kept on it.
#include <cstdio>
#include <string>
#include <vector>

#include "sharecheck/share_check.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = tamb::sharecheck::run_sharecheck(args, stdout, stderr);
  std::fflush(stdout);
  return status;
}
