// The doors on a real distributed file system: one GlusterFS volume, mounted by
// two FUSE clients, each in a network namespace of its own (a "host"), the
// server reached over a bridge (testing/gluster-share). Doors run through either
// client as two hosts would. The volume "vxrecipe" has the settings of
// docs/several-hosts.md, "vxdefault" GlusterFS's own; each is mounted through
// both hosts. Everything is made once for the suite and removed at its end (and
// by the next run, should this one die).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/caller.h"
#include "testing/site_config.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::file_exists;
using testing_support::LineKind;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecord = tamb::kReservationRecordSize;
constexpr char kMoment[] = "2024-03-02 10:00:00";  // a Saturday
constexpr char kPressEnter[] = " Press (Enter) to continue: ";
constexpr char kMenu[] = "Your choice? ";
constexpr char kNotSaved[] = "Sorry, your reservation could not be saved.";
constexpr int kPatience = 30000;  // far above what a healthy door needs, in ms

// The share, made once for all tests.
struct Share {
  TempDir state;
  std::string recipe_a, recipe_b, default_a, default_b;
  std::string problem;  // why it is not there
  bool skip = false;    // not root, or the tools are missing: a skip outside CI
};
Share* share = nullptr;

Outcome ShareCommand(const std::vector<std::string>& args, int timeout_s = 120) {
  std::vector<std::string> argv = {GLUSTER_SHARE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, "", {}, "", timeout_s);
}

class GlusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    share = new Share;
    if (::geteuid() != 0) {
      share->problem = "GlusterFS tests need root";
      share->skip = true;
      return;
    }
    for (const char* tool : {"glusterd", "glusterfs", "gluster", "nft", "nsenter", "ip", "strace"}) {
      if (!testing_support::on_path(tool)) {
        share->problem = std::string(tool) + " is not installed (scripts/setup installs it)";
        share->skip = true;
        return;
      }
    }
    const std::string& s = share->state.path();
    Outcome up = ShareCommand({"up", s});
    if (up.status != 0) {
      share->problem = "the share did not come up: " + up.out + up.err;
      return;
    }
    share->recipe_a = s + "/ra";
    share->recipe_b = s + "/rb";
    share->default_a = s + "/da";
    share->default_b = s + "/db";
    const std::vector<std::vector<std::string>> mounts = {
        {"vxrecipe", "a", share->recipe_a, "recipe"},
        {"vxrecipe", "b", share->recipe_b, "recipe"},
        {"vxdefault", "a", share->default_a, "default"},
        {"vxdefault", "b", share->default_b, "default"}};
    for (const auto& m : mounts) {
      Outcome mounted = ShareCommand({"mount", s, m[0], m[1], m[2], m[3]});
      if (mounted.status != 0) {
        share->problem = "cannot mount " + m[0] + ": " + mounted.out + mounted.err;
        return;
      }
    }
  }
  void TearDown() override {
    if (share && !share->skip) {
      Outcome down = ShareCommand({"down", share->state.path()});
      if (down.status != 0) ADD_FAILURE() << "gluster-share down: " << down.out << down.err;
    }
    delete share;
    share = nullptr;
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlusterEnvironment);

#define REQUIRE_SHARE()                                  \
  do {                                                   \
    if (share->skip) {                                   \
      SKIP_UNLESS_CI(share->problem);                    \
      return;                                            \
    }                                                    \
    ASSERT_TRUE(share->problem.empty()) << share->problem; \
  } while (0)

std::string Bytes(const tamb::ReservationRecord& r) {
  tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

tamb::ReservationRecord Record(const std::string& holder, const char* date, int hour, int minute,
                               char status = 'P') {
  tamb::ReservationRecord r;
  r.status = status;
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600 + minute * 60;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  return r;
}

std::string DoorSys(const std::string& caller, bool remote) {
  std::vector<std::string> lines = {
      remote ? "COM1:" : "COM0:", "2400", "8", "1", "19200", "Y", "Y", "Y", "Y", caller,
      "Springfield", "555-1234", "555-1234", "SECRET", "40", "10", "03/01/24", "3600", "60", "NG",
      "23", "N", "1", "1", "12/31/99", "1", "Z", "0", "0", "0", "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// The records of a reservation file, header first; empty for a torn file.
std::vector<tamb::ReservationRecord> Records(const std::string& bytes) {
  std::vector<tamb::ReservationRecord> records;
  for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord)
    records.push_back(
        tamb::decode_reservation(reinterpret_cast<const uint8_t*>(bytes.data()) + at));
  return records;
}

bool TakeLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// One BBS directory on the share, seen through two hosts. Each host has its own
// configuration (the files path is where that host mounts the share) and its
// nodes' drop files on its own disk.
class Site {
 public:
  Site(const std::string& mount_a, const std::string& mount_b, const std::string& name,
       int max_reservations = 1)
      : dir_a_(mount_a + "/" + name), dir_b_(mount_b + "/" + name) {
    ::mkdir(dir_a_.c_str(), 0755);
    for (int host = 0; host < 2; ++host) {
      tamb::ConfigRecord config;
      config.grace_period = 600;
      config.max_reservations = static_cast<int16_t>(max_reservations);
      config.permanent_security = 999999;
      config.multinode = 'Y';
      config.lock_held = ' ';
      config.node_count = 64;
      tamb::set_text(config.files_path, Dir(host) + "/");
      tamb::set_text(config.time_zone, "EST");
      testing_support::write_config(Config(host), config);
    }
  }

  const std::string& Dir(int host) const { return host == 0 ? dir_a_ : dir_b_; }
  std::string Config(int host) const { return local_.file(host == 0 ? "a.cfg" : "b.cfg"); }
  std::string Reservations(int host) const { return Dir(host) + "/resv.dat"; }
  std::string Log(int host) const { return read_file(Dir(host) + "/tamb.log"); }

  // A door through `host` for `caller`, with the clock at `moment`.
  std::unique_ptr<Caller> Launch(int host, const char* program, const std::string& caller,
                                 bool remote = true, const std::string& moment = kMoment,
                                 const std::vector<std::string>& wrapper = {}) {
    const std::string node = local_.file("node" + std::to_string(++nodes_));
    ::mkdir(node.c_str(), 0755);
    write_file(node + "/DOOR.SYS", DoorSys(caller, remote));
    CallerOptions options;
    options.argv = wrapper;
    for (const std::string& a : {std::string(program), Config(host), Reservations(host),
                                 node + "/DOOR.SYS"})
      options.argv.push_back(a);
    if (std::string(program) == VELAN_BIN) options.argv.push_back("-n" + std::to_string(nodes_));
    options.cwd = node;
    options.env = {"LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1", "FAKETIME=@" + moment,
                   "TERM=dumb"};
    options.line = LineKind::kPipe;
    std::lock_guard<std::mutex> hold(launch_mutex_);
    return std::make_unique<Caller>(options);
  }

  void WriteReservations(const std::vector<tamb::ReservationRecord>& records) {
    std::string bytes = Bytes(tamb::header_record());
    for (const auto& r : records) bytes += Bytes(r);
    write_file(Reservations(0), bytes);
  }

 private:
  std::string dir_a_, dir_b_;
  TempDir local_;
  int nodes_ = 0;
  std::mutex launch_mutex_;
};

enum class Booked { kSaved, kNotSaved, kBroken };

// Takes mobra from its start to the confirmation question for a booking.
bool ToConfirmation(Caller& mobra, const std::string& date, const std::string& time) {
  if (!mobra.expect(kPressEnter, kPatience)) return false;
  mobra.type("\r");
  if (!mobra.expect(kMenu, kPatience)) return false;
  mobra.type("R\r");
  if (!mobra.expect("(MM/DD/YY): ", kPatience)) return false;
  mobra.type(date + "\r");
  if (!mobra.expect("(HH:MM): ", kPatience)) return false;
  mobra.type(time + "\r");
  return mobra.expect("Is this information correct (N/y)? ", kPatience);
}

// Answers yes and reads what the caller is told; then leaves the door.
Booked Confirm(Caller& mobra) {
  mobra.type("y");
  const int r = mobra.expect_first({kNotSaved, kPressEnter}, kPatience);
  if (r < 0) return Booked::kBroken;
  mobra.type("\r");
  if (mobra.expect(kMenu, kPatience)) mobra.type("E\r");
  return r == 1 ? Booked::kSaved : Booked::kNotSaved;
}

Booked Book(Site& site, int host, const std::string& caller, const std::string& date,
            const std::string& time, int* status = nullptr) {
  auto mobra = site.Launch(host, MOBRA_BIN, caller);
  if (!ToConfirmation(*mobra, date, time)) return Booked::kBroken;
  const Booked booked = Confirm(*mobra);
  const int exit_status = mobra->wait_exit(kPatience);
  if (status) *status = exit_status;
  return booked;
}

// velan through `host` for `caller`: true when refused because of a reservation.
struct Logon {
  int status = -1;
  bool refused = false;
  bool honoured = false;
};
Logon LogOn(Site& site, int host, const std::string& caller, const std::string& moment = kMoment) {
  auto velan = site.Launch(host, VELAN_BIN, caller, true, moment);
  velan->type("\r\r\r\r\r\r");
  Logon logon;
  logon.status = velan->wait_exit(kPatience);
  logon.refused = velan->received().find("Please try back after") != std::string::npos;
  logon.honoured = velan->received().find("will now be honored") != std::string::npos;
  return logon;
}

// Keeps taking the node lock through one client or the other, never waiting.
// Whenever it holds it, no door may change anything: the reservation file keeps
// its length and bytes through both clients, no rewrite is under way, and the
// log ends with a line end.
class LockSampler {
 public:
  explicit LockSampler(const Site& site) : site_(site) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LockSampler() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
  }
  int held() const { return held_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  void Run() {
    int turn = 0;
    while (!stop_) {
      const int host = turn++ % 2;
      const int fd = ::open((site_.Dir(host) + "/tamb.lck").c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && TakeLock(fd)) {
        ++held_;
        const std::string problem = Look(host);
        if (!problem.empty() && problems_.size() < 10) problems_.push_back(problem);
      }
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  std::string Look(int host) {
    const std::string first = read_file(site_.Reservations(host));
    const std::string other = read_file(site_.Reservations(1 - host));
    if (file_exists(site_.Dir(host) + "/mobra.tmp") || file_exists(site_.Dir(host) + "/velan.tmp"))
      return "a rewrite is under way while the sampler holds the lock";
    if (first.size() % kRecord != 0) return "a torn record while the sampler holds the lock";
    if (other != first) return "the two clients read different files under the lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (read_file(site_.Reservations(1 - host)) != first)
      return "the file changed while the sampler held the lock";
    const std::string log = site_.Log(host);
    if (!log.empty() && log.back() != '\n') return "the log ends inside a line under the lock";
    return "";
  }

  const Site& site_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
  std::vector<std::string> problems_;
};

// Every log line whole, each ending in CR LF.
void ExpectWholeLines(const std::string& log) {
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
    EXPECT_EQ(log[at - 1], '\r') << "at byte " << at;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(GlusterShare, FortyEightBookingsAtOnceThroughTwoHostsAreEachStoredAndLoggedOnce) {
  REQUIRE_SHARE();
  Site site(share->recipe_a, share->recipe_b, "fortyeight");
  site.WriteReservations({});
  constexpr int kCallers = 48;
  struct Call {
    std::string name, date, time, stored_date;
    std::unique_ptr<Caller> door;
    Booked booked = Booked::kBroken;
    int status = -1;
  };
  std::vector<Call> calls(kCallers);
  for (int n = 0; n < kCallers; ++n) {
    Call& c = calls[n];
    char name[32], date[16], time[16], stored[16];
    // Twelve places, four callers each.
    std::snprintf(name, sizeof name, "Caller %02d", n + 1);
    std::snprintf(date, sizeof date, "03/%02d/24", 3 + n % 6);
    std::snprintf(time, sizeof time, "%02d:30", 8 + (n / 6) % 2);
    std::snprintf(stored, sizeof stored, "202403%02d", 3 + n % 6);
    c.name = name, c.date = date, c.time = time, c.stored_date = stored;
    c.door = site.Launch(n % 2, MOBRA_BIN, c.name);
  }
  LockSampler sampler(site);
  // Each caller to the question, then all answer yes at the same moment.
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (Call& c : calls) {
    threads.emplace_back([&] {
      const bool asked = ToConfirmation(*c.door, c.date, c.time);
      {
        std::unique_lock<std::mutex> hold(m);
        ++ready;
        cv.notify_all();
        cv.wait_for(hold, std::chrono::seconds(120), [&] { return go; });
      }
      if (asked) c.booked = Confirm(*c.door);
      c.status = c.door->wait_exit(kPatience);
    });
  }
  {
    std::unique_lock<std::mutex> hold(m);
    cv.wait_for(hold, std::chrono::seconds(120), [&] { return ready == kCallers; });
    go = true;
    cv.notify_all();
  }
  for (auto& t : threads) t.join();
  sampler.Stop();

  const std::string file = read_file(site.Reservations(0));
  EXPECT_TRUE(read_file(site.Reservations(1)) == file) << "the clients read different files";
  ASSERT_EQ(file.size() % kRecord, 0u);
  const auto records = Records(file);
  std::map<std::string, int> stored;
  for (size_t i = 1; i < records.size(); ++i)
    ++stored[std::string(tamb::text_of(records[i].holder))];
  const std::string log = site.Log(0);
  for (const Call& c : calls) {
    EXPECT_EQ(c.booked, Booked::kSaved) << c.name << ": " << c.door->received().substr(0, 0)
                                        << c.door->sysop_output();
    EXPECT_EQ(c.status, 0) << c.name;
    EXPECT_EQ(stored[c.name], 1) << c.name << " is not stored exactly once";
    EXPECT_EQ(Count(log, " | " + c.name + " has reserved this board "), 1u) << c.name;
  }
  EXPECT_EQ(records.size(), 1u + kCallers);
  for (size_t i = 1; i < records.size(); ++i) {
    const std::string holder(tamb::text_of(records[i].holder));
    const int n = std::stoi(holder.substr(7)) - 1;
    ASSERT_TRUE(n >= 0 && n < kCallers) << holder;
    EXPECT_EQ(tamb::text_of(records[i].date), calls[n].stored_date) << holder;
    EXPECT_EQ(records[i].status, 'P') << holder;
  }
  ExpectWholeLines(log);
  EXPECT_GT(sampler.held(), 0) << "the sampler never got the lock: it proved nothing";
  for (const std::string& p : sampler.problems()) ADD_FAILURE() << p;
}

// Booked through A, then another caller logs on through B within a second; then
// the booker logs on through B. Returns how many of `rounds` logons were refused,
// and (with `honoured`) whether each booker was honoured with the record marked.
int BookThenLogOnElsewhere(const std::string& mount_a, const std::string& mount_b,
                           const std::string& name, int rounds, bool check_honour) {
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    Site site(mount_a, mount_b, name + std::to_string(round));
    // B has read the files before, as a node that has been running does.
    const Logon before = LogOn(site, 1, "Early Caller");
    EXPECT_EQ(before.status, 0);
    EXPECT_FALSE(before.refused);
    EXPECT_EQ(Book(site, 0, "Booker", "03/02/24", "10:00"), Booked::kSaved);
    const Logon other = LogOn(site, 1, "Other Caller");
    EXPECT_EQ(other.status, 0);
    if (other.refused) ++refused;
    if (check_honour) {
      EXPECT_TRUE(other.refused) << "round " << round;
      EXPECT_NE(site.Log(1).find(" | Other Caller, denied access, reservation active\r\n"),
                std::string::npos);
      const Logon booker = LogOn(site, 1, "Booker");
      EXPECT_EQ(booker.status, 0);
      EXPECT_TRUE(booker.honoured) << "round " << round;
      const auto records = Records(read_file(site.Reservations(0)));
      EXPECT_EQ(records.size(), 2u);
      if (records.size() == 2) {
        EXPECT_EQ(records[1].status, 'I') << "the record is not marked";
      }
    }
  }
  return refused;
}

TEST(GlusterShare, BookingThroughOneHostIsSeenAtTheNextLogonThroughTheOther) {
  REQUIRE_SHARE();
  EXPECT_EQ(BookThenLogOnElsewhere(share->recipe_a, share->recipe_b, "seen", 3, true), 3);
}

// The same with GlusterFS's default settings: the other host reads an old copy
// under the lock and lets the caller in. The recipe is needed, not guessed.
TEST(GlusterShare, WithTheDefaultSettingsTheOtherHostLetsTheCallerIn) {
  REQUIRE_SHARE();
  constexpr int kRounds = 5;
  const int refused =
      BookThenLogOnElsewhere(share->default_a, share->default_b, "stale", kRounds, false);
  RecordProperty("refused_of_5_on_default_settings", refused);
  std::printf("default settings: %d of %d logons through the other host refused\n", refused,
              kRounds);
  EXPECT_LT(refused, kRounds) << "no stale read was seen on the default settings";
}

TEST(GlusterShare, CancelRewritesByRenameAndTheOtherHostAppendsToTheNewFile) {
  REQUIRE_SHARE();
  Site site(share->recipe_a, share->recipe_b, "cancel", 6);
  site.WriteReservations({});
  ASSERT_EQ(Book(site, 0, "Caller A", "03/03/24", "10:00"), Booked::kSaved);
  ASSERT_EQ(Book(site, 0, "Caller A", "03/04/24", "11:00"), Booked::kSaved);
  struct stat before {};
  ASSERT_EQ(::stat(site.Reservations(1).c_str(), &before), 0);
  {
    // The first of Caller A's reservations goes, through A.
    auto mobra = site.Launch(0, MOBRA_BIN, "Caller A");
    ASSERT_TRUE(mobra->expect(kPressEnter, kPatience));
    mobra->type("\r");
    ASSERT_TRUE(mobra->expect(kMenu, kPatience));
    mobra->type("C\r");
    int r;
    while ((r = mobra->expect_first({"Which reservation do you wish to cancel? ", kPressEnter},
                                    kPatience)) == 1)
      mobra->type("\r");
    ASSERT_EQ(r, 0);
    static const std::regex first_place(R"(\((\d+)\) +Date: 03/03/2024)");
    std::smatch place;
    const std::string listing = mobra->last_match();
    ASSERT_TRUE(std::regex_search(listing, place, first_place)) << listing;
    mobra->type(place[1].str() + "\r");
    ASSERT_TRUE(mobra->expect("1 reservation(s) deleted.", kPatience))
        << mobra->last_match() << mobra->received().substr(mobra->received().size() > 600 ? mobra->received().size() - 600 : 0);
    mobra->type("\r");
    ASSERT_TRUE(mobra->expect(kMenu, kPatience));
    mobra->type("E\r");
    EXPECT_EQ(mobra->wait_exit(kPatience), 0);
  }
  struct stat after {};
  ASSERT_EQ(::stat(site.Reservations(1).c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the cancel did not rename a new file into place";
  ASSERT_EQ(Book(site, 1, "Caller B", "03/05/24", "12:00"), Booked::kSaved);

  const std::string file = read_file(site.Reservations(0));
  EXPECT_TRUE(read_file(site.Reservations(1)) == file) << "the clients read different files";
  const auto records = Records(file);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], Record("Caller A", "20240304", 11, 0));
  EXPECT_EQ(records[2], Record("Caller B", "20240305", 12, 0));
  // The sysop's listing is the same through either host.
  std::string listings[2];
  for (int host = 0; host < 2; ++host) {
    Outcome list = run_program(
        {MOBRA_BIN, "--list", site.Config(host), site.Reservations(host), "--all", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    listings[host] = list.out;
  }
  EXPECT_EQ(listings[0], listings[1]);
  EXPECT_NE(listings[0].find("Caller B"), std::string::npos);
  EXPECT_EQ(listings[0].find("20240303"), std::string::npos);
}

TEST(GlusterShare, PurgeAndMarkThroughOneHostWhileTheOtherBooksLoseNothing) {
  REQUIRE_SHARE();
  Site site(share->recipe_a, share->recipe_b, "purge");
  std::vector<tamb::ReservationRecord> records;
  for (int i = 0; i < 300; ++i) records.push_back(Record("Old Caller", "20240301", i % 24, 0));
  constexpr int kHonoured = 6;
  for (int k = 0; k < kHonoured; ++k)
    records.push_back(Record("Member " + std::to_string(k + 1), "20240302", 10 + k / 3, (k % 3) * 20));
  site.WriteReservations(records);
  LockSampler sampler(site);
  // Through A the members log on at their times, each a purge and a mark (a
  // rewrite by rename); through B twelve callers book meanwhile.
  std::vector<Logon> logons(kHonoured);
  std::thread members([&] {
    for (int k = 0; k < kHonoured; ++k) {
      char moment[32];
      std::snprintf(moment, sizeof moment, "2024-03-02 %02d:%02d:30", 10 + k / 3, (k % 3) * 20);
      logons[k] = LogOn(site, 0, "Member " + std::to_string(k + 1), moment);
    }
  });
  constexpr int kBookers = 12;
  std::vector<Booked> booked(kBookers, Booked::kBroken);
  std::vector<std::thread> bookers;
  for (int n = 0; n < kBookers; ++n)
    bookers.emplace_back([&, n] {
      const std::string time = std::to_string(10 + n) + ":15";
      booked[n] = Book(site, 1, "Booker " + std::to_string(n + 1), "03/09/24", time);
    });
  members.join();
  for (auto& t : bookers) t.join();
  sampler.Stop();

  for (int k = 0; k < kHonoured; ++k) EXPECT_TRUE(logons[k].honoured) << "Member " << k + 1;
  for (int n = 0; n < kBookers; ++n) EXPECT_EQ(booked[n], Booked::kSaved) << "Booker " << n + 1 << ": " << site.Log(1).substr(0, 0);
  const std::string file = read_file(site.Reservations(1));
  EXPECT_TRUE(read_file(site.Reservations(0)) == file) << "the clients read different files";
  const auto now = Records(file);
  std::map<std::string, int> seen;
  for (size_t i = 1; i < now.size(); ++i) {
    const std::string holder(tamb::text_of(now[i].holder));
    ++seen[holder];
    EXPECT_NE(holder, "Old Caller") << "a passed reservation was not purged";
    const char want = holder.rfind("Member ", 0) == 0 ? 'I' : 'P';
    EXPECT_EQ(now[i].status, want) << holder;
  }
  EXPECT_EQ(now.size(), 1u + kHonoured + kBookers);
  for (int k = 0; k < kHonoured; ++k) EXPECT_EQ(seen["Member " + std::to_string(k + 1)], 1);
  for (int n = 0; n < kBookers; ++n) EXPECT_EQ(seen["Booker " + std::to_string(n + 1)], 1);
  ExpectWholeLines(site.Log(0));
  EXPECT_GT(sampler.held(), 0);
  for (const std::string& p : sampler.problems()) ADD_FAILURE() << p;
}

TEST(GlusterShare, TheNodeLockTakenThroughOneHostKeepsTheOtherWaitingUntilItIsLetGo) {
  REQUIRE_SHARE();
  Site site(share->recipe_a, share->recipe_b, "lock");
  site.WriteReservations({});
  write_file(site.Dir(0) + "/tamb.lck", "Velantrix");
  const int a = ::open((site.Dir(0) + "/tamb.lck").c_str(), O_RDWR | O_CLOEXEC);
  const int b = ::open((site.Dir(1) + "/tamb.lck").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto mobra = site.Launch(1, MOBRA_BIN, "Waiting Caller");
  ASSERT_TRUE(ToConfirmation(*mobra, "03/03/24", "10:00"));
  ASSERT_TRUE(TakeLock(a));
  EXPECT_FALSE(TakeLock(b)) << "the lock through B was taken while A held it";
  // The booking through B waits for A's lock and is stored once A lets go.
  const auto asked = Clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Records(read_file(site.Reservations(1))).size(), 1u) << "stored under A's lock";
    ::close(a);
  });
  EXPECT_EQ(Confirm(*mobra), Booked::kSaved);
  release.join();
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(1500));
  EXPECT_EQ(mobra->wait_exit(kPatience), 0);
  EXPECT_EQ(Records(read_file(site.Reservations(0))).size(), 2u);
  // Free again: B's own open takes it.
  EXPECT_TRUE(TakeLock(b));
  ::close(b);
}

}  // namespace

namespace {

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}


}  // namespace

namespace {

Outcome ShareCheck(const std::string& a, const std::string& b) {
  return run_program({SHARECHECK_BIN, "--turns", "60", "--wait", "20", a, b}, "", {}, "", 120);
}

TEST(GlusterShare, ShareCheckCallsTheDefaultSettingsUnsafeAndTheRecipeSafe) {
  REQUIRE_SHARE();
  for (const auto& mount : {share->recipe_a, share->recipe_b, share->default_a, share->default_b})
    ::mkdir((mount + "/check").c_str(), 0755);
  // A reservation file beside the probe, which the check must not touch.
  const std::string reservations = share->recipe_a + "/check/resv.dat";
  write_file(reservations, Bytes(tamb::header_record()));
  struct stat before {};
  ASSERT_EQ(::stat(reservations.c_str(), &before), 0);

  const Outcome recipe = ShareCheck(share->recipe_a + "/check", share->recipe_b + "/check");
  EXPECT_EQ(recipe.status, 0) << recipe.out << recipe.err;
  EXPECT_NE(recipe.out.find("Safe:"), std::string::npos) << recipe.out;
  const Outcome defaults = ShareCheck(share->default_a + "/check", share->default_b + "/check");
  EXPECT_EQ(defaults.status, 1) << defaults.out << defaults.err;
  EXPECT_NE(defaults.out.find("UNSAFE:"), std::string::npos) << defaults.out;
  std::printf("%s%s", recipe.out.c_str(), defaults.out.c_str());

  struct stat after {};
  ASSERT_EQ(::stat(reservations.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(read_file(reservations), Bytes(tamb::header_record()));
  // The probe files are gone again.
  for (const char* name : {"sharechk.dat", "sharechk.1", "sharechk.2"})
    EXPECT_FALSE(file_exists(share->recipe_a + "/check/" + name)) << name;
}

}  // namespace

namespace {

// mobra whose write of its log line, the last thing it does under the node
// lock after the booking is synced, is held back for `ms`.
std::vector<std::string> SlowLogLine(const std::string& log, int ms) {
  return {"strace", "-f", "-qq", "-o", "/dev/null", "-P", log, "-e", "trace=write", "-e",
          "inject=write:delay_enter=" + std::to_string(ms * 1000)};
}

// What GlusterFS does here: the lock stays with the cut-off client (the brick
// lets it go only when it drops that client, about 43 s later, measured), so the
// other host's doors give up after their ten seconds with status 2 and say so;
// the cut-off door waits in its write. Once the network is back it goes on, and
// the other host books again.
TEST(GlusterShare, HostCutOffWhileItsDoorHoldsTheLockBlocksTheOtherOnlyForItsTenSeconds) {
  REQUIRE_SHARE();
  Site site(share->recipe_a, share->recipe_b, "cut");
  site.WriteReservations({});
  write_file(site.Dir(0) + "/tamb.log", "");
  auto mobra = site.Launch(0, MOBRA_BIN, "Cut Caller", true, kMoment,
                           SlowLogLine(site.Dir(0) + "/tamb.log", 3000));
  ASSERT_TRUE(ToConfirmation(*mobra, "03/04/24", "10:00"));
  mobra->type("y");
  // The booking is synced (the other client sees it); the log line waits.
  ASSERT_TRUE(WaitFor([&] { return SizeOf(site.Reservations(1)) == 2 * kRecord; }, 10000));
  Outcome cut = ShareCommand({"cut", "a"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  struct Heal {
    ~Heal() { ShareCommand({"heal", "a"}); }
  } heal;
  {
    auto other = site.Launch(1, MOBRA_BIN, "Other Caller");
    ASSERT_TRUE(ToConfirmation(*other, "03/05/24", "10:00"));
    other->type("y");  // the booking waits for the lock
    const auto asked = Clock::now();
    EXPECT_EQ(other->wait_exit(kPatience), 2) << other->sysop_output();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(20));
    EXPECT_NE(other->sysop_output().find("Unable to apply a DOS lock!"), std::string::npos)
        << other->sysop_output();
  }
  EXPECT_EQ(mobra->expect_first({kNotSaved, kPressEnter}, 500), -1)
      << "the cut-off door went on while its client could not reach the server";
  ShareCommand({"heal", "a"});
  // GlusterFS keeps a request that was under way when the network went; the
  // door may go on or stay in its write. One that stays is ended, as a sysop
  // would end it; its booking was synced before the cut either way.
  const int told = mobra->expect_first({kNotSaved, kPressEnter}, 10000);
  std::printf("network back: the cut-off caller was told %s\n",
              told == 0 ? "not saved" : told == 1 ? "saved" : "nothing within 10 s (ended)");
  EXPECT_NE(told, 0) << "told not saved, though the booking was synced";
  mobra.reset();
  // The lock goes with the ended door: the other host books again.
  Booked later = Booked::kBroken;
  const auto healed = Clock::now();
  while (Clock::now() - healed < std::chrono::seconds(90) &&
         (later = Book(site, 1, "Later Caller", "03/06/24", "10:00")) != Booked::kSaved) {
  }
  std::printf("the other host booked again %lld ms after the network came back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - healed).count()));
  EXPECT_EQ(later, Booked::kSaved);
  const std::string file = read_file(site.Reservations(1));
  EXPECT_TRUE(read_file(site.Reservations(0)) == file) << "the clients read different files";
  const auto records = Records(file);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(tamb::text_of(records[1].holder), "Cut Caller");
  EXPECT_EQ(tamb::text_of(records[2].holder), "Later Caller");
  const std::string log = site.Log(1);
  EXPECT_NE(log.find(" | Later Caller has reserved this board "), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

}  // namespace
