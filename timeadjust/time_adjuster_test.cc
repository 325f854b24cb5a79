#include "timeadjust/time_adjuster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/time_bank.h"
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
  std::string Run(std::vector<std::string> args, int expected_status = 0) {
    char* buffer = nullptr;
    size_t size = 0;
    char* sysop_buffer = nullptr;
    size_t sysop_size = 0;
    FILE* out = open_memstream(&buffer, &size);
    FILE* sysop = open_memstream(&sysop_buffer, &sysop_size);
    int status = run_time_adjuster(args, out, sysop);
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
