// kilto: compiles the sysop's configuration text into the configuration record.
#include <cstdio>
#include <string>
#include <vector>

#include "compiler/console.h"
#include "compiler/kilto_program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto console = tamb::make_standard_console();
  int status = tamb::run_kilto(args, *console);
  std::fflush(stdout);
  return status;
}
