#include "common/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VersionLine, NamesProgramBuildTypeAndCompiler) {
  const std::string line = tamb::version_line("velan");
  EXPECT_EQ(line.rfind("velan 02.18.92 (", 0), 0u) << line;
  const std::string type = tamb::build_type();
  EXPECT_NE(
      line.find(type.empty() ? "(no build type, compiler " : "(" + type + " build, compiler "),
      std::string::npos)
      << line;
  EXPECT_EQ(line.substr(line.size() - 2), ")\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
