/*
 * Checks the reservation file's reader and its write protocols by comparing whole files, byte for
 * byte, with contents built here from single records. The small helpers build those records and
 * bytes, and the fixture gives each test a fresh directory, a configuration and a node lock to run
 * in. Failures are brought about in three ways: a replaced rename, resource limits set in a forked
 * child, and a Files object that makes calls fail in turn. After a failure the tests look at what
 * is left on disk as well as at the returned status, since a caller relies on both.
 */
#include "common/reservation_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/faulty_files.h"
#include "testing/temp_dir.h"

namespace {
// Set by a test to make the next renames fail with this errno; even root cannot
// otherwise make a rename inside its own temporary directory fail.
int g_rename_errno = 0;
}  // namespace

// A definition in the program itself is found before the C library's when calls are linked
// dynamically, so the rename made deep inside a rewrite lands here too. With g_rename_errno at 0
// it passes straight through.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (g_rename_errno != 0) {
    errno = g_rename_errno;
    return -1;
  }
  using RenameFn = int (*)(const char*, const char*);
  // RTLD_NEXT asks for the next definition after this one; a plain lookup by name could find this
  // function again and recurse without end. Being static, the pointer is looked up once.
  static RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

namespace tamb {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Holder and booker get the same text. A test that must tell the two fields apart overwrites
// booked_by afterwards.
ReservationRecord make_record(char status, const std::string& date, int32_t start,
                              const std::string& holder) {
  ReservationRecord r;
  r.status = status;
  set_text(r.date, date);
  r.start_seconds = start;
  set_text(r.holder, holder);
  set_text(r.booked_by, holder);
  return r;
}

std::string bytes_of(const ReservationRecord& r) {
  ReservationBytes b = encode_reservation(r);
  return std::string(b.begin(), b.end());
}

// Spelled out by hand, 1 + 185 = 186 bytes, rather than taken from encode_reservation, so that a
// mistake in the encoder cannot hide in the expected value.
std::string header_bytes() { return "H" + std::string(185, '\0'); }

// The number goes into the holder's text, so records stay distinct although the start hour wraps:
// 1 and 25 both start at 3600, but as "Caller 1" and "Caller 25". A record lost, doubled or moved
// therefore shows in a comparison.
std::string pending(int i) {
  return bytes_of(make_record('P', "20240101", 3600 * (i % 24), "Caller " + std::to_string(i)));
}

// The inode tells a file replaced by rename from the old one, even when the contents are equal;
// time and size show a write in place.
struct FileId {
  ino_t inode;
  struct timespec mtime;
  off_t size;
};
FileId id_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim, st.st_size};
}
void expect_untouched(const FileId& before, const std::string& path) {
  FileId after = id_of(path);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(after.size, before.size);
}

// Expected bytes are placed by hand at fixed offsets: status at 0, date from 1, start from 10 with
// its lowest byte first, holder from 14, booker from 50. What is not set stays zero, so the
// encoder must also clear the unused end of each text. Files already on disk depend on this
// layout.
TEST(ReservationRecordTest, EncodesFieldsAtTheirOffsets) {
  ReservationRecord r = make_record('P', "19920305", 36000 + 1800, "John Smith");
  set_text(r.booked_by, "Jane Doe");
  std::string expected(186, '\0');
  expected[0] = 'P';
  std::memcpy(&expected[1], "19920305", 8);
  expected[10] = '\xA8';  // 37800 = 0x000093A8
  expected[11] = '\x93';
  expected[12] = 0;
  expected[13] = 0;
  std::memcpy(&expected[14], "John Smith", 10);
  std::memcpy(&expected[50], "Jane Doe", 8);
  EXPECT_EQ(bytes_of(r), expected);
  EXPECT_EQ(decode_reservation(reinterpret_cast<const uint8_t*>(expected.data())), r);
}

TEST(ReservationRecordTest, NegativeStartAndDailyRoundTrip) {
  ReservationRecord r = make_record('E', "DAILY", -1, "x");
  std::string bytes = bytes_of(r);
  // The length 6 is given because a string built from the literal alone would stop before the zero
  // byte, and the terminator would go unchecked.
  EXPECT_EQ(bytes.substr(1, 6), std::string("DAILY\0", 6));
  // In two's complement -1 is four 0xFF bytes; decoding must bring the sign back rather than yield
  // a large positive number.
  EXPECT_EQ(bytes.substr(10, 4), "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(decode_reservation(reinterpret_cast<const uint8_t*>(bytes.data())), r);
  EXPECT_TRUE(r.pending());
}

TEST(ReservationRecordTest, HeaderIsHFollowedBy185Zeros) {
  EXPECT_EQ(bytes_of(header_record()), header_bytes());
  EXPECT_FALSE(header_record().pending());
}

// The lock is built from config before the constructor's body fills config in, and one test
// changes multinode later still. The tests therefore count on the lock seeing config as it is when
// the lock is taken.
class ReservationFileTest : public ::testing::Test {
 protected:
  ReservationFileTest() : lock(config) {
    config.multinode = 'Y';
    set_text(config.files_path, dir.path() + "/");
  }
  // Runs even when an ASSERT leaves a test early, so a rename failure set by one test cannot reach
  // the next.
  ~ReservationFileTest() override { g_rename_errno = 0; }

  std::string path() const { return dir.file("velan.res"); }
  // The count includes the header: write_records(3) writes the header, pending(1) and pending(2),
  // 558 bytes, so that pending(i) sits at position i. The tail is added as it stands, to play a
  // write cut short.
  void write_records(int count, const std::string& tail = "") {
    std::string bytes = header_bytes();
    for (int i = 1; i < count; ++i) bytes += pending(i);
    write_file(path(), bytes + tail);
  }
  // Reads to the end before asking about the torn tail, which the reader can only know once it has
  // got there. A failed open is recorded and gives an empty list.
  std::vector<ReservationRecord> scan(bool* torn = nullptr) {
    std::vector<ReservationRecord> records;
    ReservationReader reader;
    EXPECT_TRUE(reader.open(path()).ok());
    ReservationRecord r;
    while (reader.next(r)) records.push_back(r);
    if (torn) *torn = reader.torn_tail();
    return records;
  }

  // Members are built in this order and destroyed in reverse: the lock needs config to exist
  // first, and the directory must outlast both.
  TempDir dir;
  ConfigRecord config;
  NodeLock lock;
};

// The lock file left in the directory is the evidence that the lock was taken, and depth 0 that it
// was released again.
TEST_F(ReservationFileTest, CreateIfMissingWritesOneHeaderRecordUnderTheLock) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(create_if_missing(path(), "velan.tmp", lock).ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(path()), header_bytes());
  EXPECT_TRUE(file_exists(dir.file("tamb.lck")));
  EXPECT_EQ(lock.depth(), 0);
}

// Three bytes are no valid reservation file, yet they stay: existence alone decides, and contents
// are not judged at start. The absent lock file shows that the check comes before the lock.
TEST_F(ReservationFileTest, CreateIfMissingLeavesAnExistingFileAndTakesNoLock) {
  write_file(path(), "abc");
  FileId before = id_of(path());
  EXPECT_TRUE(create_if_missing(path(), "velan.tmp", lock).ok());
  expect_untouched(before, path());
  EXPECT_EQ(read_file(path()), "abc");
  EXPECT_FALSE(file_exists(dir.file("tamb.lck")));
}

// Directories are not made on the way. The failure comes back as a missing() status, which a
// caller can tell from other errors.
TEST_F(ReservationFileTest, CreateIfMissingInAMissingDirectoryReportsNothing) {
  config.multinode = 'N';
  EXPECT_TRUE(create_if_missing(dir.file("no/such/velan.res"), "velan.tmp", lock).missing());
  EXPECT_FALSE(file_exists(dir.file("no/such/velan.res")));
}

TEST_F(ReservationFileTest, ScanReadsRecordsAcrossBufferRefills) {
  const int block = static_cast<int>(kRecordsPerBlock);
  // The counts lie just below, at and just above a full block, and one record past two blocks,
  // where a mistake in refilling the buffer would lose or repeat a record.
  for (int count : {block - 1, block, block + 1, 2 * block + 1}) {
    // 352 records and 64 bytes end at the 64 KiB a read takes.
    for (size_t tail : {size_t{0}, size_t{1}, size_t{64}, size_t{185}}) {
      SCOPED_TRACE(std::to_string(count) + " records, tail " + std::to_string(tail));
      write_records(count, std::string(tail, 'x'));
      bool torn = false;
      std::vector<ReservationRecord> records = scan(&torn);
      // Must stop the test when it fails, because the lines below index up to count.
      ASSERT_EQ(records.size(), static_cast<size_t>(count));
      EXPECT_EQ(torn, tail != 0);
      EXPECT_EQ(records[0], header_record());
      for (int i = 1; i < count; ++i)
        ASSERT_EQ(bytes_of(records[i]), pending(i)) << "position " << i;
    }
  }
}

// The buffer is sized from the file's length at open; what is appended before
// the reader has seen the end is read too, as a plain read loop would.
TEST_F(ReservationFileTest, ScanOfAFileThatGrowsMeanwhileReadsToTheNewEnd) {
  // Two full blocks at open make a buffer sized for the old length come out too small for the 1000
  // records added later, so the reader has to refill past the end it first saw.
  const int first = 2 * static_cast<int>(kRecordsPerBlock);
  write_records(first);
  ReservationReader reader;
  ASSERT_TRUE(reader.open(path()).ok());
  ReservationRecord r;
  ASSERT_TRUE(reader.next(r));
  std::string more;
  for (int i = first; i < first + 1000; ++i) more += pending(i);
  {
    std::ofstream out(path(), std::ios::binary | std::ios::app);
    out << more;
  }
  // Counting starts at 1 since the header was read before the append; count is thus the position
  // of the record just read.
  int count = 1;
  for (; reader.next(r); ++count)
    ASSERT_EQ(bytes_of(r), pending(count)) << "position " << count;
  EXPECT_EQ(count, first + 1000);
  EXPECT_FALSE(reader.torn_tail());
}

// Stopped at the length seen at open (the sysop's listing), the reader gives the
// file as it was then: a booking appended meanwhile, whole or half written, stays
// out, across buffer refills too.
TEST_F(ReservationFileTest, AScanStoppedAtTheLengthAtOpenLeavesLaterAppendsOut) {
  // Three records come in with the first read, before anything is appended, while the larger file
  // needs further reads after the append. The limit has to hold in both cases.
  for (int first : {3, 2 * static_cast<int>(kRecordsPerBlock) + 5}) {
    SCOPED_TRACE(first);
    write_records(first);
    ReservationReader reader;
    ASSERT_TRUE(reader.open(path()).ok());
    EXPECT_EQ(reader.size_at_open(), static_cast<off_t>(first) * 186);
    reader.stop_at(reader.size_at_open());
    ReservationRecord r;
    ASSERT_TRUE(reader.next(r));
    {
      std::ofstream out(path(), std::ios::binary | std::ios::app);
      // One whole record and 90 bytes of another. Without the stop the scan would return one
      // record too many and then report a torn tail.
      out << pending(first) << pending(first + 1).substr(0, 90);
    }
    int count = 1;
    for (; reader.next(r); ++count) ASSERT_EQ(bytes_of(r), pending(count)) << count;
    EXPECT_EQ(count, first);
    EXPECT_FALSE(reader.torn_tail());
    EXPECT_FALSE(reader.read_failed());
  }
}

// Tries each length from 0 to 558. For example 371 bytes give one record and a torn tail of 185,
// 372 give two records and no tail, and an empty file gives neither records nor a tail.
TEST_F(ReservationFileTest, ScanStopsAtTheLastWholeRecordForEveryLength) {
  write_records(3);
  const std::string whole = read_file(path());
  for (size_t length = 0; length <= whole.size(); ++length) {
    write_file(path(), whole.substr(0, length));
    bool torn = false;
    std::vector<ReservationRecord> records = scan(&torn);
    ASSERT_EQ(records.size(), length / 186) << "length " << length;
    ASSERT_EQ(torn, length % 186 != 0) << "length " << length;
  }
}

// A reader whose open failed may still be asked for records: it answers as an empty file would, so
// a loop over it simply ends.
TEST_F(ReservationFileTest, MissingFileCannotBeOpenedAndHasNoRecords) {
  ReservationReader reader;
  EXPECT_FALSE(reader.open(path()).ok());
  ReservationRecord r;
  EXPECT_FALSE(reader.next(r));
  EXPECT_FALSE(reader.torn_tail());
}

TEST_F(ReservationFileTest, AppendAddsOneRecordAtTheEnd) {
  write_records(2);
  ReservationRecord r = make_record('P', "20240102", 7200, "Jane Doe");
  EXPECT_TRUE(append_reservation(path(), r).ok());
  EXPECT_EQ(read_file(path()), header_bytes() + pending(1) + bytes_of(r));
}

// The file has 472 bytes; 472 % 186 is 100, so it is cut to 372 before the new record goes in. The
// cut is allowed because the first record's status is 'H'.
TEST_F(ReservationFileTest, AppendCutsATornTailOffFirst) {
  write_records(2, std::string(100, 'x'));
  ReservationRecord r = make_record('P', "20240102", 7200, "Jane Doe");
  EXPECT_TRUE(append_reservation(path(), r).ok());
  EXPECT_EQ(read_file(path()), header_bytes() + pending(1) + bytes_of(r));
}

TEST_F(ReservationFileTest, AppendToAMissingFileStoresNothing) {
  EXPECT_TRUE(append_reservation(path(), make_record('P', "20240102", 0, "x")).missing());
  EXPECT_FALSE(file_exists(path()));
}

// The file starts at 382 bytes and is cut to 372. The limit of 422 lets 50 bytes of the new record
// in before the write fails, and these must be cut off again. This runs in a child because the
// limit holds for the whole process, and a lowered hard limit cannot be raised again without
// privilege.
TEST_F(ReservationFileTest, AppendThatCannotBeWrittenWholeLeavesTheFileAsBefore) {
  write_records(2, std::string(10, 'x'));
  // A file size limit below the new end makes the write come up short (or fail).
  pid_t pid = fork();
  if (pid == 0) {
    // Going over the limit raises SIGXFSZ, which by default ends the process; ignored, it leaves
    // the write to fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {static_cast<rlim_t>(2 * 186 + 50), static_cast<rlim_t>(2 * 186 + 50)};
    setrlimit(RLIMIT_FSIZE, &limit);
    const FileStatus result = append_reservation(path(), make_record('P', "20240102", 0, "x"));
    // _exit leaves without running the fixture's destructors in the child, so cleaning up stays
    // with the parent. The exit code is the only result that gets back: 0 for EFBIG, 1 for
    // anything else, success included.
    _exit(result.error_number() == EFBIG ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The torn tail is gone although the booking failed: it was cut before the write, and it was no
  // record.
  EXPECT_EQ(read_file(path()), header_bytes() + pending(1));
}

TEST_F(ReservationFileTest, RewriteThatChangesNothingWritesNothing) {
  write_records(5);
  FileId before = id_of(path());
  std::vector<long> positions;
  RewriteOutcome outcome = rewrite_reservations(
      path(), "velan.tmp", [&](const ReservationRecord& r, long position) {
        // A replacement equal to the record already there counts as kept, since the encoded bytes
        // are compared. The list of positions shows that the decision was asked once for each
        // record, in order.
        positions.push_back(position);
        return position == 2 ? RewriteAction::replace(r) : RewriteAction::keep();
      });
  EXPECT_TRUE(outcome.status.ok());
  EXPECT_FALSE(outcome.changed);
  EXPECT_EQ(positions, (std::vector<long>{0, 1, 2, 3, 4}));
  expect_untouched(before, path());
  EXPECT_FALSE(file_exists(dir.file("velan.tmp")));
}

TEST_F(ReservationFileTest, RewriteDropsATornTailEvenWhenEveryRecordIsKept) {
  write_records(3, std::string(40, 'x'));
  RewriteOutcome outcome = rewrite_reservations(
      path(), "velan.tmp", [](const ReservationRecord&, long) { return RewriteAction::keep(); });
  EXPECT_TRUE(outcome.status.ok());
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(read_file(path()), header_bytes() + pending(1) + pending(2));
}

// Multiples of 3 are tested first, so 15 is dropped and not replaced. Of the 1000 records 333 go
// and 667 stay, 124062 bytes. The first change is at position 3, so positions 0 to 2 are copied as
// a block and the rest pass through the output buffer, which is filled and written more than once.
TEST_F(ReservationFileTest, RewriteOfAThousandRecordsKeepsReplacesAndDrops) {
  write_records(1000);
  RewriteOutcome outcome = rewrite_reservations(
      path(), "mobra.tmp", [](const ReservationRecord& r, long position) {
        if (position != 0 && position % 3 == 0) return RewriteAction::drop();
        if (position % 5 == 0 && position != 0) {
          ReservationRecord honoured = r;
          honoured.status = 'I';
          return RewriteAction::replace(honoured);
        }
        return RewriteAction::keep();
      });
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_TRUE(outcome.changed);
  std::string expected = header_bytes();
  for (int i = 1; i < 1000; ++i) {
    if (i % 3 == 0) continue;
    std::string record = pending(i);
    if (i % 5 == 0) record[0] = 'I';
    expected += record;
  }
  std::string got = read_file(path());
  EXPECT_EQ(got.size(), expected.size());
  // Compared as a bool so that a mismatch does not print both files, over 120 KB each, into the
  // log; the size check above gives the first hint.
  EXPECT_TRUE(got == expected);
  EXPECT_FALSE(file_exists(dir.file("mobra.tmp")));
}

TEST_F(ReservationFileTest, RewriteKeepsTheFilePermissions) {
  write_records(3);
  // 0640 differs both from the 0600 the temporary file is created with and from the 0644 used when
  // the old mode cannot be read, so only a copied mode passes.
  ASSERT_EQ(chmod(path().c_str(), 0640), 0);
  rewrite_reservations(path(), "velan.tmp",
                       [](const ReservationRecord&, long p) {
                         return p == 1 ? RewriteAction::drop() : RewriteAction::keep();
                       });
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ReservationFileTest, RewriteReplacesAStaleTemporaryFile) {
  write_records(3);
  write_file(dir.file("velan.tmp"), "left over from a crash");
  RewriteOutcome outcome = rewrite_reservations(
      path(), "velan.tmp",
      [](const ReservationRecord&, long p) { return p == 1 ? RewriteAction::drop() : RewriteAction::keep(); });
  EXPECT_TRUE(outcome.status.ok());
  EXPECT_EQ(read_file(path()), header_bytes() + pending(2));
  EXPECT_FALSE(file_exists(dir.file("velan.tmp")));
}

// A path without a slash has an empty directory part, which leaves the bare name, relative to the
// current directory. Staying in the same directory keeps the final rename within one file system.
TEST_F(ReservationFileTest, RewriteWritesTheTemporaryFileBesideTheReservationFile) {
  EXPECT_EQ(temp_path_for("/bbs/data/velan.res", "velan.tmp"), "/bbs/data/velan.tmp");
  EXPECT_EQ(temp_path_for("velan.res", "mobra.tmp"), "mobra.tmp");
  EXPECT_EQ(temp_path_for("./velan.res", "mobra.tmp"), "./mobra.tmp");
}

TEST_F(ReservationFileTest, RewriteThatCannotCreateItsTemporaryFileLeavesTheOriginal) {
  write_records(4);
  const std::string original = read_file(path());
  FileId before = id_of(path());
  // A non-empty directory where the temporary file belongs: root cannot unlink it.
  ASSERT_EQ(mkdir(dir.file("velan.tmp").c_str(), 0755), 0);
  write_file(dir.file("velan.tmp/keep"), "k");
  RewriteOutcome outcome = rewrite_reservations(
      path(), "velan.tmp", [](const ReservationRecord&, long) { return RewriteAction::drop(); });
  EXPECT_FALSE(outcome.status.ok());
  // The reservation file itself was opened and read, so this is a failed rewrite and not one that
  // was never begun, even though no byte was written.
  EXPECT_FALSE(outcome.not_opened);
  EXPECT_FALSE(outcome.changed);
  EXPECT_EQ(outcome.status.path(), dir.file("velan.tmp")) << outcome.status.message();
  EXPECT_EQ(read_file(path()), original);
  expect_untouched(before, path());
  EXPECT_EQ(read_file(dir.file("velan.tmp/keep")), "k");
}

// The rename comes last, after the new file is written, synced and closed, so this is the latest
// failure that must still leave the old file in place. The status names the reservation file, not
// the temporary one.
TEST_F(ReservationFileTest, RewriteWhoseRenameFailsLeavesTheOriginalAndRemovesTheTemp) {
  write_records(4);
  const std::string original = read_file(path());
  FileId before = id_of(path());
  g_rename_errno = EXDEV;
  RewriteOutcome outcome = rewrite_reservations(
      path(), "velan.tmp", [](const ReservationRecord&, long p) {
        return p == 2 ? RewriteAction::drop() : RewriteAction::keep();
      });
  // Cleared before the checks, so that no later rename in this process is affected.
  g_rename_errno = 0;
  EXPECT_EQ(outcome.status.op(), FileOp::kRename);
  EXPECT_FALSE(outcome.not_opened);
  EXPECT_FALSE(outcome.changed);
  EXPECT_EQ(outcome.status.path(), path()) << outcome.status.message();
  EXPECT_EQ(read_file(path()), original);
  expect_untouched(before, path());
  EXPECT_FALSE(file_exists(dir.file("velan.tmp")));
}

TEST_F(ReservationFileTest, RewriteOfAMissingFileChangesNothing) {
  RewriteOutcome outcome = rewrite_reservations(
      path(), "velan.tmp", [](const ReservationRecord&, long) { return RewriteAction::drop(); });
  EXPECT_TRUE(outcome.not_opened);
  EXPECT_TRUE(outcome.status.missing());
  EXPECT_EQ(outcome.status.path(), path());
  EXPECT_FALSE(file_exists(path()));
  EXPECT_FALSE(file_exists(dir.file("velan.tmp")));
}

#if !defined(__SANITIZE_ADDRESS__)
// The first number in statm is the process's whole virtual size in pages, the quantity RLIMIT_AS
// limits. AddressSanitizer reserves a huge range of addresses, which would make such a limit
// meaningless.
long address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

TEST_F(ReservationFileTest, ScanAndRewriteRunInFixedMemoryWhateverTheFileSize) {
  // 256 MiB of records (sparse, so cheap to make), read under an address-space
  // limit of 32 MiB above what the process already has.
  write_file(path(), header_bytes());
  // 268435456 / 186 rounds down to 1443201; multiplied back, the length is a whole number of
  // records, so no torn tail comes into play.
  const off_t records = (256 << 20) / 186;
  ASSERT_EQ(truncate(path().c_str(), records * 186), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Measured in the child, after the fork, so the 32 MiB is headroom over what this very process
    // has mapped. Loading the 256 MiB file whole would exceed it.
    rlim_t cap = static_cast<rlim_t>(address_space_bytes() + (32 << 20));
    struct rlimit limit {cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    long seen = 0;
    RewriteOutcome outcome = rewrite_reservations(
        path(), "velan.tmp", [&](const ReservationRecord&, long position) {
          ++seen;
          return position == 0 ? RewriteAction::keep() : RewriteAction::drop();
        });
    // The count guards against a rewrite that ends early and still reports success.
    bool ok = outcome.status.ok() && seen >= records;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path()), header_bytes());
}
#endif

// Each write protocol through the faulty Files: every call it makes fails in
// turn, and each write comes back short. What a failure leaves is what the
// design promises (docs/architecture.md, "what a failure leaves").
class ReservationProtocolFaults : public ::testing::Test {
 protected:
  // The node lock is real and its file made beforehand: its own faults are the
  // node lock's tests'.
  struct Node {
    // As in the fixture above, config is filled after the lock is built from it. Having the lock
    // file there already keeps its creation out of what these tests exercise.
    explicit Node(const std::string& dir) : lock(config) {
      config.multinode = 'Y';
      set_text(config.files_path, dir + "/");
      write_file(dir + "/tamb.lck", "Velantrix");
    }
    ConfigRecord config;
    NodeLock lock;
  };
  static std::string res(const std::string& dir) { return dir + "/velan.res"; }
  static std::string three_records() { return header_bytes() + pending(1) + pending(2); }
  using DirectoryState = testing_support::DirectoryState;
};

TEST_F(ReservationProtocolFaults, CreateLeavesNoFileOrTheWholeHeaderRecord) {
  std::unique_ptr<Node> node;
  testing_support::WriteProtocol create;
  // A new Node replaces the last one, because the directory, and with it the lock file's path, is
  // given anew with each call.
  create.prepare = [&](Files&, const std::string& dir) { node = std::make_unique<Node>(dir); };
  create.run = [&](Files& files, const std::string& dir) {
    return create_if_missing(res(dir), "velan.tmp", node->lock, files);
  };
  // A temporary file that could not be removed once the file was linked into
  // place: the file is whole.
  create.also_left = [](const DirectoryState& left, const DirectoryState&,
                        const DirectoryState& done, const FileStatus& status) {
    // Besides the untouched and the finished state, this one is allowed: everything is as after
    // success, and the status reports only the failed removal.
    return left == done && status.op() == FileOp::kRemove;
  };
  // The lower bound keeps the test from passing on a sweep that tried next to nothing.
  EXPECT_GT(testing_support::sweep_write_protocol(create), 10);
}

TEST_F(ReservationProtocolFaults, AppendIsStoredAndSyncedOrCutBackOff) {
  const ReservationRecord booking = make_record('P', "20240102", 7200, "Jane Doe");
  for (const std::string& tail : {std::string(), std::string(100, 'x')}) {
    SCOPED_TRACE(tail.empty() ? "a whole file" : "a torn tail");
    testing_support::WriteProtocol append;
    append.prepare = [&](Files&, const std::string& dir) {
      write_file(res(dir), three_records() + tail);
    };
    append.run = [&](Files& files, const std::string& dir) {
      return append_reservation(res(dir), booking, files);
    };
    // The torn tail is cut first; a booking that then fails leaves the file
    // without it, which is the file's records as they were.
    append.also_left = [](const DirectoryState& left, const DirectoryState& before,
                          const DirectoryState&, const FileStatus&) {
      // With the torn tail, 658 - 658 % 186 = 558, the three whole records. Without a tail nothing
      // is subtracted, and the file must equal what it was. The size check also rules out a stray
      // file left beside it.
      const std::string& was = before.at("velan.res");
      return left.size() == 1 &&
             left.at("velan.res") == was.substr(0, was.size() - was.size() % 186);
    };
    EXPECT_GT(testing_support::sweep_write_protocol(append), 6);
  }
}

TEST_F(ReservationProtocolFaults, RewriteLeavesTheOldFileOrTheNewOne) {
  // A purge that drops the first pending record, and one that only drops a
  // torn tail.
  for (const std::string& tail : {std::string(), std::string(50, 'x')}) {
    SCOPED_TRACE(tail.empty() ? "a record dropped" : "a torn tail dropped");
    testing_support::WriteProtocol rewrite;
    rewrite.prepare = [&](Files&, const std::string& dir) {
      write_file(res(dir), three_records() + tail);
    };
    rewrite.run = [&](Files& files, const std::string& dir) {
      // Asking for a snapshot brings the second descriptor and the reading of the new file's state
      // into the sweep; a failure there must not turn a finished rewrite into a failed one.
      FileSnapshot written;
      const RewriteOutcome outcome = rewrite_records(
          res(dir), "velan.tmp",
          [&](const uint8_t*, long position, ReservationRecord&) {
            // The drop happens only when there is no tail. With one, each record is kept and the
            // 50 torn bytes alone cause the rewrite.
            return position == 1 && tail.empty() ? RewriteAction::kDrop : RewriteAction::kKeep;
          },
          &written, files);
      // Once the rename is done, only the directory sync can still fail, and that is reported as
      // in doubt. An outcome with any other failure must therefore say that nothing changed.
      EXPECT_EQ(outcome.changed, outcome.status.ok() || outcome.status.in_doubt());
      return outcome.status;
    };
    rewrite.also_left = [](const DirectoryState& left, const DirectoryState&,
                           const DirectoryState& done,
                           const FileStatus& status) { return left == done && status.in_doubt(); };
    EXPECT_GT(testing_support::sweep_write_protocol(rewrite), 15);
  }
}

// Takes the same faults through the one-record rewrite. Position 1 is the first booking after the
// header, so the drop has records on both sides to copy.
TEST_F(ReservationProtocolFaults, CancelRewriteLeavesTheOldFileOrTheNewOne) {
  testing_support::WriteProtocol cancel;
  cancel.prepare = [](Files&, const std::string& dir) { write_file(res(dir), three_records()); };
  cancel.run = [](Files& files, const std::string& dir) {
    bool found = false;
    const RewriteOutcome outcome = rewrite_one_record(
        res(dir), "mobra.tmp", 1, [](const uint8_t*) { return RewriteAction::kDrop; }, found,
        files);
    // A failure may come before the record is reached, and found is then false; success without
    // having found it would mean the wrong thing was written.
    EXPECT_TRUE(found || !outcome.status.ok());
    EXPECT_EQ(outcome.changed, outcome.status.ok() || outcome.status.in_doubt());
    return outcome.status;
  };
  // The new file under the right name is accepted together with an error only when the status says
  // in doubt: the rename took effect, but it may not survive a power loss.
  cancel.also_left = [](const DirectoryState& left, const DirectoryState&,
                        const DirectoryState& done,
                        const FileStatus& status) { return left == done && status.in_doubt(); };
  EXPECT_GT(testing_support::sweep_write_protocol(cancel), 15);
}

}  // namespace
}  // namespace tamb
