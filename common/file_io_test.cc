#include "common/file_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/faulty_files.h"
#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::FaultyFiles;
using testing_support::TempDir;
using testing_support::write_file;

// Another node's rewrite renames a new file into the name while a reader opens
// it (between the open and the look at the name): the reader opens the new
// file; only a name that changes at every look is refused.
TEST(OpenForReadingTest, AFileRenamedIntoPlaceMeanwhileIsOpenedAgain) {
  for (const int renames : {1, 3, 4}) {
    SCOPED_TRACE(std::to_string(renames) + " renames");
    TempDir dir;
    const std::string path = dir.file("resv.dat");
    write_file(path, "old");
    FaultyFiles files;
    int done = 0;
    files.before_each([&](FaultyFiles::Call call, const std::string& at) {
      if (call != FaultyFiles::Call::kLstat || at != path || done == renames) return;
      ++done;
      write_file(dir.file("mobra.tmp"), "new " + std::to_string(done));
      ASSERT_EQ(std::rename(dir.file("mobra.tmp").c_str(), path.c_str()), 0);
    });
    FileHandle file;
    const FileStatus status = open_for_reading(files, path, file);
    if (renames < 4) {
      ASSERT_TRUE(status.ok()) << status.message();
      char text[16] = {};
      size_t got = 0;
      ASSERT_TRUE(read_fully(file, text, sizeof text, got).ok());
      EXPECT_EQ(std::string(text, got), "new " + std::to_string(renames));
    } else {
      EXPECT_EQ(status.code(), FileCode::kChangedWhileOpened);
      EXPECT_FALSE(file.is_open());
    }
  }
}

}  // namespace
}  // namespace tamb
