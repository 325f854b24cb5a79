/*
 * Runs the user record updates against real files in a temporary directory and checks the bytes
 * left on disk, the returned status and the log lines. The fixture writes a config.ra of an
 * accepted version and points the configured paths at that directory. A typical test then builds a
 * target file with write_users, which also aims the shared context at it, calls update_ra_user and
 * reads the file back. Logging is off until a test sets context.log, which has to happen before
 * the update. Field positions are spelled out here instead of taken from ra_layout, so a wrong
 * offset in the library fails a test.
 */
#include "common/remote_access.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Where the user part's fields lie in each file, counted by hand from the start of
// the record.
struct Layout {
  RaTarget target;
  const char* file;
  size_t record_size;
  size_t name;     // first name character (the length byte is just before it)
  size_t flags;    // flag set A
  size_t minutes;  // int16
};
// In exitinfo.bbs the user part starts at 241, so the name lies at 241 + 1 = 242, the flags at 241
// + 120 = 361 and the minutes at 241 + 146 = 387. In users.bbs it starts at 0 and the same
// distances stand alone.
constexpr Layout kExitinfo{RaTarget::kExitinfo, "exitinfo.bbs", 1493, 242, 361, 387};
constexpr Layout kUsers{RaTarget::kUsersBbs, "users.bbs", 158, 1, 120, 146};

// Tests fill this by position (name, flags, minutes) and leave out the tail, which then stays
// zero; a reordered member would break those initializers.
struct User {
  std::string name;
  uint8_t flags[4] = {0, 0, 0, 0};
  int16_t minutes = 0;
};

std::string record_of(const Layout& layout, const User& user, char fill) {
  // Bytes the routine must not touch carry `fill`.
  std::string r(layout.record_size, fill);
  r[layout.name - 1] = static_cast<char>(user.name.size());
  // The whole name field is cleared first, so `fill` cannot run on from a short name; a name of 35
  // characters leaves no zero at all.
  std::memset(&r[layout.name], 0, 35);
  std::memcpy(&r[layout.name], user.name.data(), std::min<size_t>(user.name.size(), 35));
  for (int i = 0; i < 4; ++i) r[layout.flags + i] = static_cast<char>(user.flags[i]);
  // Low byte first, as the library reads it: 300 is 0x012C and is stored as 2C 01.
  r[layout.minutes] = static_cast<char>(user.minutes & 0xFF);
  r[layout.minutes + 1] = static_cast<char>((user.minutes >> 8) & 0xFF);
  return r;
}

// `index` counts whole records from 0: the flags of record 4 in users.bbs start at 4 * 158 + 120 =
// 752.
std::string flags_of(const Layout& layout, const std::string& file, size_t index) {
  return file.substr(index * layout.record_size + layout.flags, 4);
}
int minutes_of(const Layout& layout, const std::string& file, size_t index) {
  size_t at = index * layout.record_size + layout.minutes;
  // Each byte goes through uint8_t because a plain char may be signed, and a low byte of 0x80 or
  // more would then spill ones into the high half. The outer cast brings the sign back, so a
  // counter that fell below zero would show as negative.
  return static_cast<int16_t>(static_cast<uint8_t>(file[at]) |
                              (static_cast<uint8_t>(file[at + 1]) << 8));
}

class RemoteAccessTest : public ::testing::Test {
 protected:
  RemoteAccessTest()
      : lock(config), log(config, lock, clock, {}), context{config, RaTarget::kExitinfo} {
    config.multinode = 'N';
    // The library appends "config.ra", "exitinfo.bbs" or "users.bbs" straight to the configured
    // path, so the slash has to be part of it.
    const std::string prefix = dir.path() + "/";
    set_text(config.files_path, prefix);
    set_text(config.config_ra_path, prefix);
    set_text(config.exitinfo_path, prefix);
    set_text(config.users_bbs_path, prefix);
    write_version(0x0101);
  }

  void write_version(uint16_t version) {
    // The version word is stored low byte first: 0x0111 becomes 11 01. The two x bytes lie beyond
    // the word and must not affect it.
    write_file(dir.file("config.ra"),
               std::string{static_cast<char>(version & 0xFF), static_cast<char>(version >> 8),
                           'x', 'x'});
  }
  // Record i is filled with the letter 'a' + i, so bytes that end up in the wrong record are
  // noticed. `tail` is appended raw, for a file that does not end on a record boundary. The
  // returned bytes are what a test compares with when nothing may change.
  std::string write_users(const Layout& layout, const std::vector<User>& users,
                          const std::string& tail = "") {
    std::string bytes;
    for (size_t i = 0; i < users.size(); ++i)
      bytes += record_of(layout, users[i], static_cast<char>('a' + i));
    bytes += tail;
    write_file(dir.file(layout.file), bytes);
    // Without this the update would go to the target set earlier, which is exitinfo.bbs from the
    // constructor.
    context.target = layout.target;
    return bytes;
  }
  std::string file(const Layout& layout) { return read_file(dir.file(layout.file)); }
  std::vector<std::string> log_texts() {
    std::vector<std::string> texts;
    std::string all = read_file(dir.file("tamb.log"));
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find("\r\n", start);
      // Text after the last line end is not counted as a line.
      if (end == std::string::npos) break;
      // Each line must carry the full 22-character prefix; with less before the line end, the
      // length would wrap around.
      texts.push_back(all.substr(start + 22, end - start - 22));  // after the date and time
      start = end + 2;
    }
    return texts;
  }
  // The update, with what it printed itself on standard output and error:
  // nothing, as the library never prints.
  FileStatus UpdateSaying(std::string_view name, int operation, std::string_view value,
                          std::string& printed) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const FileStatus status = update_ra_user(context, name, operation, value);
    // Both captures have to be ended before returning, since GoogleTest allows just one active
    // capture for a stream and the next call would start another.
    printed = ::testing::internal::GetCapturedStdout();
    printed += ::testing::internal::GetCapturedStderr();
    return status;
  }

  // Members are constructed in this order: the log is given config, lock and clock, and context
  // keeps a reference to config, so those must stay above them. As the first member, the directory
  // object also outlives the log.
  TempDir dir;
  ConfigRecord config;
  NodeLock lock;
  FixedClock clock;
  ActivityLog log;
  RaContext context;
};

TEST_F(RemoteAccessTest, FlagChangesTouchOnlyTheirBit) {
  struct Case {
    const char* text;
    uint8_t before[4];
    uint8_t after[4];
  } cases[] = {
      {"B8-", {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0x7F, 0xFF, 0xFF}},
      {"B8*", {0x00, 0x80, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
      {"B8*", {0x00, 0x00, 0x00, 0x00}, {0x00, 0x80, 0x00, 0x00}},
      {"B7+", {0x00, 0x00, 0x00, 0x00}, {0x00, 0x40, 0x00, 0x00}},
      {"B7+", {0x00, 0x40, 0x00, 0x00}, {0x00, 0x40, 0x00, 0x00}},
      {"a1+", {0x00, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00}},
      {"c5*", {0x00, 0x00, 0x10, 0x00}, {0x00, 0x00, 0x00, 0x00}},
      {"D3-", {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFB}},
      {"d8+", {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    User user{"John Smith"};
    std::memcpy(user.flags, c.before, 4);
    std::string before = write_users(kExitinfo, {user});
    EXPECT_TRUE(update_ra_user(context, "John Smith", kRaChangeFlags, c.text).ok()) << c.text;
    std::string after = file(kExitinfo);
    // The length 4 is given because the expected bytes contain zeros, which would end a C string
    // early. For "B8-" the set is 1 and the mask 1 << 7 = 0x80, so the second byte goes from 0xFF
    // to 0x7F.
    EXPECT_EQ(flags_of(kExitinfo, after, 0), std::string(reinterpret_cast<const char*>(c.after), 4))
        << c.text;
    // Nothing else in the record moved.
    after.replace(kExitinfo.flags, 4, flags_of(kExitinfo, before, 0));
    EXPECT_EQ(after, before) << c.text;
  }
}

TEST_F(RemoteAccessTest, InvalidFlagChangesChangeNothingAndSaySo) {
  context.log = &log;
  User user{"John Smith", {0x0F, 0xF0, 0x55, 0xAA}};
  // These cover a set past D, digits on both sides of 1-8, a text too short and one too long, a
  // wrong action, and characters that sort before the letters.
  for (const char* text : {"E1+", "A9+", "A0+", "A1", "A1x", "A1++", "@1+", "11+"}) {
    std::string before = write_users(kExitinfo, {user});
    // A malformed text is not an error to the caller: the status is ok, the matching record is
    // written back as it was, and only the log tells of it.
    EXPECT_TRUE(update_ra_user(context, "John Smith", kRaChangeFlags, text).ok()) << text;
    EXPECT_EQ(file(kExitinfo), before) << text;
  }
  std::vector<std::string> texts = log_texts();
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "User John Smith, flag change E1+ is invalid, no flags changed");
  EXPECT_EQ(texts[5], "User John Smith, flag change A1++ is invalid, no flags changed");
}

TEST_F(RemoteAccessTest, ParseFlagChangeTable) {
  struct Case {
    const char* text;
    bool valid;
    int set, bit;
    char action;
  } cases[] = {
      {"A1+", true, 0, 0, '+'}, {"b8-", true, 1, 7, '-'}, {"C4*", true, 2, 3, '*'},
      {"d2+", true, 3, 1, '+'}, {"E1+", false, 0, 0, 0},  {"A9+", false, 0, 0, 0},
      {"A0+", false, 0, 0, 0},  {"A1", false, 0, 0, 0},   {"", false, 0, 0, 0},
      {"A1x", false, 0, 0, 0},  {"A1+ ", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FlagChange change;
    ASSERT_EQ(parse_flag_change(c.text, change), c.valid) << c.text;
    // A rejected text leaves `change` as it was, so the zeros in the invalid rows are never
    // compared.
    if (!c.valid) continue;
    EXPECT_EQ(change.set, c.set) << c.text;
    EXPECT_EQ(change.bit, c.bit) << c.text;
    EXPECT_EQ(change.action, c.action) << c.text;
  }
}

TEST_F(RemoteAccessTest, EmptyValueDoesNothingAtAll) {
  // With config.ra gone, even trying to read the version would give a failed status, so an ok
  // result shows that the empty value returned first.
  std::remove(dir.file("config.ra").c_str());
  EXPECT_TRUE(update_ra_user(context, "John Smith", kRaChangeFlags, "").ok());
}

TEST_F(RemoteAccessTest, FlagChangeIsLoggedWithItsTrailingBlank) {
  context.log = &log;
  write_users(kExitinfo, {User{"John Smith"}});
  EXPECT_TRUE(update_ra_user(context, "John Smith", kRaChangeFlags, "A3+").ok());
  EXPECT_EQ(log_texts(), std::vector<std::string>{"User John Smith, flags changed: "});
}

TEST_F(RemoteAccessTest, SubtractingMinutesNeverGoesBelowZero) {
  struct Case {
    int16_t before;
    const char* value;
    int after;
  } cases[] = {
      {30, "10", 20}, {30, "45", 0}, {30, "12abc", 18}, {30, "abc", 30}, {30, "99999999999", 0},
  };
  // Only leading digits count: "12abc" takes 12 and leaves 18, "abc" takes 0. The eleven-digit
  // value is held at INT_MAX, so the result is far below zero and clamps to 0 instead of wrapping
  // into some other number.
  for (const Case& c : cases) {
    User user{"John Smith"};
    user.minutes = c.before;
    write_users(kUsers, {user});
    EXPECT_TRUE(update_ra_user(context, "John Smith", kRaSubtractMinutes, c.value).ok());
    EXPECT_EQ(minutes_of(kUsers, file(kUsers), 0), c.after) << c.value;
  }
}

TEST_F(RemoteAccessTest, SubtractingZeroMinutesWritesTheRecordBackUnchanged) {
  User user{"John Smith"};
  user.minutes = 30;
  std::string before = write_users(kUsers, {user});
  EXPECT_TRUE(update_ra_user(context, "John Smith", kRaSubtractMinutes, "0").ok());
  EXPECT_EQ(file(kUsers), before);
}

TEST_F(RemoteAccessTest, ShorteningAddsTheDifferenceToTheMinutesCounter) {
  context.log = &log;
  context.minutes_left = 60;
  User user{"John Smith"};
  user.minutes = 100;
  write_users(kExitinfo, {user});
  EXPECT_TRUE(update_ra_user(context, "John Smith", kRaShortenTo, "45").ok());
  // The counter moves by minutes_left minus the new limit: 100 + (60 - 45) = 115.
  EXPECT_EQ(minutes_of(kExitinfo, file(kExitinfo), 0), 115);
  EXPECT_EQ(log_texts(),
            std::vector<std::string>{"User John Smith, time remaining shortened to 45 minutes"});
}

TEST_F(RemoteAccessTest, ShorteningNeverLeavesTheCounterBelowZero) {
  context.minutes_left = 10;
  User user{"John Smith"};
  user.minutes = 5;
  write_users(kExitinfo, {user});
  EXPECT_TRUE(update_ra_user(context, "John Smith", kRaShortenTo, "30").ok());
  // 5 + (10 - 30) would be -15, which is held at 0.
  EXPECT_EQ(minutes_of(kExitinfo, file(kExitinfo), 0), 0);
}

TEST_F(RemoteAccessTest, EveryRecordWithTheNameInAnyCaseChanges) {
  context.log = &log;
  const std::string full35(35, 'Q');
  // "John Smithers" guards against matching by prefix, and the matches at 0, 2 and 5 show that the
  // scan goes on after the first hit.
  std::string before = write_users(
      kUsers, {User{"JOHN SMITH"}, User{"Jane Doe"}, User{"john smith"}, User{"John Smithers"},
               User{full35}, User{"John Smith"}});
  EXPECT_TRUE(update_ra_user(context, "John Smith", kRaChangeFlags, "A1+").ok());
  std::string after = file(kUsers);
  for (size_t i : {0u, 2u, 5u}) EXPECT_EQ(flags_of(kUsers, after, i)[0], '\x01') << i;
  for (size_t i : {1u, 3u, 4u}) EXPECT_EQ(flags_of(kUsers, after, i)[0], '\x00') << i;
  EXPECT_EQ(log_texts().size(), 3u);  // one line per changed record

  // A name that fills all 35 characters, with no zero byte after it, still matches.
  EXPECT_TRUE(update_ra_user(context, std::string(35, 'q'), kRaChangeFlags, "B2+").ok());
  EXPECT_EQ(flags_of(kUsers, file(kUsers), 4)[1], '\x02');
}

TEST_F(RemoteAccessTest, PartialLastRecordIsLeftAlone) {
  User user{"John Smith"};
  user.minutes = 30;
  // One byte short of a record, yet with a full matching name in it: a scan that took it for a
  // record would change its minutes. The file is 158 + 157 = 315 bytes, and a second record would
  // need 316.
  std::string partial = record_of(kUsers, user, 'z').substr(0, 157);
  write_users(kUsers, {user}, partial);
  EXPECT_TRUE(update_ra_user(context, "John Smith", kRaSubtractMinutes, "10").ok());
  std::string after = file(kUsers);
  EXPECT_EQ(minutes_of(kUsers, after, 0), 20);
  EXPECT_EQ(after.substr(158), partial);
}

TEST_F(RemoteAccessTest, UnknownOperationWritesTheRecordBackUnchanged) {
  std::string before = write_users(kExitinfo, {User{"John Smith", {1, 2, 3, 4}, 9}});
  // The record still matches and is written, but operation 9 has no case of its own, so what goes
  // back equals what was read.
  EXPECT_TRUE(update_ra_user(context, "John Smith", 9, "A1+").ok());
  EXPECT_EQ(file(kExitinfo), before);
}

TEST_F(RemoteAccessTest, Version0111IsAcceptedToo) {
  write_version(0x0111);
  User user{"John Smith"};
  user.minutes = 30;
  write_users(kUsers, {user});
  EXPECT_TRUE(update_ra_user(context, "John Smith", kRaSubtractMinutes, "5").ok());
  EXPECT_EQ(minutes_of(kUsers, file(kUsers), 0), 25);
}

TEST_F(RemoteAccessTest, UnknownVersionChangesNothingAndSaysWhichVersion) {
  context.log = &log;
  write_version(0x0200);
  std::string before = write_users(kExitinfo, {User{"John Smith"}});
  std::string printed;
  const FileStatus status = UpdateSaying("John Smith", kRaChangeFlags, "A1+", printed);
  EXPECT_EQ(status.code(), FileCode::kUnknownVersion);
  EXPECT_EQ(file(kExitinfo), before);
  // The version is shown in hex without leading zeros, so 0x0200 reads as 200.
  EXPECT_EQ(ra_version_text(status), "Unknown R/A version: 200\n");
  EXPECT_EQ(printed, "");
  // Only the two version lines appear; no line about the user follows, since the update stops
  // before it opens the target.
  EXPECT_EQ(log_texts(), (std::vector<std::string>{
                             "Unsupported version of R/A found, no updates to R/A",
                             "  system files have occured!"}));
}

TEST_F(RemoteAccessTest, UnknownVersionInTadjustWritesNoLog) {
  // One byte is not a whole word, so the version counts as 0 and not as 1.
  write_file(dir.file("config.ra"), "\x01");  // shorter than the version word
  write_users(kUsers, {User{"John Smith"}});
  std::string printed;
  const FileStatus status = UpdateSaying("John Smith", kRaSubtractMinutes, "5", printed);
  EXPECT_EQ(status.code(), FileCode::kUnknownVersion);
  EXPECT_EQ(ra_version_text(status), "Unknown R/A version: 0\n");
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(file_exists(dir.file("tamb.log")));
}

TEST_F(RemoteAccessTest, MissingFilesGiveTheirResults) {
  context.target = RaTarget::kUsersBbs;
  // config.ra is valid here and users.bbs was never written, so the failure comes from opening the
  // target. Once config.ra is removed the update fails a step earlier, and the path in the status
  // tells the two apart.
  const FileStatus no_target = update_ra_user(context, "John Smith", kRaSubtractMinutes, "5");
  EXPECT_TRUE(ra_unusable(no_target) && no_target.missing());
  EXPECT_EQ(no_target.path(), dir.file("users.bbs"));
  std::remove(dir.file("config.ra").c_str());
  const FileStatus no_config = update_ra_user(context, "John Smith", kRaSubtractMinutes, "5");
  EXPECT_TRUE(ra_unusable(no_config) && no_config.missing());
  EXPECT_EQ(no_config.path(), dir.file("config.ra"));
  // The two predicates exclude each other: a file that cannot be opened makes the setup unusable,
  // which is not a failed read or write.
  EXPECT_FALSE(ra_failed(no_config));
}

}  // namespace
}  // namespace tamb
