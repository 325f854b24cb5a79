// mobra --list end to end: the sysop's read-only view of the reservation file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "testing/booking_fixture.h"
#include "testing/child_process.h"
#include "testing/site_config.h"
#include "testing/temp_dir.h"
#include "tests/program_run.h"

namespace {

using booking::file_bytes;
using booking::reservation;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

class MobraList : public ::testing::Test {
 protected:
  void SetUp() override {
    tamb::ConfigRecord c = testing_support::site_config(dir_.path() + "/");
    c.multinode = 'Y';
    testing_support::write_config(config_, c);
    file_ = file_bytes({tamb::header_record(), reservation("Ann Lee", "20240303", "09:00"),
                        reservation("Bob Kay", "DAILY", "08:05"),
                        reservation("Cy Dee", "20240302", "10:00", 'I')});
    write_file(resv_, file_ + file_bytes({reservation("Torn", "20240304", "11:00")}).substr(0, 50));
  }
  testing_support::Outcome List(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {MOBRA_BIN, "--list", config_, resv_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_program(argv, dir_.path());
  }

  TempDir dir_;
  std::string config_ = dir_.file("velan.cfg");
  std::string resv_ = dir_.file("resv.dat");
  std::string file_;
};

TEST_F(MobraList, PrintsThePendingReservationsAndWithAllTheOthersWithoutWriting) {
  const std::string before = read_file(resv_);
  auto pending = List();
  EXPECT_EQ(pending.status, 0) << pending.err;
  EXPECT_EQ(pending.out,
            "Place  Status  Date        Start  Holder\n"
            "    2  P       2024-03-03  09:00  Ann Lee\n"
            "    3  P       DAILY       08:05  Bob Kay\n");
  auto all = List({"--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("    4  I       2024-03-02  10:00  Cy Dee\n"), std::string::npos)
      << all.out;
  EXPECT_EQ(all.out.find("Torn"), std::string::npos);
  EXPECT_EQ(read_file(resv_), before);
  EXPECT_FALSE(testing_support::file_exists(dir_.file("mobra.tmp")));
}

TEST_F(MobraList, JsonListsEveryFieldForAWebPage) {
  auto run = List({"--all", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json list = nlohmann::json::parse(run.out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], nlohmann::json::parse(R"({"place": 3, "status": "P", "date": "DAILY",
      "daily": true, "start_seconds": 29100, "start": "08:05", "holder": "Bob Kay",
      "booked_by": "Bob Kay"})"));
  EXPECT_EQ(list[0].at("date"), "2024-03-03");
  EXPECT_EQ(list[0].at("place"), 2);
  EXPECT_EQ(list[2].at("status"), "I");
}

TEST_F(MobraList, AFileThatCannotBeReadIsAnErrorNotAnEmptyList) {
  std::filesystem::remove(resv_);
  auto run = List();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Unable to open " + resv_ + ": No such file or directory"),
            std::string::npos)
      << run.err;
  auto usage = run_program({MOBRA_BIN, "--list", config_}, dir_.path());
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out.rfind("Usage: mobra --list ", 0), 0u) << usage.out;
}

// Another node is half-way through appending a booking under the node lock: the
// listing waits for the lock and shows the booking whole.
TEST_F(MobraList, ABookingInProgressOnAnotherNodeIsListedWholeOnceItIsDone) {
  write_file(resv_, file_);
  const int lock_fd = ::open(dir_.file("tamb.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock_fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(lock_fd, F_OFD_SETLK, &fl), 0);
  const std::string booking = file_bytes({reservation("Eve Fox", "20240305", "12:30")});
  const int resv_fd = ::open(resv_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(resv_fd, 0);
  ASSERT_EQ(::write(resv_fd, booking.data(), 100), 100);

  const std::string out_path = dir_.file("listing.out");
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  testing_support::DoorProcess listing({MOBRA_BIN, "--list", config_, resv_}, null_fd, out_fd,
                                       null_fd, {}, dir_.path());
  // Seen trying for the lock: mobra itself (not the child before its exec) has the
  // lock file open.
  const std::string proc = "/proc/" + std::to_string(listing.pid());
  const std::string fd_dir = proc + "/fd";
  EXPECT_TRUE(testing_support::wait_for([&] {
    std::error_code ec;
    if (std::filesystem::read_symlink(proc + "/exe", ec) != MOBRA_BIN) return false;
    for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
      if (std::filesystem::read_symlink(e.path(), ec).filename() == "tamb.lck") return true;
    }
    return false;
  }));
  EXPECT_TRUE(listing.running());
  ASSERT_EQ(::write(resv_fd, booking.data() + 100, booking.size() - 100),
            static_cast<ssize_t>(booking.size() - 100));
  ::close(resv_fd);
  ::close(lock_fd);
  EXPECT_EQ(listing.wait_exit(), 0);
  ::close(out_fd);
  ::close(null_fd);
  EXPECT_NE(read_file(out_path).find("    5  P       2024-03-05  12:30  Eve Fox\n"),
            std::string::npos)
      << read_file(out_path);
}

// The places a caller is told by the booking door are the places the sysop sees:
// a cancel by number in the door takes the record the listing named.
TEST_F(MobraList, PlacesAreTheNumbersTheBookingDoorShows) {
  write_file(resv_, file_);
  write_file(dir_.file("DOOR.SYS"),
             "COM0:\r\n0\r\n8\r\n1\r\n19200\r\nY\r\nY\r\nY\r\nY\r\nBob Kay\r\n");
  auto door = run_program({MOBRA_BIN, config_, resv_, dir_.file("DOOR.SYS")}, dir_.path(),
                          {"TERM=dumb"}, "", 30);
  auto listing = List();
  EXPECT_NE(listing.out.find("    3  P       DAILY       08:05  Bob Kay\n"), std::string::npos)
      << listing.out;
  EXPECT_NE((door.out + door.err).find("(3) "), std::string::npos) << door.out << door.err;
}

// With "path to files" unset the doors lock tamb.lck in the directory each runs
// in; the listing, run from elsewhere, creates nothing there and says that it
// listed without the lock. With it set, the listing waits for the doors' lock
// there, whatever its own directory.
TEST_F(MobraList, TakesTheLockWhereTheConfigurationPutsItAndNeverCreatesAFile) {
  TempDir elsewhere;
  tamb::ConfigRecord c = testing_support::site_config("");
  c.multinode = 'Y';
  const std::string unset_config = dir_.file("unset.cfg");
  testing_support::write_config(unset_config, c);
  auto run = run_program({MOBRA_BIN, "--list", unset_config, resv_}, elsewhere.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Ann Lee"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("tamb.lck does not exist: listed without the node lock (\"path to "
                         "files\" is not set"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_FALSE(testing_support::file_exists(dir_.file("tamb.lck")));

  // Set: the doors' lock file in that directory, held by another node.
  const int lock_fd = ::open(dir_.file("tamb.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock_fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(lock_fd, F_OFD_SETLK, &fl), 0);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  testing_support::DoorProcess listing({MOBRA_BIN, "--list", config_, resv_}, null_fd, null_fd,
                                       null_fd, {}, elsewhere.path());
  const std::string fd_dir = "/proc/" + std::to_string(listing.pid()) + "/fd";
  EXPECT_TRUE(testing_support::wait_for([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
      if (std::filesystem::read_symlink(e.path(), ec) == dir_.file("tamb.lck")) return true;
    }
    return false;
  }));
  EXPECT_TRUE(listing.running());
  ::close(lock_fd);
  EXPECT_EQ(listing.wait_exit(), 0);
  ::close(null_fd);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// A FIFO or a device is refused for what it is, not as a missing file.
TEST_F(MobraList, AFifoOrADeviceIsRefusedAsNotARegularFile) {
  const std::string fifo = dir_.file("fifo.dat");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto run = run_program({MOBRA_BIN, "--list", config_, path}, dir_.path(), {}, "", 10);
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_EQ(run.out, "") << path;
    EXPECT_NE(run.err.find("Unable to open " + path + ": not a regular file"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("No such file"), std::string::npos) << run.err;
  }
}

// Stored names go into the JSON as into the table: control bytes, ESC and DEL
// among them, as '?', CP437 as UTF-8.
TEST_F(MobraList, JsonTextCarriesNoControlBytes) {
  tamb::ReservationRecord hostile = reservation("Ev\x1b]0;owned\x07il\x7f", "20240305", "12:30");
  tamb::set_text(hostile.booked_by, "J\x94rg\x1b[2J");
  write_file(resv_, file_ + file_bytes({hostile}));
  auto run = List({"--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (char c : run.out) {
    EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
        << static_cast<int>(c);
  }
  const nlohmann::json list = nlohmann::json::parse(run.out);
  EXPECT_EQ(list.back().at("holder"), "Ev?]0;owned?il?");
  EXPECT_EQ(list.back().at("booked_by"), "J\u00f6rg?[2J");
  EXPECT_EQ(list.back().at("date"), "2024-03-05");
  auto table = List();
  EXPECT_NE(table.out.find("  Ev?]0;owned?il?\n"), std::string::npos) << table.out;
}

// A file larger than one piece of output streams whole: every record once, in
// order, numbered as the door numbers them.
TEST_F(MobraList, ALargeFileIsListedWholeInOrder) {
  std::vector<tamb::ReservationRecord> records = {tamb::header_record()};
  for (int i = 0; i < 3000; ++i)
    records.push_back(reservation("Caller " + std::to_string(i), "20240303", "09:00"));
  write_file(resv_, file_bytes(records));
  auto json = List({"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), 3000u);
  for (size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list[i].at("place"), static_cast<long>(i) + 2);
    ASSERT_EQ(list[i].at("holder"), "Caller " + std::to_string(i));
  }
  auto table = List();
  ASSERT_EQ(table.status, 0);
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3001);
  EXPECT_NE(table.out.find("\n 3001  P       2024-03-03  09:00  Caller 2999\n"), std::string::npos);
}

}  // namespace
