#include "common/version.h"

namespace tamb {

const char* build_kind() {
#ifdef NDEBUG
  return "release";
#else
  return "debug";
#endif
}

std::string version_line(std::string_view program) {
  return std::string(program) + " " + kSuiteVersion + " (" + build_kind() + " build, compiler " +
         __VERSION__ + ")\n";
}

}  // namespace tamb
