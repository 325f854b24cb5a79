/*
 * Pins down how a FileStatus reads as text and what its queries answer. Each status comes from a
 * factory such as error, refused or rename_failed and is then judged by its message, op, code,
 * path or error number. The factories that take no error number, rename_failed and from_errno,
 * depend on the global errno, so it is set directly before the call.
 */
#include "common/file_status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamb {
namespace {

// The texts the sysop and the log read; they are the programs' own and stay as
// they are.
TEST(FileStatusTest, EachFailureReadsAsTheSysopIsTold) {
  struct Case {
    FileStatus status;
    const char* message;
  };
  // The part after the colon is the C library's text for the errno, in its untranslated wording.
  // The op picks the verb: kLink reads as "cannot create", and kSyncDirectory speaks of the
  // directory although the path given is the file's.
  const Case cases[] = {
      {FileStatus(), ""},
      {FileStatus::error(FileOp::kWrite, "/bbs/tamb.log", ENOSPC),
       "cannot write /bbs/tamb.log: No space left on device"},
      {FileStatus::error(FileOp::kSyncDirectory, "/bbs/res.dat", EIO),
       "cannot sync the directory of /bbs/res.dat: Input/output error"},
      {FileStatus::error(FileOp::kLink, "/bbs/res.dat", EACCES),
       "cannot create /bbs/res.dat: Permission denied"},
      {FileStatus::error(FileOp::kSetMode, "/bbs/mobra.tmp", EPERM),
       "cannot set the mode of /bbs/mobra.tmp: Operation not permitted"},
      {FileStatus::not_regular("/bbs/door.sys"), "/bbs/door.sys is not a regular file"},
      {FileStatus::refused(FileCode::kForeignLink, "/bbs/x"),
       "/bbs/x is a link another user made to a file not theirs"},
      {FileStatus::refused(FileCode::kChangedWhileOpened, "/bbs/x"),
       "/bbs/x changed while it was opened"},
      {FileStatus::refused(FileCode::kLinkedReservation, "/bbs/res.dat"),
       "/bbs/res.dat is not a regular file but a symbolic link, and the reservation file is "
       "never used through one (share its directory instead)"},
      {FileStatus::refused(FileCode::kNotSuiteFile, "/bbs/res.dat"),
       "/bbs/res.dat does not start with a reservation file's header record; nothing is "
       "appended"},
      {FileStatus::refused(FileCode::kSharedNode, "/bbs/bank.12", "node \"123\" is long"),
       "/bbs/bank.12 would be shared with another node: node \"123\" is long"},
      {FileStatus::incomplete("/bbs/bank.2"), "/bbs/bank.2 is incomplete"},
      {FileStatus::unknown_version("/bbs/config.ra", "200"),
       "/bbs/config.ra is of an unknown version (200)"},
      {FileStatus::session_ended("/bbs/tamb.lck"),
       "cannot lock /bbs/tamb.lck: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.message(), c.message);
}

TEST(FileStatusTest, ARenameNamesBothFiles) {
  // No call that could change errno may come between this line and rename_failed.
  errno = EXDEV;
  const FileStatus s = FileStatus::rename_failed("/bbs/velan.tmp", "/bbs/res.dat");
  EXPECT_EQ(s.message(), "cannot rename /bbs/velan.tmp to /bbs/res.dat: Invalid cross-device link");
  EXPECT_EQ(s.op(), FileOp::kRename);
  // The message names both files, but path() gives only the target, not the temporary file.
  EXPECT_EQ(s.path(), "/bbs/res.dat");
}

TEST(FileStatusTest, TheQuestionsCallersAskAreAnsweredByOpAndCode) {
  EXPECT_TRUE(FileStatus::error(FileOp::kOpen, "f", ENOENT).missing());
  EXPECT_FALSE(FileStatus::error(FileOp::kOpen, "f", EACCES).missing());
  EXPECT_FALSE(FileStatus::not_regular("f").missing());
  // The errno is EIO in both checks, so it is the op that decides: a failed directory sync leaves
  // the outcome in doubt, a failed sync of the file does not.
  EXPECT_TRUE(FileStatus::error(FileOp::kSyncDirectory, "f", EIO).in_doubt());
  EXPECT_FALSE(FileStatus::error(FileOp::kSync, "f", EIO).in_doubt());
  // A refusal is a failed open, as the doors' "Unable to open" texts need.
  EXPECT_EQ(FileStatus::not_regular("f").op(), FileOp::kOpen);
  EXPECT_EQ(FileStatus::refused(FileCode::kForeignLink, "f").op(), FileOp::kOpen);
  EXPECT_TRUE(FileStatus::refused(FileCode::kForeignLink, "f").is_refused());
  EXPECT_FALSE(FileStatus::not_regular("f").is_refused());
  EXPECT_TRUE(FileStatus::session_ended("l").session_ended());
  EXPECT_EQ(FileStatus::lock_timed_out("l").code(), FileCode::kLockTimedOut);
  // With errno at 0, from_errno falls back to EIO, so a failure still carries an error number.
  errno = 0;
  EXPECT_EQ(FileStatus::from_errno(FileOp::kRead, "f").error_number(), EIO);
  // The first failure is kept.
  const FileStatus first = FileStatus::error(FileOp::kWrite, "a", EIO);
  // Both failures carry EIO, so the path shows which one survived. An ok status on the left gives
  // way to the failure passed in.
  EXPECT_EQ(first.also(FileStatus::error(FileOp::kRemove, "b", EIO)).path(), "a");
  EXPECT_EQ(FileStatus().also(first).path(), "a");
}

}  // namespace
}  // namespace tamb
