// velantrix-sharecheck as the package installs it: the program, its manual page
// and the recipe for nodes on several hosts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::on_path;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;

// Installs the finished build into a throwaway prefix, then compares and runs the copies found
// there, not those in the build tree. The install has to succeed first, because the later checks
// depend on what it puts in the prefix. The manual page comes last, so that a machine without man
// still gets the other checks.
TEST(SharecheckInstalled, ProgramPageAndRecipeAreInPlaceAndAnswer) {
  TempDir prefix;
  // Each parent_path drops one component: /b/src/velan gives /b, which must be the build tree's
  // top for cmake --install.
  const std::string build =
      std::filesystem::path(VELAN_BIN).parent_path().parent_path().string();
  Outcome install = run_program({"cmake", "--install", build, "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::string program = prefix.path() + "/bin/velantrix-sharecheck";
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  const std::string recipe = read_file(std::string(SOURCE_DIR) + "/docs/several-hosts.md");
  ASSERT_NE(recipe.find("# Nodes on several hosts"), std::string::npos);
  EXPECT_EQ(read_file(prefix.path() + "/share/doc/velantrix/several-hosts.md"), recipe);

  // Starts empty, so the is_empty check below shows that neither option leaves a file behind.
  TempDir cwd;
  Outcome help = run_program({program, "--help"}, cwd.path());
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(help.out.rfind("usage: velantrix-sharecheck ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Files:"), std::string::npos);
  Outcome version = run_program({program, "--version"}, cwd.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("velantrix-sharecheck 02.18.92 (", 0), 0u) << version.out;
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));

  if (!on_path("man")) {
    SKIP_UNLESS_CI("man (man-db) is not installed");
  }
  // --warnings sends formatting complaints to stderr, which must stay empty; cat keeps a pager
  // from waiting for keys.
  Outcome page = run_program(
      {"man", "--warnings", "-l", prefix.path() + "/share/man/man1/velantrix-sharecheck.1.gz"}, "",
      {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.err, "");
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS",
                              "EXAMPLES"})
    EXPECT_NE(page.out.find(section), std::string::npos) << section;
}

}  // namespace
