// The file rules of a shared BBS directory, end to end: a FIFO or a device where
// a file is expected never holds a program, a link planted where the suite
// writes is never written through, and a fault on a write path reaches the
// sysop with the file and the error while the files stay truthful.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/remote_access.h"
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
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

// The programs must end well inside this; a hang is killed here.
constexpr int kEndsWithinS = 20;

std::string Bytes(const tamb::ReservationRecord& r) {
  const tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(b.begin(), b.end());
}

std::string Reservation(const char* holder, const char* date, int hour) {
  tamb::ReservationRecord r;
  r.status = 'P';
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  return Bytes(r);
}

std::string DoorSys(const char* com) {
  const std::vector<std::string> lines = {
      com,        "38400",      "8",    "2",   "38400", "Y",  "N",   "Y",
      "Y",        "John Smith", "Town", "555", "555",   "pw", "40",  "10",
      "01-01-24", "3600",       "60",   "NG",  "24",    "N",  "1",   "1",
      "12-31-99", "1",          "X",    "0",   "0",     "0",  "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

std::string UserPart(size_t size, size_t part, const std::string& name, int minutes) {
  namespace R = tamb::ra_layout;
  std::string record(size, '\0');
  record[part + R::kNameLength] = static_cast<char>(name.size());
  record.replace(part + R::kName, name.size(), name);
  record[part + R::kMinutes] = static_cast<char>(minutes & 0xFF);
  record[part + R::kMinutes + 1] = static_cast<char>((minutes >> 8) & 0xFF);
  return record;
}

std::string Exitinfo(int minutes) {
  return UserPart(tamb::ra_layout::kExitinfoRecordSize, tamb::ra_layout::kExitinfoUserPart,
                  "John Smith", minutes);
}

std::string UsersBbs(int minutes) {
  return UserPart(tamb::ra_layout::kUsersRecordSize, 0, "John Smith", minutes);
}

std::string Bank(int minutes) {
  std::string b =
      std::string("20240101\0\0", 10) + static_cast<char>(minutes) + '\0' + "John Smith";
  b.resize(48, '\0');
  return b;
}

// A site in a temporary directory: the configuration (files in the directory,
// RemoteAccess optional), a reservation file and a drop file.
class Site {
 public:
  explicit Site(bool remote_access = false) {
    config_.grace_period = 600;
    config_.multinode = 'Y';
    tamb::set_text(config_.files_path, dir_.path() + "/");
    tamb::set_text(config_.time_zone, "EST");
    if (remote_access) {
      config_.bbs_type = 1;
      tamb::set_text(config_.config_ra_path, dir_.path() + "/");
      tamb::set_text(config_.users_bbs_path, dir_.path() + "/");
      write_file(file("config.ra"), std::string("\x11\x01", 2));
    }
    testing_support::write_config(file("velan.cfg"), config_);
    write_file(file("resv.dat"), Bytes(tamb::header_record()));
    write_file(file("DOOR.SYS"), DoorSys("COM1:"));
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& path() const { return dir_.path(); }

  // A FIFO, or a link to /dev/zero, in place of `name`.
  void Special(const std::string& name, bool fifo) {
    ::unlink(file(name).c_str());
    if (fifo)
      ASSERT_EQ(::mkfifo(file(name).c_str(), 0644), 0);
    else
      ASSERT_EQ(::symlink("/dev/zero", file(name).c_str()), 0);
  }

  std::unique_ptr<Caller> Door(const char* program, const char* at = "10:15:00",
                               std::vector<std::string> env = {}) {
    CallerOptions options;
    options.argv = {program, file("velan.cfg"), file("resv.dat"), file("DOOR.SYS")};
    options.cwd = dir_.path();
    // A fault's environment preloads libfaketime beside the seam itself.
    if (env.empty())
      options.faketime = std::string("2024-01-01 ") + at;
    else
      env.push_back(std::string("FAKETIME=@2024-01-01 ") + at);
    options.line = LineKind::kPipe;
    options.env = std::move(env);
    options.env.push_back("TERM=dumb");
    return std::make_unique<Caller>(options);
  }

 private:
  TempDir dir_;
  tamb::ConfigRecord config_;
};

std::string Log(const Site& site) {
  return read_file(site.file("tamb.log"));
}

// Presses Enter at every prompt until the door ends; its exit status.
int Finish(Caller& door) {
  for (int i = 0; i < 8; ++i) door.type("\r");
  return door.wait_exit(kEndsWithinS * 1000);
}

// ---------------------------------------------------------------- special files

// Each file the suite only reads, appends to or replaces, as a FIFO and as a
// device: the program ends within the usual times, says "<file> is not a regular
// file", and goes on or stops as it does without the file.
TEST(SpecialFiles, NeverHoldAProgramAndAreNamedToTheSysop) {
  struct Case {
    const char* name;  // the file replaced
    const char* what;  // velan, mobra, tadjust, kilto-in, kilto-out
    // What the caller (doors) or the console (kilto, tadjust) must show.
    const char* shown;
    int status;
  };
  const Case cases[] = {
      // Without a usable reservation file nothing is reserved: Mary's coming
      // reservation cannot shorten the session.
      {"resv.dat", "velan", "Welcome to ", 0},
      {"resv.dat", "mobra", "Press (Enter) to continue: ", 0},
      {"tamb.log", "velan-denied", "Unable to open log file!", 0},
      {"velan.cfg", "velan", "Welcome to ", 0},
      {"velan.cfg", "tadjust", "Unable to open VELAN.CFG.  Default values assumed!\n", 0},
      {"DOOR.SYS", "velan", nullptr, 0},
      {"velanin.asc", "velan", "Welcome to ", 0},
      {"config.ra", "velan-ra", "your session has been shortened to 45 minutes", 0},
      {"bank.2", "tadjust", "Velantrix, time adjuster\n", 0},
      {"velan.cfg", "kilto-out", "Unable to save changes to ", 1},
      {"text.txt", "kilto-in", "Processing terminated!\n", 1},
  };
  for (const Case& c : cases) {
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + " for " + c.what +
                   (fifo ? " as a FIFO" : " as /dev/zero"));
      Site site(std::string(c.what) == "velan-ra");
      write_file(site.file("resv.dat"),
                 Bytes(tamb::header_record()) +
                     Reservation("Mary Jones", "20240101",
                                 std::string(c.what) == "velan-denied" ? 10 : 11));
      write_file(site.file("text.txt"), "quiet mode\n");
      if (std::string(c.what) == "velan-ra") write_file(site.file("exitinfo.bbs"), Exitinfo(20));
      site.Special(c.name, fifo);
      const std::string refusal = site.file(c.name) + " is not a regular file";
      const std::string what = c.what;
      if (what == "tadjust" || what.rfind("kilto", 0) == 0) {
        const std::vector<std::string> argv =
            what == "tadjust" ? std::vector<std::string>{TADJUST_BIN, site.file("velan.cfg"), "2"}
                              : std::vector<std::string>{KILTO_BIN, site.file("text.txt"),
                                                         site.file("velan.cfg")};
        auto run = run_program(argv, site.path(), {}, "", kEndsWithinS);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(refusal), std::string::npos) << run.out;
        // The special file is still what it was: nothing was renamed over it.
        struct stat st {};
        EXPECT_EQ(::lstat(site.file(c.name).c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
        continue;
      }
      auto door = site.Door(what == "mobra" ? MOBRA_BIN : VELAN_BIN,
                            what == "velan-denied" ? "10:05:00" : "10:15:00");
      if (c.shown) {
        EXPECT_TRUE(door->expect(c.shown, kEndsWithinS * 1000)) << door->received();
      }
      if (what == "mobra") {
        door->type("\r");
        EXPECT_TRUE(door->expect("Your choice? ", kEndsWithinS * 1000)) << door->received();
        door->type("E\r");
      }
      EXPECT_EQ(Finish(*door), c.status) << door->received();
      EXPECT_NE(door->sysop_output().find(refusal), std::string::npos) << door->sysop_output();
      if (std::string(c.name) == "resv.dat") {
        EXPECT_EQ(door->received().find("shortened"), std::string::npos) << door->received();
      }
    }
  }
}

// ---------------------------------------------------------------- planted links

// A link planted where the suite writes leads nowhere: what it points at, outside
// the directory, stays byte for byte as it was.
TEST(PlantedLinks, AreNeverWrittenThrough) {
  TempDir outside;
  const std::string target = outside.file("precious");
  const std::string precious = "root's own file\n";
  auto plant = [&](const Site& site, const std::string& name) {
    write_file(target, precious);
    ::unlink(site.file(name).c_str());
    ASSERT_EQ(::symlink(target.c_str(), site.file(name).c_str()), 0);
  };

  {
    SCOPED_TRACE("kilto.tmp");
    Site site;
    write_file(site.file("text.txt"), "quiet mode\n");
    plant(site, "kilto.tmp");
    auto run = run_program({KILTO_BIN, site.file("text.txt"), site.file("velan.cfg")}, site.path(),
                           {}, "", kEndsWithinS);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(target), precious);
    EXPECT_EQ(read_file(site.file("velan.cfg")).size(), 2054u);
    EXPECT_FALSE(file_exists(site.file("kilto.tmp")));
  }
  {
    SCOPED_TRACE("tamb.log");
    Site site;
    write_file(site.file("resv.dat"),
               Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 10));
    plant(site, "tamb.log");
    auto door = site.Door(VELAN_BIN, "10:05:00");
    EXPECT_TRUE(door->expect("Unable to open log file!", kEndsWithinS * 1000)) << door->received();
    EXPECT_EQ(Finish(*door), 0);
    EXPECT_EQ(read_file(target), precious);
    EXPECT_NE(door->sysop_output().find(site.file("tamb.log") + " is not a regular file"),
              std::string::npos)
        << door->sysop_output();
  }
  {
    SCOPED_TRACE("bank.2 planted while velan waits at the shortening prompt");
    Site site;
    write_file(site.file("resv.dat"),
               Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 11));
    auto door = site.Door(VELAN_BIN);
    ASSERT_TRUE(door->expect("shortened to 45 minutes", kEndsWithinS * 1000)) << door->received();
    plant(site, "bank.2");
    EXPECT_EQ(Finish(*door), 0);
    EXPECT_EQ(read_file(target), precious);
    struct stat st {};
    ASSERT_EQ(::lstat(site.file("bank.2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(site.file("bank.2")).size(), 48u);
  }
  {
    SCOPED_TRACE("resv.dat as a link for velan's purge");
    Site site;
    plant(site, "resv.dat");
    const std::string old = Bytes(tamb::header_record()) + Reservation("Mary Jones", "20231231", 10);
    write_file(target, old);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    auto door = site.Door(VELAN_BIN);
    EXPECT_TRUE(door->expect("Welcome to ", kEndsWithinS * 1000)) << door->received();
    EXPECT_EQ(Finish(*door), 0);
    EXPECT_EQ(read_file(target), old);
    struct stat st {};
    ASSERT_EQ(::lstat(site.file("resv.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "no copy of the target took the link's place";
    EXPECT_NE(door->sysop_output().find(site.file("resv.dat") +
                                        " is not a regular file but a symbolic link, and the "
                                        "reservation file is never used through one (share its "
                                        "directory instead)"),
              std::string::npos)
        << door->sysop_output();
  }
  {
    SCOPED_TRACE("bank.2 as a link for tadjust");
    Site site(true);
    write_file(site.file("users.bbs"), UsersBbs(40));
    plant(site, "bank.2");
    write_file(target, Bank(15));
    auto run =
        run_program({TADJUST_BIN, site.file("velan.cfg"), "2"}, site.path(), {}, "", kEndsWithinS);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out,
              "Velantrix, time adjuster\n" + site.file("bank.2") + " is not a regular file\n");
    EXPECT_EQ(read_file(target), Bank(15));
    EXPECT_EQ(read_file(site.file("users.bbs")), UsersBbs(40));
    struct stat st {};
    EXPECT_EQ(::lstat(site.file("bank.2").c_str(), &st), 0) << "the link is left alone";
  }
}

// A reservation file the sysop linked into place is read through the link, as
// every file only read is: the logon is still enforced and the listings show it.
// A rewrite (velan's mark of an honoured booking) and an append (a booking) are
// never made through it, and the sysop hears why; the target stays as it was.
TEST(LinkedReservationFile, IsReadForTheLookupAndTheListingsButNeverWritten) {
  TempDir outside;
  const std::string target = outside.file("reserve.dat");
  auto plant = [&](const Site& site, const std::string& records) {
    write_file(target, records);
    ::unlink(site.file("resv.dat").c_str());
    ASSERT_EQ(::symlink(target.c_str(), site.file("resv.dat").c_str()), 0);
  };
  const std::string refusal =
      " is not a regular file but a symbolic link, and the reservation file is never used "
      "through one (share its directory instead)";
  {
    SCOPED_TRACE("velan denies another caller's reserved time");
    Site site;
    const std::string records =
        Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 10);
    plant(site, records);
    auto door = site.Door(VELAN_BIN, "10:05:00");
    EXPECT_TRUE(door->expect("Please try back after 10:00", kEndsWithinS * 1000))
        << door->received();
    EXPECT_EQ(Finish(*door), 0);
    EXPECT_NE(Log(site).find("John Smith, denied access, reservation active"), std::string::npos)
        << Log(site);
    EXPECT_EQ(read_file(target), records);
    EXPECT_EQ(door->sysop_output().find("no reservation is looked up"), std::string::npos)
        << door->sysop_output();
  }
  {
    SCOPED_TRACE("velan honours the caller's own, but marks it only in a file of its own");
    Site site;
    const std::string records =
        Bytes(tamb::header_record()) + Reservation("John Smith", "20240101", 10);
    plant(site, records);
    auto door = site.Door(VELAN_BIN, "10:05:00");
    EXPECT_EQ(Finish(*door), 0);
    EXPECT_EQ(door->received().find("Please try back"), std::string::npos) << door->received();
    EXPECT_EQ(read_file(target), records);
    struct stat st {};
    ASSERT_EQ(::lstat(site.file("resv.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "no new file took the link's place";
    EXPECT_NE(door->sysop_output().find(site.file("resv.dat") + refusal), std::string::npos)
        << door->sysop_output();
  }
  {
    SCOPED_TRACE("mobra --list");
    Site site;
    plant(site, Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240102", 10));
    auto run = run_program({MOBRA_BIN, "--list", site.file("velan.cfg"), site.file("resv.dat")},
                           site.path(), {}, "", kEndsWithinS);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Mary Jones"), std::string::npos) << run.out;
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("another user's link to a file not theirs is not followed");
    Site site;
    plant(site, Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 10));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::lchown(site.file("resv.dat").c_str(), 65534, 65534), 0);
    auto run = run_program({MOBRA_BIN, "--list", site.file("velan.cfg"), site.file("resv.dat")},
                           site.path(), {}, "", kEndsWithinS);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Mary Jones"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("a link another user made to a file not theirs"), std::string::npos)
        << run.err;
  }
}

// A file only read that is another user's link (a sysop's own login linking a
// packaged screen into the doors' directory) is followed when the file it leads
// to is one everyone may read, since that shows nothing new; a link to a file
// only its owner may read is not, and for a display file the sysop hears why
// while the caller gets the usual "could not open" text.
TEST(LinkOwnerRule, FollowsAnotherUsersLinkToAFileEveryoneMayRead) {
  if (::geteuid() != 0) {
    SKIP_UNLESS_CI("planting another user's link needs root");
  }
  struct Case {
    const char* name;
    mode_t mode;  // the target's, a file of root's
    bool followed;
  };
  const Case kCases[] = {
      {"velanin.asc", 0644, true},
      {"velanin.asc", 0600, false},
      {"velan.cfg", 0644, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mode));
    TempDir outside;
    Site site;
    const std::string target = outside.file(c.name);
    if (std::string(c.name) == "velan.cfg") {
      // The shared configuration, with a grace period velan's defaults lack.
      ASSERT_EQ(::rename(site.file("velan.cfg").c_str(), target.c_str()), 0);
    } else {
      write_file(target, "WELCOME ART\r\n");
    }
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    ::unlink(site.file(c.name).c_str());
    ASSERT_EQ(::symlink(target.c_str(), site.file(c.name).c_str()), 0);
    ASSERT_EQ(::lchown(site.file(c.name).c_str(), 65534, 65534), 0);
    auto door = site.Door(VELAN_BIN, "10:05:00");
    EXPECT_TRUE(door->expect("Press (Enter) to continue: ", kEndsWithinS * 1000))
        << door->received();
    EXPECT_EQ(Finish(*door), 0);
    const std::string refusal =
        site.file(c.name) + " is a link another user made to a file not theirs";
    if (c.followed) {
      EXPECT_EQ(door->sysop_output().find(refusal), std::string::npos) << door->sysop_output();
      EXPECT_EQ(door->sysop_output().find("Default values assumed"), std::string::npos)
          << door->sysop_output();
      if (std::string(c.name) == "velanin.asc") {
        EXPECT_NE(door->received().find("WELCOME ART"), std::string::npos) << door->received();
      }
    } else {
      EXPECT_NE(door->received().find("ERROR: Unable to open file!"), std::string::npos)
          << door->received();
      EXPECT_NE(door->sysop_output().find(refusal + "; not shown\n"), std::string::npos)
          << door->sysop_output();
    }
  }
}

// ---------------------------------------------------------------- node numbers

// The drop file's node field holds two characters: node 123 would be "12" and
// node 999999999 "99". A shortened caller on such a node banks nothing rather
// than write, or clear at logon, the other node's bank file, and, as when a
// bank file cannot be written, keeps the time in RemoteAccess; the sysop hears
// of it once, on that run only. -n gives the node whole and its own bank file.
// Blanks (and a CR) that pad the field cut nothing: "12 " is node 12.
TEST(NodeNumbers, TwoNodesNeverShareABankFile) {
  struct Case {
    const char* node;      // as the drop file gives it
    const char* option;    // -n, or ""
    const char* shared;    // another node's bank file, which must stay, or ""
    const char* own;       // the bank file written, or ""
  };
  const Case kCases[] = {
      {"123", "", "bank.12", ""},
      {"999999999", "", "bank.99", ""},
      {"123", "-n123", "bank.12", "bank.123"},
      {"12 ", "", "", "bank.12"},
      {"12\r", "", "", "bank.12"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.option);
    Site site(true);
    std::string door_sys = DoorSys("COM1:");
    door_sys.replace(door_sys.find("\r\n2\r\n"), 5, std::string("\r\n") + c.node + "\r\n");
    write_file(site.file("DOOR.SYS"), door_sys);
    write_file(site.file("exitinfo.bbs"), Exitinfo(20));
    write_file(site.file("resv.dat"),
               Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 11));
    const std::string others = Bank(20);
    if (*c.shared) write_file(site.file(c.shared), others);
    CallerOptions options;
    options.argv = {VELAN_BIN, site.file("velan.cfg"), site.file("resv.dat"), site.file("DOOR.SYS")};
    if (*c.option) options.argv.push_back(c.option);
    options.cwd = site.path();
    options.faketime = "2024-01-01 10:15:00";
    options.line = LineKind::kPipe;
    Caller door(options);
    ASSERT_TRUE(door.expect("shortened to 45 minutes", kEndsWithinS * 1000)) << door.received();
    EXPECT_EQ(Finish(door), 0);
    if (*c.shared) {
      EXPECT_EQ(read_file(site.file(c.shared)), others) << "the other node's bank file";
    }
    const std::string told = std::string("node \"") + c.node +
                             "\" is longer than the drop file's node field, so no time-bank file "
                             "is used (give the node with -n); the session was not shortened and "
                             "no time was banked\n";
    if (*c.own) {
      EXPECT_EQ(read_file(site.file(c.own)).size(), 48u);
      EXPECT_NE(read_file(site.file("exitinfo.bbs")), Exitinfo(20)) << "the session is cut";
      EXPECT_NE(Log(site).find("time adjustment of 15 has been banked"), std::string::npos)
          << Log(site);
      EXPECT_EQ(door.sysop_output().find("bank file"), std::string::npos) << door.sysop_output();
    } else {
      EXPECT_EQ(read_file(site.file("exitinfo.bbs")), Exitinfo(20)) << "no minute is taken";
      const std::string sysop = door.sysop_output();
      const size_t at = sysop.find(told);
      EXPECT_NE(at, std::string::npos) << sysop;
      EXPECT_EQ(sysop.find("node \""), sysop.rfind("node \"")) << "told once: " << sysop;
      EXPECT_NE(Log(site).find("User John Smith, time adjustment of 15 not banked"),
                std::string::npos)
          << Log(site);
    }
  }
  {
    SCOPED_TRACE("a logon that banks nothing says nothing of the node");
    Site site;
    std::string door_sys = DoorSys("COM1:");
    door_sys.replace(door_sys.find("\r\n2\r\n"), 5, "\r\n123\r\n");
    write_file(site.file("DOOR.SYS"), door_sys);
    auto door = site.Door(VELAN_BIN);
    EXPECT_TRUE(door->expect("Welcome to ", kEndsWithinS * 1000)) << door->received();
    EXPECT_EQ(Finish(*door), 0);
    EXPECT_EQ(door->sysop_output().find("123"), std::string::npos) << door->sysop_output();
  }
}

// ---------------------------------------------------------------- faults

std::vector<std::string> Fault(const Site& site, const char* kind, int at, const char* action) {
  return {std::string("LD_PRELOAD=") + FAULT_SHIM + " /usr/$LIB/faketime/libfaketime.so.1",
          "FAULT_DIR=" + site.path(), std::string("FAULT_KIND=") + kind,
          "FAULT_AT=" + std::to_string(at), std::string("FAULT_ACTION=") + action};
}

// A read error in the middle of kilto's text keeps the old configuration and
// names the file and the error; one in the configuration itself compiles over
// the defaults, as a missing one, naming the error.
TEST(Faults, KiltoKeepsTheOldRecordOnAReadErrorInTheText) {
  Site site;
  const std::string old = read_file(site.file("velan.cfg"));
  write_file(site.file("text.txt"), "quiet mode\ntime zone PST\n");
  // Read 1 is the configuration, read 2 the text.
  auto run = run_program({KILTO_BIN, site.file("text.txt"), site.file("velan.cfg")}, site.path(),
                         Fault(site, "read", 2, "eio"), "", kEndsWithinS);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("cannot read " + site.file("text.txt") +
                         ": Input/output error\nProcessing terminated!\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(read_file(site.file("velan.cfg")), old);

  run = run_program({KILTO_BIN, site.file("text.txt"), site.file("velan.cfg")}, site.path(),
                    Fault(site, "read", 1, "eio"), "", kEndsWithinS);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Unable to open " + site.file("velan.cfg") +
                         ".  Default values assumed!\ncannot read " + site.file("velan.cfg") +
                         ": Input/output error\n"),
            std::string::npos)
      << run.out;
  tamb::ConfigRecord record;
  ASSERT_TRUE(tamb::read_config_file(site.file("velan.cfg"), record).ok());
  EXPECT_EQ(record.grace_period, 600) << "compiled from the defaults";
  EXPECT_EQ(tamb::text_of(record.time_zone), "PST");
}

// A configuration that opened but could not be read is the missing one: the
// fixed message, the defaults (no node lock, grace 600), the error named.
TEST(Faults, VelanTakesAnUnreadableConfigurationAsMissing) {
  Site site;
  write_file(site.file("resv.dat"),
             Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 10));
  auto door = site.Door(VELAN_BIN, "10:05:00", Fault(site, "read", 1, "eio"));
  EXPECT_TRUE(door->expect("Remember the grace period of 10 minutes.", kEndsWithinS * 1000))
      << door->received();
  Finish(*door);
  EXPECT_NE(door->sysop_output().find("Unable to open VELAN.CFG.  Default values assumed!\ncannot "
                                      "read " +
                                      site.file("velan.cfg") + ": Input/output error\n"),
            std::string::npos)
      << door->sysop_output();
  EXPECT_FALSE(file_exists(site.file("tamb.lck"))) << "the defaults take no node lock";
}

// tadjust: a write to users.bbs that fails puts back what it changed, keeps the
// bank file, says why no time was adjusted and fails; a clean rerun gives the
// minutes back exactly once. A bank file that cannot be removed likewise.
TEST(Faults, TadjustCreditsExactlyOnceAcrossAFailure) {
  struct Case {
    const char* kind;
    int at;
    const char* action;
    const char* says;
  };
  const Case cases[] = {
      {"pwrite", 1, "eio", "cannot write "},
      {"fdatasync", 1, "enospc", "cannot sync "},
      {"unlink", 1, "eio", "cannot remove "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " at " + c.kind);
    Site site(true);
    const std::string users = UsersBbs(40) + UserPart(158, 0, "Mary Jones", 5) + UsersBbs(50);
    write_file(site.file("users.bbs"), users);
    write_file(site.file("bank.2"), Bank(15));
    const std::vector<std::string> argv = {TADJUST_BIN, site.file("velan.cfg"), "2"};
    auto run =
        run_program(argv, site.path(), Fault(site, c.kind, c.at, c.action), "", kEndsWithinS);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", no time adjusted\n"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(site.file("users.bbs")), users);
    EXPECT_EQ(read_file(site.file("bank.2")), Bank(15));

    run = run_program(argv, site.path(), {}, "", kEndsWithinS);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(site.file("users.bbs")),
              UsersBbs(25) + UserPart(158, 0, "Mary Jones", 5) + UsersBbs(35));
    EXPECT_FALSE(file_exists(site.file("bank.2")));
    run = run_program(argv, site.path(), {}, "", kEndsWithinS);
    EXPECT_EQ(read_file(site.file("users.bbs")),
              UsersBbs(25) + UserPart(158, 0, "Mary Jones", 5) + UsersBbs(35));
  }
}

// A short write to users.bbs is continued: the minutes are given back at once.
TEST(Faults, TadjustContinuesAShortWrite) {
  Site site(true);
  write_file(site.file("users.bbs"), UsersBbs(40));
  write_file(site.file("bank.2"), Bank(15));
  auto run = run_program({TADJUST_BIN, site.file("velan.cfg"), "2"}, site.path(),
                         Fault(site, "pwrite", 1, "short"), "", kEndsWithinS);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_file(site.file("users.bbs")), UsersBbs(25));
  EXPECT_FALSE(file_exists(site.file("bank.2")));
}

// velan on RemoteAccess: a failed write to exitinfo.bbs leaves the caller's time
// and banks nothing; the log says so and never that it was shortened.
TEST(Faults, AShorteningThatCannotBeWrittenBanksNothing) {
  for (const char* action : {"eio", "enospc"}) {
    SCOPED_TRACE(action);
    Site site(true);
    write_file(site.file("resv.dat"),
               Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 11));
    write_file(site.file("exitinfo.bbs"), Exitinfo(20));
    auto door = site.Door(VELAN_BIN, "10:15:00", Fault(site, "pwrite", 1, action));
    EXPECT_TRUE(door->expect("shortened to 45 minutes", kEndsWithinS * 1000)) << door->received();
    Finish(*door);
    EXPECT_EQ(read_file(site.file("exitinfo.bbs")), Exitinfo(20));
    EXPECT_FALSE(file_exists(site.file("bank.2")));
    EXPECT_EQ(Log(site).find("time remaining shortened"), std::string::npos) << Log(site);
    EXPECT_EQ(Log(site).find("has been banked"), std::string::npos) << Log(site);
    // exitinfo.bbs is in the current directory, as RemoteAccess leaves it.
    EXPECT_NE(Log(site).find("File error: cannot write exitinfo.bbs: "), std::string::npos)
        << Log(site);
    EXPECT_NE(door->sysop_output().find("the session was not shortened and no time was banked"),
              std::string::npos)
        << door->sysop_output();
  }
}

// A log line that cannot be written whole (the disk fills part way) is cut
// back, so the next line starts on a line of its own, and the sysop hears of it.
// On a local session the sysop's terminal is the caller's screen: the caller is
// told as always, the word for the sysop goes to standard error, not into it.
TEST(Faults, ALogThatCannotBeOpenedIsToldOnTheLocalScreenAndToTheSysopApart) {
  Site site;
  write_file(site.file("DOOR.SYS"), DoorSys("COM0:"));
  write_file(site.file("resv.dat"),
             Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 10));
  ASSERT_EQ(::mkdir(site.file("tamb.log").c_str(), 0755), 0);
  CallerOptions options;
  options.argv = {VELAN_BIN, site.file("velan.cfg"), site.file("resv.dat"), site.file("DOOR.SYS")};
  options.cwd = site.path();
  options.faketime = "2024-01-01 10:05:00";
  options.line = LineKind::kPty;  // standard output a terminal, as the sysop's console
  options.env = {"TERM=dumb"};
  Caller velan(options);
  ASSERT_TRUE(velan.expect("Unable to open log file!")) << velan.received();
  EXPECT_EQ(Finish(velan), 0);
  EXPECT_EQ(velan.received().find("is not a regular file"), std::string::npos) << velan.received();
  EXPECT_NE(velan.sysop_output().find(site.file("tamb.log") + " is not a regular file"),
            std::string::npos)
      << velan.sysop_output();
}

TEST(Faults, AFailedLogLineIsCutBackAndTold) {
  Site site;
  write_file(site.file("tamb.log"), "01/01/24 | 09:00:00 | an earlier line\r\n");
  write_file(site.file("tamb.lck"), "Velantrix");  // the first write is the log line
  write_file(site.file("resv.dat"),
             Bytes(tamb::header_record()) + Reservation("Mary Jones", "20240101", 10));
  auto door = site.Door(VELAN_BIN, "10:05:00", Fault(site, "write", 1, "full"));
  EXPECT_TRUE(door->expect("Press (Enter)", kEndsWithinS * 1000)) << door->received();
  Finish(*door);
  EXPECT_EQ(Log(site), "01/01/24 | 09:00:00 | an earlier line\r\n");
  EXPECT_NE(door->sysop_output().find("cannot write " + site.file("tamb.log")), std::string::npos)
      << door->sysop_output();
}

}  // namespace
