/*
 * Builds the --version text from the program's name, kSuiteVersion, the build type fixed at
 * compile time and the compiler's own version string.
 */
#include "common/version.h"

#ifndef VELANTRIX_BUILD_TYPE
#define VELANTRIX_BUILD_TYPE ""
#endif

namespace tamb {

const char* build_type() {
  return VELANTRIX_BUILD_TYPE;
}

std::string version_line(std::string_view program) {
  const std::string type = build_type();
  return std::string(program) + " " + kSuiteVersion + " (" +
         (type.empty() ? std::string("no build type") : type + " build") + ", compiler " +
         __VERSION__ + ")\n";
}

}  // namespace tamb
