// Every data file the programs read, cut short at every length (a sample of the
// lengths for the big ones) and filled with random bytes: velan, mobra and
// tadjust run on each and end with a status of their documented set, never by a
// signal or a hang. A site where everything is in order is the starting point;
// one file at a time is spoilt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/config_record.h"
#include "common/remote_access.h"
#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::LineKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr size_t kRecord = tamb::kReservationRecordSize;
namespace RA = tamb::ra_layout;

std::string Bytes(const tamb::ReservationRecord& r) {
  tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

tamb::ReservationRecord Reservation(const char* holder, const char* date, int hour) {
  tamb::ReservationRecord r;
  r.status = 'P';
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  return r;
}

// Paths in the configuration are relative ("site/"), so that a record cut inside
// a path, or a random one, can never name a place outside the test's directory.
std::string GoodConfig() {
  tamb::ConfigRecord c;
  c.grace_period = 600;
  c.max_reservations = 3;
  c.permanent_security = 999999;
  c.multinode = 'Y';
  c.lock_held = ' ';
  c.node_count = 2;
  c.bbs_type = 1;
  tamb::set_text(c.files_path, "site/");
  tamb::set_text(c.config_ra_path, "site/");
  tamb::set_text(c.exitinfo_path, "site/");
  tamb::set_text(c.users_bbs_path, "site/");
  tamb::set_text(c.time_zone, "EST");
  tamb::set_text(c.flag_reserved, "A3+");
  tamb::set_text(c.flag_shortened, "B2-");
  tamb::set_text(c.flag_no_session, "C1*");
  tamb::ConfigBytes bytes = tamb::encode_config(c);
  return std::string(bytes.begin(), bytes.end());
}

// The same record with random bytes everywhere but in the path fields.
std::string RandomConfig(std::mt19937& random) {
  std::string bytes = GoodConfig();
  const std::string good = bytes;
  for (char& b : bytes) b = static_cast<char>(random());
  namespace L = tamb::config_layout;
  auto keep = [&](size_t at, size_t size) { bytes.replace(at, size, good, at, size); };
  keep(L::kFilesPath, L::kFilesPathSize);
  keep(L::kUsersBbsPath, L::kPathSize);
  keep(L::kExitinfoPath, L::kPathSize);
  keep(L::kLimitsCtlPath, L::kPathSize);
  keep(L::kConfigRaPath, L::kPathSize);
  return bytes;
}

std::string UserPart(const char* name, int minutes) {
  std::string part(RA::kUserPartEnd, '\0');
  part[RA::kNameLength] = static_cast<char>(std::strlen(name));
  part.replace(RA::kName, std::strlen(name), name);
  part[RA::kMinutes] = static_cast<char>(minutes & 0xFF);
  part[RA::kMinutes + 1] = static_cast<char>(minutes >> 8);
  return part;
}

std::string UsersBbs() {
  std::string file;
  for (const char* name : {"Mary Jones", "John Smith"}) {
    std::string record(RA::kUsersRecordSize, '\0');
    record.replace(RA::kUsersUserPart, RA::kUserPartEnd, UserPart(name, 100));
    file += record;
  }
  return file;
}

std::string ExitinfoBbs() {
  std::string record(RA::kExitinfoRecordSize, '\0');
  record.replace(RA::kExitinfoUserPart, RA::kUserPartEnd, UserPart("John Smith", 60));
  return record;
}

std::string BankFile() {
  std::string bank(48, '\0');
  bank.replace(0, 8, "20240101");
  bank[10] = 15;
  bank.replace(12, 10, "John Smith");
  return bank;
}

std::string DoorSys() {
  std::vector<std::string> lines = {
      "COM0:", "38400", "8", "1", "38400", "Y", "N", "Y", "Y", "John Smith", "Town", "555",
      "555", "secret", "50", "10", "01-01-24", "3600", "60", "GR", "24", "N", "1", "1",
      "12-31-99", "1", "X", "0", "0", "0", "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// The files of a site in order, by their names relative to the test directory.
std::map<std::string, std::string> GoodSite() {
  return {
      {"velan.cfg", GoodConfig()},
      {"DOOR.SYS", DoorSys()},
      {"resv.dat", Bytes(tamb::header_record()) + Bytes(Reservation("John Smith", "20240101", 10)) +
                       Bytes(Reservation("Mary Jones", "20231231", 9)) +
                       Bytes(Reservation("Mary Jones", "20240101", 10))},
      {"site/config.ra", std::string("\x11\x01", 2)},
      {"site/users.bbs", UsersBbs()},
      {"site/exitinfo.bbs", ExitinfoBbs()},
      {"site/bank.1", BankFile()},
  };
}

enum class Program { kVelan, kMobra, kTadjust };
const char* NameOf(Program p) {
  return p == Program::kVelan ? "velan" : p == Program::kMobra ? "mobra" : "tadjust";
}

struct Outcome {
  int status = -2;
  std::string before;        // the reservation file the program was given
  std::string reservations;  // and what it left
  std::string received;      // what the program wrote
};

// Runs one program on a site with `spoilt` in place of the good file, locally,
// with Enter after Enter on the keyboard (each door leaves on its own with them).
Outcome RunOn(Program program, const std::string& spoilt_name, const std::string& spoilt) {
  TempDir dir;
  ::mkdir(dir.file("site").c_str(), 0755);
  for (auto& [name, bytes] : GoodSite())
    write_file(dir.file(name), name == spoilt_name ? spoilt : bytes);
  Outcome outcome;
  outcome.before = read_file(dir.file("resv.dat"));
  CallerOptions options;
  options.cwd = dir.path();
  // The library rather than the faketime wrapper: a wrapper killed at a time-out
  // leaves its semaphore behind for a later wrapper of the same pid to trip over.
  options.env = {"TERM=dumb", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1",
                 "FAKETIME=@2024-01-01 10:05:00"};
  options.line = LineKind::kPipe;
  if (program == Program::kTadjust)
    options.argv = {TADJUST_BIN, dir.file("velan.cfg"), "1"};
  else
    options.argv = {program == Program::kVelan ? VELAN_BIN : MOBRA_BIN, dir.file("velan.cfg"),
                    dir.file("resv.dat"), dir.file("DOOR.SYS")};
  {
    static std::mutex launching;  // a launch sets the environment for its child
    std::unique_ptr<Caller> caller;
    {
      std::lock_guard<std::mutex> hold(launching);
      caller = std::make_unique<Caller>(options);
    }
    caller->type(std::string(300, '\r'));
    outcome.status = caller->wait_exit(30000);
    outcome.received = caller->received() + caller->sysop_output();
  }
  outcome.reservations = read_file(dir.file("resv.dat"));
  return outcome;
}

// Lengths to cut a file of `size` bytes at: every one up to `every`, then a
// sample, and each record boundary with its neighbours.
std::vector<size_t> Lengths(size_t size, size_t every, size_t step, size_t record = 0) {
  std::set<size_t> lengths;
  for (size_t n = 0; n <= size && n <= every; ++n) lengths.insert(n);
  for (size_t n = every; n <= size; n += step) lengths.insert(n);
  if (record > 0)
    for (size_t b = record; b <= size + 1; b += record)
      for (size_t n : {b - 1, b, b + 1})
        if (n <= size) lengths.insert(n);
  lengths.insert(size);
  return {lengths.begin(), lengths.end()};
}

struct Case {
  Program program;
  std::string file;
  std::string bytes;
  std::string what;
};

std::atomic<int> total_runs{0};

// Runs the cases side by side and checks each outcome.
void RunAll(const std::vector<Case>& cases) {
  constexpr int kAtOnce = 8;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kAtOnce; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < cases.size(); i = next++) {
        const Case& c = cases[i];
        const Outcome o = RunOn(c.program, c.file, c.bytes);
        ++total_runs;
        const std::string what = std::string(NameOf(c.program)) + " with " + c.file + " " + c.what;
        if (c.program == Program::kTadjust) {
          EXPECT_TRUE(o.status == 0 || o.status == 1) << what << ": status " << o.status;
        } else {
          // 0, or 1-3 when the node lock cannot be set up.
          EXPECT_TRUE(o.status >= 0 && o.status <= 3) << what << ": status " << o.status;
          // velan's purge drops a torn tail; mobra, which books nothing here, leaves
          // the file as it found it.
          if (c.program == Program::kVelan)
            EXPECT_EQ(o.reservations.size() % kRecord, 0u) << what << ": torn reservation file";
          else
            EXPECT_EQ(o.reservations, o.before) << what << ": the file changed";
        }
      }
    });
  }
  for (auto& t : workers) t.join();
}

std::vector<Case> Truncations(const std::string& file, std::vector<Program> programs,
                              size_t every, size_t step, size_t record = 0) {
  const std::string good = GoodSite()[file];
  std::vector<Case> cases;
  for (size_t n : Lengths(good.size(), every, step, record))
    for (Program p : programs) cases.push_back({p, file, good.substr(0, n), "cut at " + std::to_string(n)});
  return cases;
}

std::vector<Case> RandomFiles(const std::string& file, std::vector<Program> programs, int count,
                              size_t max_size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Case> cases;
  for (int i = 0; i < count; ++i) {
    std::string bytes;
    if (file == "velan.cfg") {
      bytes = RandomConfig(random);
    } else {
      bytes.resize(std::uniform_int_distribution<size_t>(1, max_size)(random));
      for (char& b : bytes) b = static_cast<char>(random());
    }
    for (Program p : programs) cases.push_back({p, file, bytes, "random #" + std::to_string(i)});
  }
  return cases;
}

TEST(BadFilesTest, TheGoodSiteRunsCleanly) {
  Outcome velan = RunOn(Program::kVelan, "", "");
  EXPECT_EQ(velan.status, 0) << velan.received;
  EXPECT_NE(velan.received.find("honored"), std::string::npos) << velan.received;
  EXPECT_EQ(velan.reservations.size(), 3 * kRecord);
  Outcome mobra = RunOn(Program::kMobra, "", "");
  EXPECT_EQ(mobra.status, 0) << mobra.received;
  EXPECT_NE(mobra.received.find("Your choice? "), std::string::npos) << mobra.received;
  Outcome tadjust = RunOn(Program::kTadjust, "", "");
  EXPECT_EQ(tadjust.status, 0) << tadjust.received;
}

TEST(BadFilesTest, ConfigurationRecordCutShortOrRandom) {
  const std::vector<Program> all = {Program::kVelan, Program::kMobra, Program::kTadjust};
  std::vector<Case> cases = Truncations("velan.cfg", all, 40, 53);
  for (Case& c : RandomFiles("velan.cfg", all, 12, 0, 7)) cases.push_back(c);
  RunAll(cases);
}

TEST(BadFilesTest, ReservationFileCutShortOrRandom) {
  const std::vector<Program> doors = {Program::kVelan, Program::kMobra};
  std::vector<Case> cases = Truncations("resv.dat", doors, 20, 9, kRecord);
  for (Case& c : RandomFiles("resv.dat", doors, 12, 6 * kRecord + 50, 11)) cases.push_back(c);
  RunAll(cases);
}

TEST(BadFilesTest, BankFileCutShortOrRandom) {
  std::vector<Case> cases = Truncations("site/bank.1", {Program::kTadjust}, 48, 1);
  for (Case& c : RandomFiles("site/bank.1", {Program::kTadjust}, 12, 96, 13)) cases.push_back(c);
  RunAll(cases);
}

TEST(BadFilesTest, RemoteAccessFilesCutShortOrRandom) {
  std::vector<Case> cases = Truncations("site/users.bbs", {Program::kTadjust}, 10, 7,
                                        RA::kUsersRecordSize);
  for (Case& c : Truncations("site/exitinfo.bbs", {Program::kVelan}, 4, 61, RA::kExitinfoRecordSize))
    cases.push_back(c);
  for (Case& c : Truncations("site/config.ra", {Program::kVelan, Program::kTadjust}, 2, 1))
    cases.push_back(c);
  for (Case& c : RandomFiles("site/users.bbs", {Program::kTadjust}, 8, 600, 17)) cases.push_back(c);
  for (Case& c : RandomFiles("site/exitinfo.bbs", {Program::kVelan}, 8, 3000, 19)) cases.push_back(c);
  for (Case& c : RandomFiles("site/config.ra", {Program::kVelan, Program::kTadjust}, 8, 4, 23))
    cases.push_back(c);
  RunAll(cases);
}

TEST(BadFilesTest, DropFileCutShortOrRandom) {
  const std::vector<Program> doors = {Program::kVelan, Program::kMobra};
  std::vector<Case> cases = Truncations("DOOR.SYS", doors, 10, 5);
  for (Case& c : RandomFiles("DOOR.SYS", doors, 8, 400, 29)) cases.push_back(c);
  RunAll(cases);
}

// A remote caller on standard input whose drop file names no usable COM port: the
// doors used to wait for ever for keys that could not come.
TEST(BadFilesTest, DropFileNamingNoUsablePortEndsTheDoors) {
  std::string com5 = DoorSys();
  com5.replace(0, 5, "COM5:");
  std::vector<Case> cases;
  for (Program p : {Program::kVelan, Program::kMobra}) {
    cases.push_back({p, "DOOR.SYS", "", "empty"});
    cases.push_back({p, "DOOR.SYS", com5, "naming COM5"});
    cases.push_back({p, "DOOR.SYS", "\r\n\r\n\r\n", "of empty lines"});
  }
  RunAll(cases);
}

TEST(BadFilesTest, DisplayFilesOfRandomBytesAndCutEscapes) {
  std::mt19937 random(31);
  std::vector<Case> cases;
  const std::pair<const char*, Program> screens[] = {
      {"velanin", Program::kVelan}, {"vewel", Program::kVelan},    {"yesres", Program::kVelan},
      {"velanout", Program::kVelan}, {"mobrain", Program::kMobra}, {"mobraout", Program::kMobra}};
  for (const auto& [screen, program] : screens) {
    std::string noise(3000, '\0');
    for (char& b : noise) b = static_cast<char>(random());
    const std::string file = std::string("site/") + screen + ".asc";
    cases.push_back({program, file, noise, "of random bytes"});
    cases.push_back({program, file, "\x1b[1;3", "ending inside an escape"});
    cases.push_back({program, file, std::string(3000, '\n'), "of 3000 empty lines"});
  }
  RunAll(cases);
  std::printf("bad files: %d runs so far\n", total_runs.load());
}

}  // namespace
