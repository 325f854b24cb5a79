/*
 * Drives the logon check against small reservation files in a temporary directory, with a fixed
 * clock and a door that records what the caller would see. A test books records, builds the check
 * for a moment and either runs the whole session or calls single steps, then compares state,
 * transcript, log and file bytes. Fixture state is shared by the cases of one test, so loops put
 * the file and the door back themselves. The program's stat() is replaced too, so that a test can
 * present outdated file times.
 */
#include "logon/logon_check.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "common/remote_access.h"
#include "common/reservation_file.h"
#include "common/time_bank.h"
#include "testing/fake_logon_door.h"
#include "testing/temp_dir.h"

// stat() of one path answers what it answered earlier, as a network share's
// attribute cache may: set by a test, for that path only.
namespace StaleStat {
// An empty path means no answer is replaced, which is the state outside the one test that uses
// this.
std::string g_path;
struct stat g_answer {};
// Stays in force until clear(), so a test has to call clear() before it looks at the file's real
// state again.
void set(const std::string& path, const struct stat& answer) {
  g_path = path;
  g_answer = answer;
}
void clear() { g_path.clear(); }
}  // namespace StaleStat

// Defined with C linkage and the library's signature, so calls to stat() from the code under test
// land here too. Paths are compared as text: another spelling of the same file gets the real
// answer.
extern "C" int stat(const char* path, struct stat* buf) noexcept {
  if (!StaleStat::g_path.empty() && StaleStat::g_path == path) {
    *buf = StaleStat::g_answer;
    // The real file is not consulted, so the saved answer is given even when the path has been
    // replaced by another file meanwhile.
    return 0;
  }
  // Goes straight to the kernel, because calling stat() here would call this function again.
  // syscall() returns -1 and sets errno on failure, as callers of stat() expect.
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buf, 0));
}

namespace tamb {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Must agree with the date Prepare() gives the clock, 2024-01-01; the day before therefore also
// crosses a year's end.
constexpr const char kToday[] = "20240101";
constexpr const char kYesterday[] = "20231231";
constexpr const char kTomorrow[] = "20240102";
constexpr const char kCaller[] = "John Smith";
constexpr const char kOther[] = "Mary Jones";

// "HH:MM" or "HH:MM:SS" as seconds after midnight.
int32_t seconds_at(const char* hhmm) {
  // The seconds keep their 0 when the text is only "HH:MM".
  int hours = 0, minutes = 0, seconds = 0;
  // sscanf returns the number of fields read: 2 for "10:05", 3 for "10:00:59". Anything less fails
  // the test and shows the text.
  EXPECT_GE(std::sscanf(hhmm, "%d:%d:%d", &hours, &minutes, &seconds), 2) << hhmm;
  // "10:00:59" gives 10 * 3600 + 0 * 60 + 59 = 36059.
  return hours * 3600 + minutes * 60 + seconds;
}

// The check's fixed clock, noting how deep the node lock is at each reading: a log
// line read at depth 2 is written inside the take of the change it records.
class DepthClock : public FixedClock {
 public:
  explicit DepthClock(const ConfigRecord& config) : config_(config) {}
  LocalTime now() const override {
    // Reads the depth out of the config record, so the clock needs no NodeLock and outlives the
    // ones Prepare() replaces.
    depths.push_back(config_.lock_depth);
    return FixedClock::now();
  }
  // Mutable because now() is const. It grows over all readings until a test clears it.
  mutable std::vector<int> depths;

 private:
  const ConfigRecord& config_;
};

// Holds one check with everything it refers to. The constructor leaves a file with only the header
// record; Book() adds to it, and Prepare() or LogonAt() starts the check on it.
class LogonCheckTest : public ::testing::Test {
 protected:
  LogonCheckTest() {
    files_path_ = dir_.path() + "/";
    set_text(config_.files_path, files_path_);
    set_text(config_.time_zone, "EST");
    // In seconds: a reservation at 10:00 is active up to and including the minute 10:10.
    config_.grace_period = 600;
    config_.multinode = 'Y';
    resv_path_ = dir_.file("resv.dat");
    // With the header at position 0, the first booked record gets position 1.
    write_file(resv_path_, std::string(reinterpret_cast<const char*>(
                                           encode_reservation(header_record()).data()),
                                       kReservationRecordSize));
  }

  // Appends a reservation; returns its position.
  long Book(const char* holder, const char* date, const char* hhmm, char status = 'P') {
    return BookAt(holder, date, seconds_at(hhmm), status);
  }
  // Takes seconds directly, so tests can book starts that no "HH:MM" text gives, such as -60.
  long BookAt(const char* holder, const char* date, int32_t start_seconds, char status = 'P') {
    ReservationRecord r;
    r.status = status;
    set_text(r.date, date);
    r.start_seconds = start_seconds;
    set_text(r.holder, holder);
    set_text(r.booked_by, holder);
    EXPECT_TRUE(append_reservation(resv_path_, r).ok());
    // Positions count from 0, header included: after the first booking the file holds two records,
    // and 2 - 1 gives position 1.
    return static_cast<long>(read_file(resv_path_).size() / kReservationRecordSize) - 1;
  }

  // Builds the check for a logon at `hhmm` ("HH:MM" or "HH:MM:SS") today, with
  // the moment set.
  LogonCheck& Prepare(const char* hhmm, int minutes_left = 60) {
    // Split again for the clock: "10:05:30" is 36330, which gives 36330 / 3600 = 10, 36330 % 3600
    // / 60 = 5 and 36330 % 60 = 30.
    const int32_t at = seconds_at(hhmm);
    clock_.set({2024, 1, 1, at / 3600, at % 3600 / 60, at % 60, 1});
    door_.minutes = minutes_left;
    // Built in this order because the log takes the lock, and the check takes the lock, the log
    // and the output by reference. A second Prepare() in one test replaces all four.
    lock_ = std::make_unique<NodeLock>(config_);
    out_ = std::make_unique<MessageOutput>(door_, config_, false);
    // The callback reads out_ when it is called, so a failure to log ends up in the same
    // transcript the tests search.
    log_ = std::make_unique<ActivityLog>(config_, *lock_, clock_,
                                         [this](const FileStatus& s) { out_->put_line_text(s.message()); });
    check_ = std::make_unique<LogonCheck>(config_, *lock_, *log_, clock_, door_, *out_,
                                          resv_path_);
    // The node text "2" is why the tests look for a bank file named "bank.2" and a banner with
    // "Node #2".
    check_->set_caller({caller_, "John", "The Board", "2", "2"});
    // Has to follow clock_.set(), as the check keeps the date and time it reads here for its later
    // steps.
    check_->set_moment();
    return *check_;
  }

  void LogonAt(const char* hhmm, int minutes_left = 60) {
    // Node 0 leaves the caller's own node text in place; only a value above 0 replaces it.
    EXPECT_TRUE(Prepare(hhmm, minutes_left).run(0).ok());
    // Every take of the lock must have been given back by the end of a run, whichever way the run
    // went.
    EXPECT_EQ(lock_->depth(), 0);
  }

  // Header included, so booked records start at index 1. A file that cannot be opened gives an
  // empty list.
  std::vector<ReservationRecord> Records() const {
    std::vector<ReservationRecord> records;
    ReservationReader reader;
    if (!reader.open(resv_path_).ok()) return records;
    ReservationRecord r;
    while (reader.next(r)) records.push_back(r);
    return records;
  }

  // The event texts of tamb.log, without their date and time.
  std::vector<std::string> LogEvents() const {
    // Each line ends in CR LF, and its first 22 characters are the date and time with their
    // separators. Text after the last CR LF is not returned.
    std::vector<std::string> events;
    std::string log = read_file(dir_.file("tamb.log"));
    size_t start = 0;
    for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
      events.push_back(log.substr(start + 22, end - start - 22));
    return events;
  }

  // Looks in all the door has recorded since it was last reset, so a loop has to reset the door or
  // it finds the text of an earlier case.
  bool Saw(const std::string& text) const {
    return door_.transcript.find(text) != std::string::npos;
  }

  TempDir dir_;
  std::string files_path_;
  std::string resv_path_;
  std::string caller_ = kCaller;
  ConfigRecord config_;
  // Keeps a reference to config_, so it must be declared after it.
  DepthClock clock_{config_};
  RecordingDoor door_;
  // Members are destroyed in reverse order: the check goes first, then the log, the output and the
  // lock it refers to.
  std::unique_ptr<NodeLock> lock_;
  std::unique_ptr<MessageOutput> out_;
  std::unique_ptr<ActivityLog> log_;
  std::unique_ptr<LogonCheck> check_;
};

// --- The lookup ---

TEST_F(LogonCheckTest, DeniesOtherCallerFromStartToEndOfGracePeriodOnly) {
  // The window is 36000 to 36600 seconds, both ends included. 10:10:59 is cut to 10:10, 36600, and
  // still denied; 10:11 is 36660 and free.
  struct Case {
    const char* logon;
    bool denied;
  } cases[] = {{"09:59", false},    {"09:59:59", false}, {"10:00", true},
               {"10:00:30", true},  {"10:05", true},     {"10:10", true},
               {"10:10:59", true},  {"10:11", false},    {"10:11:30", false}};
  // One booking serves every case, because the loop stops after look_up() and never reaches the
  // marking or the purge.
  Book(kOther, kToday, "10:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logon);
    door_ = RecordingDoor();
    LogonCheck& check = Prepare(c.logon);
    check.look_up();
    EXPECT_EQ(check.state().access_allowed, !c.denied);
    // A refused caller must not have the session shortened as well.
    EXPECT_FALSE(check.state().shorten_to && c.denied);
  }
  // At 10:11 the passed record no longer counts for shortening either.
  EXPECT_FALSE(check_->state().next_start);
}

TEST_F(LogonCheckTest, DeniedCallerIsToldTheStartAndHungUp) {
  Book(kOther, kToday, "10:00");
  LogonAt("10:05");
  EXPECT_TRUE(Saw("has been reserved for use by someone else.\n\n"
                  "Please try back after 10:00 (EST).  Remember the grace period of 10 minutes.\n"));
  EXPECT_TRUE(Saw("BBS for yourself at some other time.  Thank you\n\n<Enter><HangUp>"));
  EXPECT_EQ(LogEvents(), std::vector<std::string>{"John Smith, denied access, reservation active"});
}

// The clock's seconds are not counted, in the window and in the shown minutes;
// a start and a grace period that are not whole minutes show cut, not rounded.
TEST_F(LogonCheckTest, DeniedCallerSeesStartAndGraceInWholeMinutesCut) {
  // 659 / 60 is 10, so the caller reads 10 minutes. The start, 36059, shows as 10:00, and the
  // logon, cut to 36600, lies before the window's end at 36059 + 659 = 36718.
  config_.grace_period = 659;
  BookAt(kOther, kToday, seconds_at("10:00:59"));
  LogonAt("10:10:59");
  EXPECT_TRUE(Saw("Please try back after 10:00 (EST).  Remember the grace period of 10 minutes.\n"))
      << door_.transcript;
}

// The record and the grace period are signed: a start before midnight and a
// negative grace period follow the same window, start <= now <= start + grace.
TEST_F(LogonCheckTest, NegativeStartAndGracePeriodFollowTheSameWindow) {
  // For a start of -60 and a grace of 600 the window ends at 540, which is 00:09, so 00:09:59 is
  // denied and 00:10 is not. With a grace of -1 the end lies before the start and nobody is
  // denied.
  struct Case {
    int32_t start;
    int32_t grace;
    const char* logon;
    bool denied;
  } cases[] = {
      {-60, 600, "00:00", true},  {-60, 600, "00:09:59", true}, {-60, 600, "00:10", false},
      {36000, -1, "10:00", false}, {36000, 0, "10:00:59", true}, {36000, 0, "10:01", false},
      // The day's first second: a reservation at 00:00 holds from the first logon of the day.
      {0, 0, "00:00", true},       {0, 0, "00:01", false},      {1, 600, "00:00", false},
      {0, 600, "00:10:59", true},  {0, 600, "00:11", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.grace) + " " + c.logon);
    // Back to the header alone, or the previous case's booking would still take part in this one.
    write_file(resv_path_, std::string(reinterpret_cast<const char*>(
                                           encode_reservation(header_record()).data()),
                                       kReservationRecordSize));
    BookAt(kOther, kToday, c.start);
    config_.grace_period = c.grace;
    door_ = RecordingDoor();
    LogonCheck& check = Prepare(c.logon);
    check.look_up();
    EXPECT_EQ(check.state().access_allowed, !c.denied);
  }
}

TEST_F(LogonCheckTest, DeniedCallerSeesTheStartOfTheRecordThatDenied) {
  Book(kOther, kToday, "10:00");
  // Not active yet at 10:05, but it is the next start and comes later in the file. The time shown
  // must still be that of the record that refused the caller.
  Book(kOther, kToday, "10:30");
  LogonAt("10:05");
  EXPECT_TRUE(Saw("Please try back after 10:00 (EST)."));
}

TEST_F(LogonCheckTest, HugeGracePeriodDoesNotWrapRound) {
  // 36000 + INT32_MAX does not fit in 32 bits. A sum that wrapped to a negative number would end
  // the window before it began and let the caller in.
  config_.grace_period = INT32_MAX;
  Book(kOther, kToday, "10:00");
  LogonCheck& check = Prepare("23:59");
  check.look_up();
  EXPECT_FALSE(check.state().access_allowed);
}

TEST_F(LogonCheckTest, HonoursOwnReservationInOtherCaseAndMarksItInPlace) {
  Book(kOther, kTomorrow, "10:00");
  // Position 2, between a record of another day and a later one of another caller, so marking the
  // wrong neighbour would show up in the byte comparison.
  long own = Book("JOHN SMITH", kToday, "10:00");
  Book(kOther, kToday, "15:00");
  const std::string before = read_file(resv_path_);
  // The last minute of the grace period still counts for the holder, just as it does for others.
  LogonAt("10:10");

  EXPECT_TRUE(check_->state().honoured);
  EXPECT_EQ(check_->state().honoured_position, own);
  EXPECT_TRUE(Saw("Your reservation for this board will now be honored.  Thank you\n"));
  EXPECT_FALSE(door_.hung_up);
  EXPECT_EQ(LogEvents(), std::vector<std::string>{"John Smith, reservation honored"});

  const std::string after = read_file(resv_path_);
  ASSERT_EQ(after.size(), before.size());
  std::string expected = before;
  // The status is the first byte of a record, so marking changes this one byte and leaves the
  // file's size and all other bytes alone.
  expected[own * kReservationRecordSize] = 'I';
  EXPECT_EQ(after, expected);
}

TEST_F(LogonCheckTest, OwnActiveReservationWinsOverAnEarlierOneOfAnother) {
  // The scan goes on after a denial: the first record refuses and is logged, then the caller's own
  // record turns access back on. Hence both log lines, in file order, and no hang-up.
  Book(kOther, kToday, "10:00");
  Book(kCaller, kToday, "10:05");
  LogonAt("10:06");
  EXPECT_TRUE(check_->state().access_allowed);
  EXPECT_TRUE(check_->state().honoured);
  EXPECT_FALSE(door_.hung_up);
  EXPECT_EQ(LogEvents(), (std::vector<std::string>{"John Smith, denied access, reservation active",
                                                   "John Smith, reservation honored"}));
}

TEST_F(LogonCheckTest, EveryDenyingRecordGetsItsLogLine) {
  Book(kOther, kToday, "10:00");
  // Both windows contain 10:05. The last record to deny sets the time shown, so the caller reads
  // 10:02 although the earlier one denied first.
  Book("Fred Bloggs", "DAILY", "10:02");
  LogonAt("10:05");
  EXPECT_EQ(LogEvents().size(), 2u);
  EXPECT_TRUE(Saw("Please try back after 10:02 (EST)."));
}

TEST_F(LogonCheckTest, IgnoresRecordsOfTomorrowHonouredOrInert) {
  // The first is left out by its date and the other three by their status, although their time
  // would be active. None may count in active_count either, since shortening depends on it.
  Book(kOther, kTomorrow, "10:00");
  Book(kOther, kToday, "10:00", 'I');
  Book(kOther, kToday, "10:00", 'X');
  Book(kOther, kToday, "10:00", 'H');
  LogonAt("10:05");
  EXPECT_TRUE(check_->state().access_allowed);
  EXPECT_EQ(check_->state().active_count, 0);
  EXPECT_TRUE(LogEvents().empty());
}

TEST_F(LogonCheckTest, SecondPendingFormDeniesLikeTheFirst) {
  Book(kOther, kToday, "10:00", 'E');
  LogonAt("10:05");
  EXPECT_TRUE(door_.hung_up);
}

TEST_F(LogonCheckTest, DailyReservationIsHonouredAndStaysPending) {
  // The honour is decided as for a dated record, but the file must keep every byte, or the
  // reservation would not hold tomorrow.
  Book(kCaller, "DAILY", "10:00");
  const std::string before = read_file(resv_path_);
  LogonAt("10:05");
  EXPECT_TRUE(check_->state().honoured);
  EXPECT_EQ(read_file(resv_path_), before);
}

// --- Shortening and the time bank ---

// M = (next start - now) / 60, now without the clock's seconds and the division
// cut towards zero: a logon at :59 or a start at :30 changes nothing.
TEST_F(LogonCheckTest, ShortensOnlyWhenTheNextReservationComesFirst) {
  // From 10:15 to 11:00 is 2700 seconds, so M is 45: with 46 minutes left the session is cut, with
  // exactly 45 it is not. A start at 11:00:59 gives 2759 / 60, still 45.
  struct Case {
    const char* start;
    const char* logon;
    int minutes_left;
    int shorten_to;  // 0: not shortened
  } cases[] = {
      {"11:00", "10:15", 60, 45},    {"11:00", "10:15", 46, 45},   {"11:00", "10:15", 45, 0},
      {"11:00", "10:15", 30, 0},     {"11:00", "10:15:30", 60, 45}, {"11:00", "10:15:59", 46, 45},
      {"11:00", "10:15:59", 45, 0},  {"11:00:30", "10:15", 60, 45}, {"11:00:59", "10:15:59", 60, 45},
      {"11:00", "10:59:30", 60, 1},  {"11:00", "10:59:30", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.logon + " " + std::to_string(c.minutes_left));
    write_file(resv_path_, std::string(reinterpret_cast<const char*>(
                                           encode_reservation(header_record()).data()),
                                       kReservationRecordSize));
    Book(kOther, kToday, c.start);
    door_ = RecordingDoor();
    LogonCheck& check = Prepare(c.logon, c.minutes_left);
    check.look_up();
    // An empty shorten_to reads as 0 here, which is unambiguous because no case works out to an M
    // of 0.
    EXPECT_EQ(check.state().shorten_to.value_or(0), c.shorten_to);
    const std::string told =
        "your session has been shortened to " + std::to_string(c.shorten_to) + " minutes\n";
    EXPECT_EQ(Saw(told), c.shorten_to > 0) << door_.transcript;
  }
}

// The decision a BBS's glue reads (--result): the hook sees it once, after the
// lookup and before the caller's prompt, and its line is the file's text.
TEST_F(LogonCheckTest, DecisionReachesTheHookBeforeTheCallerIsToldAndReadsAsOneLine) {
  // 10:16:30 counts as 10:16, which leaves 44 minutes to 11:00. The "none" cases are a session
  // that ends just in time, a later reservation of the caller's own, and one whose grace period is
  // over.
  struct Case {
    const char* holder;
    const char* start;
    const char* logon;
    int minutes_left;
    const char* line;
  } cases[] = {
      {kOther, "10:00", "10:05", 60, "refused\n"},
      {kCaller, "10:00", "10:05", 60, "honoured\n"},
      {kOther, "11:00", "10:16:30", 60, "shortened 44\n"},
      {kOther, "11:00", "10:59:59", 5, "shortened 1\n"},
      {kOther, "11:00", "10:15", 45, "none\n"},
      {kCaller, "11:00", "10:15", 60, "none\n"},
      {kOther, "10:00", "10:11", 60, "none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " " + c.start + " " + c.logon);
    write_file(resv_path_, std::string(reinterpret_cast<const char*>(
                                           encode_reservation(header_record()).data()),
                                       kReservationRecordSize));
    Book(c.holder, kToday, c.start);
    door_ = RecordingDoor();
    LogonCheck& check = Prepare(c.logon, c.minutes_left);
    // A list, not a single string, so that a second call of the hook or no call at all fails the
    // comparison.
    std::vector<std::string> seen;
    check.set_decision_hook([&](const LogonDecision& decision) {
      seen.push_back(decision_line(decision));
      // Nothing of the outcome was shown yet: the glue learns it even if the
      // caller hangs up at the prompt.
      EXPECT_EQ(door_.transcript.find(RecordingDoor::kEnter), std::string::npos);
    });
    EXPECT_TRUE(check.run(0).ok());
    EXPECT_EQ(seen, std::vector<std::string>{c.line});
  }
}

// A take of the node lock that fails for good stops the run where it failed:
// run() returns the failure for the program to tell, and nothing after it is
// shown, written or logged (no Enter prompt, no velanout, no mark, no purge).
TEST_F(LogonCheckTest, ALockThatFailsForGoodStopsTheRunWhereItFailed) {
  struct Case {
    const char* what;
    bool at_the_scan;  // else after the decision, at the honour's mark
    const char* shown;  // the last thing the caller saw
  };
  const Case cases[] = {
      {"at the scan", true, "Thank you for your patience."},
      {"at the mark, after the decision", false, "will now be honored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir_.file("tamb.lck").c_str());
    ::rmdir(dir_.file("tamb.lck").c_str());
    ::unlink(dir_.file("tamb.log").c_str());
    // The calls above clear what the last case left: unlink() removes a plain lock file, rmdir()
    // the directory put in its place.
    write_file(resv_path_, std::string(reinterpret_cast<const char*>(
                                           encode_reservation(header_record()).data()),
                                       kReservationRecordSize));
    Book(kCaller, kToday, "10:00");
    door_ = RecordingDoor();
    LogonCheck& check = Prepare("10:05");
    // A directory where the lock file belongs cannot be opened.
    auto break_lock = [this] {
      ::unlink(dir_.file("tamb.lck").c_str());
      ASSERT_EQ(::mkdir(dir_.file("tamb.lck").c_str(), 0755), 0);
    };
    bool decided = false;
    // The hook comes after the scan's take and before the mark's, so breaking the lock here lets
    // the decision stand and makes the next take fail.
    check.set_decision_hook([&](const LogonDecision&) {
      decided = true;
      break_lock();
    });
    if (c.at_the_scan) break_lock();
    const std::string before = read_file(resv_path_);
    const FileStatus failed = check.run(0);
    EXPECT_EQ(failed.op(), FileOp::kOpen);
    EXPECT_EQ(lock_exit_status(failed), 3);
    // When the scan cannot take the lock there is no decision, so the hook must not be called.
    EXPECT_EQ(decided, !c.at_the_scan);
    EXPECT_TRUE(Saw(c.shown)) << door_.transcript;
    EXPECT_FALSE(Saw(RecordingDoor::kEnter)) << door_.transcript;
    EXPECT_FALSE(Saw("velanout")) << door_.transcript;
    EXPECT_EQ(read_file(resv_path_), before);
    // The honour's log line belongs to the same take as its mark, so without the lock neither is
    // written.
    EXPECT_TRUE(LogEvents().empty());
    EXPECT_EQ(lock_->depth(), 0);
  }
}

TEST(LogonDecisionLine, EachKindHasItsText) {
  using Kind = LogonDecision::Kind;
  // The 7 must not appear: only a shortened session prints its minutes.
  EXPECT_EQ(decision_line({Kind::kRefused, 7}), "refused\n");
  EXPECT_EQ(decision_line({Kind::kHonoured, 7}), "honoured\n");
  EXPECT_EQ(decision_line({Kind::kShortened, 125}), "shortened 125\n");
  EXPECT_EQ(decision_line({Kind::kNone, 7}), "none\n");
}

TEST_F(LogonCheckTest, ShorteningBanksTheMinutesTakenAway) {
  Book(kOther, kToday, "11:00");
  LogonAt("10:15", 60);
  BankRecord bank;
  ASSERT_TRUE(read_bank(files_path_ + "bank.2", bank).ok());
  // 60 minutes left, cut to the 45 before 11:00, leaves 15 for the bank.
  EXPECT_EQ(bank.minutes, 15);
  EXPECT_EQ(text_of(bank.name), kCaller);
  EXPECT_EQ(text_of(bank.date), kToday);
  EXPECT_EQ(LogEvents(),
            std::vector<std::string>{"User John Smith, time adjustment of 15 has been banked"});
  EXPECT_FALSE(door_.hung_up);
}

TEST_F(LogonCheckTest, OwnLaterReservationNeverShortens) {
  Book(kCaller, kToday, "11:00");
  LogonCheck& check = Prepare("10:15", 60);
  check.look_up();
  EXPECT_FALSE(check.state().shorten_to);
  // look_up() also carries out a shortening, so a wrong one would already have written the bank
  // file here.
  EXPECT_FALSE(file_exists(files_path_ + "bank.2"));
}

TEST_F(LogonCheckTest, ShorteningInRemoteAccessAddsTheMinutesTaken) {
  config_.bbs_type = 1;
  set_text(config_.exitinfo_path, files_path_);
  set_text(config_.config_ra_path, files_path_);
  // Set so that the last check means something: a flag applied by mistake would change the flag
  // bytes.
  set_text(config_.flag_no_session, "A1+");  // not for shortening
  write_file(files_path_ + "config.ra", std::string("\x11\x01", 2));
  std::string exitinfo(ra_layout::kExitinfoRecordSize, '\0');
  const size_t user = ra_layout::kExitinfoUserPart;
  // The name is stored as a length byte followed by its characters.
  exitinfo[user] = static_cast<char>(std::string(kCaller).size());
  exitinfo.replace(user + ra_layout::kName, std::string(kCaller).size(), kCaller);
  exitinfo[user + ra_layout::kMinutes] = 20;
  write_file(files_path_ + "exitinfo.bbs", exitinfo);

  Book(kOther, kToday, "11:00");
  LogonAt("10:15", 60);
  const std::string after = read_file(files_path_ + "exitinfo.bbs");
  // The 20 minutes already in the record plus the 15 taken from the session; no bank file is
  // involved.
  EXPECT_EQ(static_cast<uint8_t>(after[user + ra_layout::kMinutes]), 35);
  EXPECT_EQ(after[user + ra_layout::kFlags], 0);  // no flag change on shortening
}

TEST_F(LogonCheckTest, StaleBankFileIsDeletedAtLogon) {
  // The reservation file holds only its header, so nothing is banked in this run and the old file
  // must simply be gone.
  write_file(files_path_ + "bank.2", std::string(48, 'x'));
  LogonAt("10:15");
  EXPECT_FALSE(file_exists(files_path_ + "bank.2"));
}

TEST_F(LogonCheckTest, NodeTextThatIsNotLettersAndDigitsGetsNoBankFile) {
  // Must survive both the clearing of a stale bank file and the banking; the node text may not be
  // reduced to nothing and then used.
  write_file(files_path_ + "bank.", "keep");
  Book(kOther, kToday, "11:00");
  LogonCheck& check = Prepare("10:15", 60);
  // Replaces the caller Prepare() set, before run() uses the node text.
  check.set_caller({kCaller, "John", "The Board", "../x", "../x"});
  // The directory above is shared with everything else on the machine: what
  // matters is that the door leaves it as it was.
  const std::string outside = dir_.path() + "/../x";
  const bool was_there = file_exists(outside);
  const std::string was = was_there ? read_file(outside) : std::string();
  EXPECT_TRUE(check.run(0).ok());
  EXPECT_TRUE(Saw("shortened to 45 minutes"));
  EXPECT_TRUE(file_exists(files_path_ + "bank."));
  EXPECT_EQ(file_exists(outside), was_there);
  if (was_there) {
    EXPECT_EQ(read_file(outside), was);
  }
  // The session is shortened all the same, but no minutes were banked, so no line may say that
  // they were.
  EXPECT_TRUE(LogEvents().empty());
}

TEST_F(LogonCheckTest, NodeOptionReplacesTheNodeText) {
  write_file(files_path_ + "bank.3", "stale");
  // The option 3 wins over the caller's "2", for the banner as well as for the bank file that is
  // cleared.
  EXPECT_TRUE(Prepare("10:15").run(3).ok());
  EXPECT_TRUE(Saw("Welcome to The Board, Node #3\n"));
  EXPECT_FALSE(file_exists(files_path_ + "bank.3"));
}

// --- What the caller sees ---

TEST_F(LogonCheckTest, WelcomeBannerThenEmptyLineAndPrompt) {
  LogonAt("10:15");
  EXPECT_EQ(door_.transcript,
            "<Clear>Velantrix 02.18.92\n\nWelcome to The Board, Node #2\n\n\n"
            "Hello John.  Welcome to The Board.  Before you can use this\n"
            "system, we need to make sure that it is not reserved for use by someone\n"
            "else.  If it is, you will be logged off.  If it is not, you will be\n"
            "permitted to continue.  Thank you for your patience.\n\n"
            "\n<Enter>");
}

// Neither the banner nor the Enter prompt may appear when there is nothing to tell the caller.
TEST_F(LogonCheckTest, QuietModeWithoutReservationShowsOneEmptyLine) {
  config_.options = kQuietModeBit;
  LogonAt("10:15");
  EXPECT_EQ(door_.transcript, "\n");
}

TEST_F(LogonCheckTest, QuietModeShowsBannerBeforeDenial) {
  config_.options = kQuietModeBit;
  Book(kOther, kToday, "10:00");
  LogonAt("10:05");
  size_t banner = door_.transcript.find("Welcome to The Board");
  size_t denial = door_.transcript.find("Please try back after");
  ASSERT_NE(banner, std::string::npos);
  // rfind with position 0 matches only at the very beginning: the screen is cleared before
  // anything else is shown.
  EXPECT_EQ(door_.transcript.rfind("<Clear>", 0), 0u);
  EXPECT_LT(banner, denial);
  EXPECT_TRUE(door_.hung_up);
}

TEST_F(LogonCheckTest, QuietModeHonourIsLoggedButNotShown) {
  config_.options = kQuietModeBit;
  Book(kCaller, kToday, "10:00");
  LogonAt("10:05");
  EXPECT_EQ(door_.transcript, "\n");
  EXPECT_EQ(LogEvents(), std::vector<std::string>{"John Smith, reservation honored"});
}

TEST_F(LogonCheckTest, DisplayFilesReplaceTheBuiltInLines) {
  write_file(files_path_ + "othres.asc", "custom");
  write_file(files_path_ + "vewel.asc", "custom");
  Book(kOther, kToday, "10:00");
  LogonAt("10:05");
  // The file takes the place of the text only; the prompt and the hang-up still follow it.
  EXPECT_TRUE(Saw("<File " + files_path_ + "othres.asc>\n<Enter><HangUp>"));
  EXPECT_FALSE(Saw("Please try back"));
  EXPECT_FALSE(Saw("Hello John."));
}

// The flag changes how the refusal is carried out, not the decision: access stays denied while the
// line is kept.
TEST_F(LogonCheckTest, NoSessionFlagOnRemoteAccessKeepsTheLineUp) {
  config_.bbs_type = 1;
  set_text(config_.flag_no_session, "A3+");
  Book(kOther, kToday, "10:00");
  LogonAt("10:05");
  EXPECT_FALSE(door_.hung_up);
  EXPECT_FALSE(check_->state().access_allowed);
}

TEST_F(LogonCheckTest, HonoursAndDenialsAreLoggedInsideTheTakeOfTheLockTheyRecord) {
  const struct {
    const char* holder;
    const char* event;
  } cases[] = {
      {kCaller, "John Smith, reservation honored"},  // with the mark
      {kOther, "John Smith, denied access, reservation active"},  // with the scan
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    write_file(resv_path_, std::string(reinterpret_cast<const char*>(
                                           encode_reservation(header_record()).data()),
                                       kReservationRecordSize));
    write_file(dir_.file("tamb.log"), "");
    Book(c.holder, kToday, "10:00");
    // Drops the readings of the previous case, which would otherwise be counted again.
    clock_.depths.clear();
    LogonAt("10:05");
    EXPECT_EQ(LogEvents(), std::vector<std::string>{c.event});
    // Depth 2 is the log's own take inside the check's. A reading at depth 1 would be a log line
    // written under a take of its own, apart from the change it records. Readings outside the
    // lock, such as set_moment()'s, have depth 0 and are not counted.
    EXPECT_EQ(std::count(clock_.depths.begin(), clock_.depths.end(), 2), 1);
    EXPECT_EQ(std::count(clock_.depths.begin(), clock_.depths.end(), 1), 0);
  }
}

// --- Upkeep ---

TEST_F(LogonCheckTest, PurgeDropsPassedDaysAndKeepsTodayDailyAndHeader) {
  Book(kOther, kYesterday, "10:00", 'P');
  Book(kOther, kYesterday, "10:00", 'E');
  Book(kOther, kYesterday, "10:00", 'I');
  // A date without leading digits counts as 0, earlier than any day, so the record is dropped;
  // "DAILY" is the exception.
  Book(kOther, "none", "10:00", 'P');
  Book(kOther, kToday, "23:00", 'I');
  Book(kOther, kToday, "23:00", 'P');
  Book(kOther, kTomorrow, "23:00", 'X');
  Book(kOther, "DAILY", "23:00", 'P');
  // Kept in spite of its date, since a record with status 'H' is never purged. With the header,
  // the two of today, tomorrow's and the daily one that makes 6.
  Book(kOther, kYesterday, "10:00", 'H');
  LogonAt("10:05");
  std::vector<ReservationRecord> records = Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], header_record());
  std::string kept;
  for (size_t i = 1; i < records.size(); ++i)
    kept += std::string(text_of(records[i].date)) + records[i].status + " ";
  EXPECT_EQ(kept, "20240101I 20240101P 20240102X DAILYP 20231231H ");
  EXPECT_FALSE(file_exists(files_path_ + "velan.tmp"));
}

TEST_F(LogonCheckTest, PurgeDropsATornTail) {
  Book(kOther, kToday, "23:00");
  // No record here has passed, so the incomplete end alone must be reason enough to rewrite the
  // file.
  write_file(resv_path_, read_file(resv_path_) + "torn");
  LogonAt("10:05");
  EXPECT_EQ(read_file(resv_path_).size(), 2 * kReservationRecordSize);
}

TEST_F(LogonCheckTest, NothingIsWrittenWhenNothingChanges) {
  Book(kOther, kToday, "23:00");
  // Its grace period ended at 08:10, so it is not honoured at 10:05, and a DAILY record is never
  // purged.
  Book(kCaller, "DAILY", "08:00");
  struct stat before {};
  ASSERT_EQ(stat(resv_path_.c_str(), &before), 0);
  LogonAt("10:05");
  struct stat after {};
  ASSERT_EQ(stat(resv_path_.c_str(), &after), 0);
  // A rewrite that renames a new file into place would change the inode, and a write in place the
  // modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The descriptors of the reservation file this process holds: (close-on-exec?)
// for each. The check keeps the scanned file open between its steps.
std::vector<bool> HeldReservationFiles(const std::string& path) {
  std::vector<bool> held;
  char real[PATH_MAX];
  // The links under /proc/self/fd hold resolved paths, so the path is resolved first, in case the
  // temporary directory is reached through a symbolic link.
  if (!realpath(path.c_str(), real)) return held;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    // readlink() adds no terminating zero; the size passed above leaves room for this one.
    link[n] = 0;
    if (std::string(link).rfind(real, 0) != 0) continue;  // a renamed-over file reads "(deleted)"
    held.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return held;
}

TEST_F(LogonCheckTest, FileHeldBetweenStepsIsNotInheritedAndIsClosedAtTheEnd) {
  Book(kCaller, kToday, "10:00");
  {
    LogonCheck& check = Prepare("10:05");
    check.look_up();
    EXPECT_EQ(HeldReservationFiles(resv_path_), std::vector<bool>{true});
    // Marking replaces the file, so the old descriptor must be closed: a replaced file that was
    // still held would count as a second entry.
    check.mark_honoured();  // the new file is held now
    EXPECT_EQ(HeldReservationFiles(resv_path_), std::vector<bool>{true});
    check.purge_passed();
  }
  check_.reset();
  EXPECT_TRUE(HeldReservationFiles(resv_path_).empty());
}

TEST_F(LogonCheckTest, MissingReservationFileIsNoReservation) {
  std::remove(resv_path_.c_str());
  LogonAt("10:05");
  EXPECT_TRUE(check_->state().access_allowed);
  // The purge must not create an empty file where there was none.
  EXPECT_FALSE(file_exists(resv_path_));
}

// The booking door cancels without the node lock, so the file can change between
// the scan and the marking.
TEST_F(LogonCheckTest, MarkingFindsTheHonouredRecordAfterAnEarlierOneIsCancelled) {
  // The change is seen, or hidden behind the times a network share cached.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "stat shows the scanned file" : "stat shows the change");
    // Cuts the file back to its header for the second round.
    write_file(resv_path_, read_file(resv_path_).substr(0, kReservationRecordSize));
    Book(kOther, kTomorrow, "10:00");
    Book(kCaller, kToday, "10:00");
    Book(kCaller, kToday, "12:00");
    LogonCheck& check = Prepare("10:05");
    check.look_up();
    // The scanned order is header, tomorrow's record, the caller's 10:00, the caller's 12:00.
    ASSERT_EQ(check.state().honoured_position, 2);
    struct stat scanned {};
    // Taken before the change, to be given back later as the cached answer.
    ASSERT_EQ(::stat(resv_path_.c_str(), &scanned), 0);
    // With position 1 dropped, the 10:00 record moves to 1 and the 12:00 one to 2, the position
    // the lookup remembered. Marking by position alone would hit the wrong reservation.
    rewrite_reservations(resv_path_, "mobra.tmp", [](const ReservationRecord&, long position) {
      return position == 1 ? RewriteAction::drop() : RewriteAction::keep();
    });
    // stat() now describes the file as it was scanned, so the marking cannot learn of the change
    // from that answer.
    if (cached) StaleStat::set(resv_path_, scanned);
    check.mark_honoured();
    StaleStat::clear();
    std::vector<ReservationRecord> records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].status, 'I');
    EXPECT_EQ(records[1].start_seconds, seconds_at("10:00"));
    EXPECT_EQ(records[2].status, 'P');
  }
}

TEST_F(LogonCheckTest, MarkingChangesNothingWhenTheHonouredRecordIsGone) {
  Book(kCaller, kToday, "10:00");
  Book(kCaller, kToday, "12:00");
  LogonCheck& check = Prepare("10:05");
  check.look_up();
  // The 12:00 record moves to position 1, where the honoured one was. It has the same holder and
  // date, and only the start tells that it must not be marked.
  rewrite_reservations(resv_path_, "mobra.tmp", [](const ReservationRecord&, long position) {
    return position == 1 ? RewriteAction::drop() : RewriteAction::keep();
  });
  const std::string before = read_file(resv_path_);
  check.mark_honoured();
  EXPECT_EQ(read_file(resv_path_), before);
}

}  // namespace
}  // namespace tamb
