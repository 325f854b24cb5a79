#include "common/version.h"

#include <gtest/gtest.h>

#include <fstream>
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

// The manual pages are written by hand; each names the suite's version in its
// title line, so a new version that misses one fails here.
TEST(SuiteVersion, IsTheOneEveryManualPageNames) {
  for (const char* page : {"velan", "mobra", "kilto", "tadjust", "velantrix-sharecheck"}) {
    const std::string path = std::string(SOURCE_DIR) + "/docs/man/" + page + ".1";
    std::ifstream in(path);
    std::string title;
    ASSERT_TRUE(std::getline(in, title)) << path;
    EXPECT_NE(title.find(std::string("\"Velantrix ") + tamb::kSuiteVersion + "\""),
              std::string::npos)
        << path << ": " << title;
  }
}

}  // namespace
