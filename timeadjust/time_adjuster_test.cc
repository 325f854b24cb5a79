#include "timeadjust/time_adjuster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/time_bank.h"
#include "testing/faulty_files.h"
#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr size_t kUserRecord = 158;
constexpr size_t kUserMinutes = 146;

// One users.bbs record: length byte, name, minutes counter; the rest is filler
// that must come back unchanged.
std::string UserRecord(const std::string& name, int16_t minutes) {
  std::string r(kUserRecord, '\x5A');
  r[0] = static_cast<char>(name.size());
  for (size_t i = 0; i < 35; ++i) r[1 + i] = i < name.size() ? name[i] : '\0';
  r[kUserMinutes] = static_cast<char>(minutes & 0xFF);
  r[kUserMinutes + 1] = static_cast<char>((minutes >> 8) & 0xFF);
  return r;
}

int16_t MinutesAt(const std::string& users, size_t record) {
  size_t at = record * kUserRecord + kUserMinutes;
  return static_cast<int16_t>(static_cast<uint8_t>(users[at]) |
                              (static_cast<uint8_t>(users[at + 1]) << 8));
}

class TimeAdjuster : public ::testing::Test {
 protected:
  TimeAdjuster() {
    ConfigRecord config;
    config.grace_period = 600;
    set_text(config.files_path, dir_.path() + "/");
    set_text(config.users_bbs_path, dir_.path() + "/");
    set_text(config.config_ra_path, dir_.path() + "/");
    ConfigBytes bytes = encode_config(config);
    write_file(Config(), std::string(bytes.begin(), bytes.end()));
    SetRaVersion(0x0101);
  }

  std::string Config() { return dir_.file("VELAN.CFG"); }
  std::string Bank() { return dir_.file("bank.2"); }
  std::string Users() { return dir_.file("users.bbs"); }
  void SetRaVersion(uint16_t version) {
    write_file(dir_.file("config.ra"),
               std::string{static_cast<char>(version & 0xFF), static_cast<char>(version >> 8),
                           '\0', '\0'});
  }
  void BankMinutes(const std::string& name, int minutes) {
    BankRecord record;
    set_text(record.date, "19920305");
    record.minutes = static_cast<int16_t>(minutes);
    set_text(record.name, name);
    auto bytes = encode_bank(record);
    write_file(Bank(), std::string(bytes.begin(), bytes.end()));
  }

  // Runs tadjust and returns everything it wrote on its output; what it told
  // the sysop apart is in sysop_.
  std::string Run(std::vector<std::string> args, int expected_status = 0,
                  Files& files = posix_files()) {
    char* buffer = nullptr;
    size_t size = 0;
    char* sysop_buffer = nullptr;
    size_t sysop_size = 0;
    FILE* out = open_memstream(&buffer, &size);
    FILE* sysop = open_memstream(&sysop_buffer, &sysop_size);
    int status = run_time_adjuster(args, out, sysop, files);
    std::fclose(out);
    std::fclose(sysop);
    std::string text(buffer, size);
    sysop_.assign(sysop_buffer, sysop_size);
    std::free(buffer);
    std::free(sysop_buffer);
    EXPECT_EQ(status, expected_status);
    return text;
  }

  std::string sysop_;

  TempDir dir_;
};

TEST_F(TimeAdjuster, WithoutABankFileOnlyTheBannerIsPrinted) {
  write_file(Users(), UserRecord("John Smith", 40));
  EXPECT_EQ(Run({Config(), "2"}), "Velantrix, time adjuster\n");
  EXPECT_EQ(MinutesAt(read_file(Users()), 0), 40);
}

TEST_F(TimeAdjuster, GivesBankedMinutesBackAndDeletesTheBankFile) {
  std::string before = UserRecord("Jane Doe", 40) + UserRecord("JOHN SMITH", 40);
  write_file(Users(), before);
  BankMinutes("John Smith", 15);
  EXPECT_EQ(Run({Config(), "2"}),
            "Velantrix, time adjuster\n"
            "Adjust time of John Smith by 15 minutes\n");
  std::string after = read_file(Users());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(MinutesAt(after, 1), 25);
  EXPECT_EQ(after.substr(0, kUserRecord), before.substr(0, kUserRecord)) << "other user";
  EXPECT_EQ(after.substr(kUserRecord, kUserMinutes), before.substr(kUserRecord, kUserMinutes));
  EXPECT_FALSE(file_exists(Bank()));
}

TEST_F(TimeAdjuster, MinutesDoNotGoBelowZero) {
  write_file(Users(), UserRecord("John Smith", 10));
  BankMinutes("John Smith", 15);
  Run({Config(), "2"});
  EXPECT_EQ(MinutesAt(read_file(Users()), 0), 0);
}

// Both counters are signed 16-bit. The banked minutes travel as decimal text read
// as leading digits, so a negative bank ("-5") gives nothing back; a negative
// counter that is reduced is held at 0 like any result below it.
TEST_F(TimeAdjuster, SignedMinutesOnBothSidesStayInsideTheCounter) {
  struct Case {
    int16_t used;
    int banked;
    int16_t after;
  } cases[] = {{40, 15, 25}, {15, 15, 0},       {10, 15, 0},         {40, -5, 40},
               {16, 15, 1},  {14, 15, 0},
               {-3, 2, 0},   {32767, 1, 32766}, {32760, -20, 32760}, {-32768, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.used) + " - " + std::to_string(c.banked));
    write_file(Users(), UserRecord("John Smith", c.used));
    BankMinutes("John Smith", c.banked);
    Run({Config(), "2"});
    EXPECT_EQ(MinutesAt(read_file(Users()), 0), c.after);
  }
}

TEST_F(TimeAdjuster, BankFileGoesEvenWhenNoTimeCanBeGivenBack) {
  struct Case {
    const char* name;
    bool users_bbs;
    bool config_ra;
    uint16_t version;
    std::string says;        // on the output, after the Adjust line
    std::string sysop_hears;
  };
  const Case cases[] = {
      {"no users.bbs", false, true, 0x0101, "",
       "Unable to open " + dir_.path() + "/users.bbs, no time adjusted\n"},
      {"no config.ra", true, false, 0x0101, "",
       "Unable to open " + dir_.path() + "/config.ra, no time adjusted\n"},
      {"unknown version", true, true, 0x0200, "Unknown R/A version: 200\n",
       "Unsupported R/A version, no time adjusted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Users().c_str());
    std::remove(dir_.file("config.ra").c_str());
    if (c.users_bbs) write_file(Users(), UserRecord("John Smith", 40));
    if (c.config_ra) SetRaVersion(c.version);
    BankMinutes("John Smith", 15);
    EXPECT_EQ(Run({Config(), "2"}),
              "Velantrix, time adjuster\nAdjust time of John Smith by 15 minutes\n" + c.says);
    EXPECT_EQ(sysop_, c.sysop_hears);
    EXPECT_FALSE(file_exists(Bank()));
    if (c.users_bbs) {
      EXPECT_EQ(MinutesAt(read_file(Users()), 0), 40);
    }
  }
}

TEST_F(TimeAdjuster, IncompleteBankFileIsDeletedWithoutAdjusting) {
  write_file(Users(), UserRecord("John Smith", 40));
  write_file(Bank(), "19920305");
  std::string out = Run({Config(), "2"});
  EXPECT_NE(out.find("is incomplete, no time adjusted\n"), std::string::npos);
  EXPECT_FALSE(file_exists(Bank()));
  EXPECT_EQ(MinutesAt(read_file(Users()), 0), 40);
}

TEST_F(TimeAdjuster, NodeThatIsNotLettersAndDigitsTouchesNoFile) {
  // "../x" would name bank../x under files_path.
  ASSERT_EQ(mkdir(dir_.file("bank..").c_str(), 0755), 0);
  write_file(dir_.file("bank../x"), std::string(48, '\0'));
  for (const char* node : {"../x", "", "2 ", "a/b"}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(Run({Config(), node}, 1),
              std::string("Velantrix, time adjuster\nInvalid node ") + node +
                  ": a node is letters and digits only\n");
  }
  EXPECT_TRUE(file_exists(dir_.file("bank../x")));
}

TEST_F(TimeAdjuster, MissingArgumentsShowTheUsage) {
  BankMinutes("John Smith", 15);
  EXPECT_EQ(Run({Config()}, 1), "Velantrix, time adjuster\nusage: tadjust configfile node\n");
  EXPECT_EQ(Run({}, 1), "Velantrix, time adjuster\nusage: tadjust configfile node\n");
  EXPECT_TRUE(file_exists(Bank()));
}

TEST_F(TimeAdjuster, OptionsTouchNoFile) {
  BankMinutes("John Smith", 15);
  EXPECT_NE(Run({"--version"}).find("tadjust 02.18.92"), std::string::npos);
  EXPECT_NE(Run({"--help"}).find("usage: tadjust configfile node"), std::string::npos);
  EXPECT_NE(Run({Config(), "--bogus"}, 1).find("unknown option --bogus"), std::string::npos);
  EXPECT_TRUE(file_exists(Bank()));
}

}  // namespace
}  // namespace tamb

namespace tamb {
namespace {

// The journal as tadjust lays it out: "TADJ", the bank record, a 16-bit count,
// then per entry the record's offset (64-bit), the name (35) and the counter
// before and after (16-bit each).
struct Entry {
  uint64_t offset;
  std::string name;
  int16_t before;
  int16_t after;
};

std::string JournalBytes(const std::string& bank, const std::vector<Entry>& entries) {
  std::string j = "TADJ" + bank;
  j += static_cast<char>(entries.size() & 0xFF);
  j += static_cast<char>(entries.size() >> 8);
  for (const Entry& e : entries) {
    for (int k = 0; k < 8; ++k) j += static_cast<char>((e.offset >> (8 * k)) & 0xFF);
    std::string name = e.name;
    name.resize(35, '\0');
    j += name;
    for (int16_t v : {e.before, e.after}) {
      j += static_cast<char>(v & 0xFF);
      j += static_cast<char>((v >> 8) & 0xFF);
    }
  }
  return j;
}

class PlantedJournal : public TimeAdjuster {
 protected:
  std::string Journal() { return dir_.file("tadjust.2"); }
  // John Smith has used 100 minutes and is owed 25; Mary Jones is another user.
  void SetUp() override {
    users_ = UserRecord("Mary Jones", 50) + UserRecord("John Smith", 100);
    write_file(Users(), users_);
    BankMinutes("John Smith", 25);
    bank_ = read_file(Bank());
  }
  std::string users_;
  std::string bank_;
};

// Each journal the probe planted beside a copy of the bank file: none does
// anything; it stays, is named, the bank file stays and the run says no time was
// adjusted. Once the sysop removes it, the real give-back is made, once.
TEST_F(PlantedJournal, AJournalThatDoesMoreThanItsBankFileIsLeftAndNamed) {
  std::vector<Entry> chained;
  for (int i = 0; i < 1000; ++i)
    chained.push_back({kUserRecord, "John Smith", static_cast<int16_t>(100 - i),
                       static_cast<int16_t>(99 - i)});
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* why;
  };
  const Case kCases[] = {
      {"another user's counter", {{0, "Mary Jones", 50, -32768}},
       "changes a record that is not the one John Smith has"},
      {"the caller's counter to -32768", {{kUserRecord, "John Smith", 100, -32768}},
       "changes the minutes by other than the bank file gives back"},
      {"two bytes inside no minutes field", {{120 - 146 + kUserRecord, "", 0, -1}},
       "changes a record that is not the one John Smith has"},
      {"1000 chained entries", chained,
       "holds 1000 changes, where the bank file gives back to every record of its caller once"},
      {"a copy of the bank file with another user", {{0, "Mary Jones", 50, 32767}},
       "changes a record that is not the one John Smith has"},
      {"no entry at all", {},
       "holds 0 changes, where the bank file gives back to every record of its caller once"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    write_file(Users(), users_);
    write_file(Bank(), bank_);
    const std::string planted = JournalBytes(bank_, c.entries);
    write_file(Journal(), planted);
    EXPECT_EQ(Run({Config(), "2"}, 1),
              "Velantrix, time adjuster\n" + Journal() + " " + c.why +
                  ", so it is not tadjust's journal of " + Bank() +
                  ": nothing is applied from it, no time adjusted (remove it to adjust time on "
                  "this node)\n");
    EXPECT_EQ(read_file(Users()), users_);
    EXPECT_EQ(read_file(Journal()), planted);
    EXPECT_EQ(read_file(Bank()), bank_);
  }
  ASSERT_EQ(::unlink(Journal().c_str()), 0);
  Run({Config(), "2"});
  EXPECT_EQ(MinutesAt(read_file(Users()), 1), 75);
  EXPECT_EQ(MinutesAt(read_file(Users()), 0), 50);
  EXPECT_FALSE(file_exists(Bank()));
}

// A journal not written by tadjust's user, or with a second name, is not trusted
// either, whatever it holds.
TEST_F(PlantedJournal, AJournalOfAnotherUserOrWithAHardLinkIsLeftAndNamed) {
  const std::string sound = JournalBytes(bank_, {{kUserRecord, "John Smith", 100, 75}});
  write_file(Journal(), sound);
  ASSERT_EQ(::link(Journal().c_str(), dir_.file("other-name").c_str()), 0);
  EXPECT_NE(Run({Config(), "2"}, 1).find(Journal() + " has another name (a hard link), so it is"),
            std::string::npos);
  EXPECT_EQ(read_file(Users()), users_);
  ASSERT_EQ(::unlink(dir_.file("other-name").c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Journal().c_str(), 65534, 65534), 0);
    EXPECT_NE(Run({Config(), "2"}, 1).find(Journal() + " belongs to another user, so it is"),
              std::string::npos);
    EXPECT_EQ(read_file(Users()), users_);
    EXPECT_EQ(read_file(Journal()), sound);
  }
}

// The journal of a run cut short is still finished exactly once: before the
// change reached users.bbs, and after it did.
TEST_F(PlantedJournal, TheJournalOfARunCutShortIsFinishedOnce) {
  for (int16_t holds : {100, 75}) {
    SCOPED_TRACE(holds);
    write_file(Users(), UserRecord("Mary Jones", 50) + UserRecord("John Smith", holds));
    write_file(Bank(), bank_);
    write_file(Journal(), JournalBytes(bank_, {{kUserRecord, "John Smith", 100, 75}}));
    EXPECT_EQ(Run({Config(), "2"}),
              "Velantrix, time adjuster\nAdjust time of John Smith by 25 minutes\n");
    EXPECT_EQ(MinutesAt(read_file(Users()), 1), 75);
    EXPECT_EQ(MinutesAt(read_file(Users()), 0), 50);
    EXPECT_FALSE(file_exists(Bank()));
    EXPECT_FALSE(file_exists(Journal()));
  }
}

// A link planted as tadjust.<node> is never ours: it goes (what it points at
// stays), and the adjustment is made rather than blocked for ever.
TEST_F(PlantedJournal, ALinkInTheJournalsPlaceIsRemovedAndTheTimeAdjusted) {
  TempDir outside;
  const std::string target = outside.file("precious");
  write_file(target, "someone's file\n");
  ASSERT_EQ(::symlink(target.c_str(), Journal().c_str()), 0);
  EXPECT_EQ(Run({Config(), "2"}),
            "Velantrix, time adjuster\n" + Journal() +
                " was a link, not tadjust's journal; it is removed\n"
                "Adjust time of John Smith by 25 minutes\n");
  EXPECT_EQ(read_file(target), "someone's file\n");
  EXPECT_EQ(MinutesAt(read_file(Users()), 1), 75);
  struct stat st {};
  EXPECT_NE(::lstat(Journal().c_str(), &st), 0);
  EXPECT_FALSE(file_exists(Bank()));
}

// A journal's entry whose record holds neither its before nor its after value
// was overtaken (the caller logged on at another node before the rerun): it is
// skipped, as the roll-forward always did, and the other entries are finished;
// the journal is not refused for it.
TEST_F(PlantedJournal, AnEntryWhoseRecordHoldsNeitherValueIsSkipped) {
  const std::string users = UserRecord("Mary Jones", 50) + UserRecord("John Smith", 100) +
                            UserRecord("John Smith", 90);
  write_file(Users(), users);
  write_file(Journal(), JournalBytes(bank_, {{kUserRecord, "John Smith", 100, 75},
                                             {2 * kUserRecord, "John Smith", 40, 15}}));
  EXPECT_EQ(Run({Config(), "2"}),
            "Velantrix, time adjuster\nAdjust time of John Smith by 25 minutes\n");
  const std::string after = read_file(Users());
  EXPECT_EQ(MinutesAt(after, 0), 50);
  EXPECT_EQ(MinutesAt(after, 1), 75);
  EXPECT_EQ(MinutesAt(after, 2), 90) << "the overtaken record is left as it is";
  EXPECT_EQ(after.substr(2 * kUserRecord), users.substr(2 * kUserRecord));
  EXPECT_FALSE(file_exists(Bank()));
  EXPECT_FALSE(file_exists(Journal()));
}

// Without a bank file there is nothing to give back, whatever lies in the
// journal's place: the banner, status 0, users.bbs untouched. A stray journal
// of ours goes quietly; a link goes and is named; another user's file or a FIFO
// stays and is named. Only on the sysop's channel: the output is the banner.
TEST_F(PlantedJournal, WithoutABankFileAStrayJournalEndsTheRunAsNone) {
  struct Case {
    const char* what;
    bool stays;
    const char* told;  // on the sysop's channel, after the journal's name
  };
  const Case kCases[] = {
      {"ours", false, ""},
      {"a link", false, " was a link, not tadjust's journal; it is removed\n"},
      {"a FIFO", true, " is not a regular file and is no journal of a bank file; it is left as it is\n"},
      {"another user's", true,
       " belongs to another user and is no journal of a bank file; it is left as it is\n"},
  };
  TempDir outside;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    if (what == "another user's" && ::geteuid() != 0) continue;
    ASSERT_EQ(::unlink(Bank().c_str()), 0);
    write_file(Users(), users_);
    ::unlink(Journal().c_str());
    if (what == "a link") {
      write_file(outside.file("target"), "someone's file\n");
      ASSERT_EQ(::symlink(outside.file("target").c_str(), Journal().c_str()), 0);
    } else if (what == "a FIFO") {
      ASSERT_EQ(::mkfifo(Journal().c_str(), 0644), 0);
    } else {
      write_file(Journal(), "junk\n");
      if (what == "another user's") {
        ASSERT_EQ(::chown(Journal().c_str(), 65534, 65534), 0);
      }
    }
    EXPECT_EQ(Run({Config(), "2"}), "Velantrix, time adjuster\n");
    EXPECT_EQ(sysop_, *c.told ? Journal() + c.told : std::string());
    EXPECT_EQ(read_file(Users()), users_);
    struct stat st {};
    EXPECT_EQ(::lstat(Journal().c_str(), &st) == 0, c.stays);
    if (what == "a link") {
      EXPECT_EQ(read_file(outside.file("target")), "someone's file\n");
    }
    BankMinutes("John Smith", 25);
  }
}

// With a bank file, a journal holding another bank record is not this bank
// file's: ours is dropped and the time given back as usual; another user's
// cannot be replaced by the give-back's journal without removing their file, so
// it stays, is named with what to remove, and nothing is adjusted (status 1)
// until it is gone.
TEST_F(PlantedJournal, AJournalOfAnotherBankRecordIsDroppedWhenOursAndNamedWhenNot) {
  BankRecord other;
  set_text(other.date, "19920301");
  other.minutes = 5;
  set_text(other.name, "John Smith");
  const auto other_bank = encode_bank(other);
  const std::string stale =
      JournalBytes(std::string(other_bank.begin(), other_bank.end()),
                   {{kUserRecord, "John Smith", 80, 75}});
  write_file(Journal(), stale);
  EXPECT_EQ(Run({Config(), "2"}),
            "Velantrix, time adjuster\nAdjust time of John Smith by 25 minutes\n");
  EXPECT_EQ(MinutesAt(read_file(Users()), 1), 75);
  EXPECT_FALSE(file_exists(Bank()));
  EXPECT_FALSE(file_exists(Journal()));
  if (::geteuid() != 0) return;  // another user's file needs root to make

  write_file(Users(), users_);
  write_file(Bank(), bank_);
  write_file(Journal(), stale);
  ASSERT_EQ(::chown(Journal().c_str(), 65534, 65534), 0);
  EXPECT_EQ(Run({Config(), "2"}, 1),
            "Velantrix, time adjuster\n" + Journal() +
                " belongs to another user and is not the journal of " + Bank() +
                "; it is not removed, so no time is adjusted and the bank file stays (remove " +
                Journal() + " to adjust time on this node)\n");
  EXPECT_EQ(read_file(Users()), users_);
  EXPECT_EQ(read_file(Bank()), bank_);
  EXPECT_EQ(read_file(Journal()), stale);
  ASSERT_EQ(::unlink(Journal().c_str()), 0);
  Run({Config(), "2"});
  EXPECT_EQ(MinutesAt(read_file(Users()), 1), 75);
  EXPECT_FALSE(file_exists(Bank()));
}

// tadjust's journal through the faulty Files: every call of a give-back fails
// in turn, and each write comes back short. A run that says it adjusted did;
// one that failed names the error and either left users.bbs as it was or its
// journal in place; and whatever it left, the next run ends with the minutes
// given back exactly once, the bank file and the journal gone.
TEST_F(TimeAdjuster, EveryFailedCallIsFinishedByTheNextRunExactlyOnce) {
  using testing_support::FaultyFiles;
  const std::string users = UserRecord("Jane Doe", 40) + UserRecord("JOHN SMITH", 40);
  const testing_support::DirectoryState fixed = testing_support::files_in(dir_.path());
  auto prepare = [&] {
    for (const auto& [name, bytes] : testing_support::files_in(dir_.path()))
      if (!fixed.count(name)) std::remove(dir_.file(name).c_str());
    write_file(Users(), users);
    BankMinutes("John Smith", 15);
  };
  prepare();
  FaultyFiles clean;
  Run({Config(), "2"}, 0, clean);
  const testing_support::DirectoryState done = testing_support::files_in(dir_.path());
  ASSERT_EQ(MinutesAt(done.at("users.bbs"), 1), 25);
  EXPECT_EQ(clean.not_made_durable(), std::vector<std::string>{});

  std::vector<std::vector<FaultyFiles::Fault>> runs;
  for (const FaultyFiles::Planned& p : clean.each_call()) {
    // A configuration that cannot be read is taken as missing, its own case.
    if (p.path == Config()) continue;
    runs.push_back({p.fault});
    if (p.fault.call != FaultyFiles::Call::kWrite && p.fault.call != FaultyFiles::Call::kPwrite)
      continue;
    FaultyFiles::Fault cut = p.fault;
    cut.short_to = 1;
    FaultyFiles::Fault full{p.fault.call, p.fault.nth + 1, ENOSPC, "", true, -1};
    runs.push_back({cut, full});
  }
  ASSERT_GT(runs.size(), 30u);
  for (const auto& faults : runs) {
    SCOPED_TRACE(std::string(FaultyFiles::name(faults[0].call)) + " #" +
                 std::to_string(faults[0].nth) + (faults.size() > 1 ? " cut short" : " failing"));
    prepare();
    FaultyFiles files;
    for (const FaultyFiles::Fault& fault : faults) files.arm(fault);
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    const int status = run_time_adjuster({Config(), "2"}, out, out, files);
    std::fclose(out);
    const std::string told(buffer, size);
    std::free(buffer);
    const std::string now = read_file(Users());
    EXPECT_EQ(MinutesAt(now, 0), 40) << "another caller's minutes";
    // config.ra or users.bbs that cannot be opened is a node without them:
    // the bank file goes with nothing given back, as it always has.
    const bool none_to_give_back = told.find("no time adjusted") != std::string::npos &&
                                   told.find("Unable to open") != std::string::npos;
    if (status == kTadjustOk) {
      EXPECT_EQ(MinutesAt(now, 1), none_to_give_back ? 40 : 25) << told;
      EXPECT_FALSE(file_exists(Bank())) << told;
    } else {
      EXPECT_NE(told.find(faults.size() > 1 ? "No space left on device" : "Input/output error"),
                std::string::npos)
          << told;
      EXPECT_TRUE(MinutesAt(now, 1) == 40 || file_exists(dir_.file("tadjust.2"))) << told;
    }
    Run({Config(), "2"});
    const testing_support::DirectoryState left = testing_support::files_in(dir_.path());
    if (status == kTadjustOk && none_to_give_back) {
      EXPECT_EQ(left.size(), done.size());
      EXPECT_EQ(MinutesAt(read_file(Users()), 1), 40);
    } else {
      EXPECT_TRUE(left == done) << "the next run left " << left.size() << " files, John Smith "
                                << MinutesAt(read_file(Users()), 1) << " minutes; " << told;
    }
  }
}

}  // namespace
}  // namespace tamb
