// The version of the suite and of this build, one text for all four programs:
// the banners show kSuiteVersion, --version shows version_line().
#pragma once

#include <string>
#include <string_view>

namespace tamb {

// The release the file formats and screens belong to; the one declaration of
// it: CMake takes the package's version from this line, and no program keeps a
// name of its own for it.
inline constexpr char kSuiteVersion[] = "02.18.92";

// The build type CMake was given ("Release", "None", "Debug", ...); empty when
// none was given.
const char* build_type();

// "<program> 02.18.92 (Release build, compiler 12.2.0)" and a line end.
std::string version_line(std::string_view program);

}  // namespace tamb
