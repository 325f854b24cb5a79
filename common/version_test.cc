#include "common/version.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionLine, NamesProgramReleaseBuildAndCompiler) {
  const std::string line = tamb::version_line("velan");
  EXPECT_EQ(line.rfind("velan 02.18.92 (", 0), 0u) << line;
  EXPECT_NE(line.find(std::string(tamb::build_kind()) + " build, compiler "), std::string::npos)
      << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(VersionLine, BuildKindFollowsTheBuildType) {
#ifdef NDEBUG
  EXPECT_STREQ(tamb::build_kind(), "release");
#else
  EXPECT_STREQ(tamb::build_kind(), "debug");
#endif
}

}  // namespace
