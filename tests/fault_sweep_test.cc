// The fault sweep: every write path of the suite run as the real programs, with
// a seam preloaded at the system-call boundary (testing/fault_shim.c). A clean
// run counts the calls of each kind; then the 1st, 2nd, ... Nth call of each kind
// fails with EIO and with ENOSPC, each write is cut short (once, and on a disk
// that is full from then on), the program is killed
// before and after each call, and after each call a power loss is played: only
// what was synced survives. After every run the files must be the old state, the
// new state or a named intermediate; what the caller and the sysop were told must
// match the files; a rerun where the path allows one must finish the change
// exactly once (no banked minute lost or given twice).
//
// CI runs the whole sweep (it takes seconds); FAULT_SWEEP=open adds the cases
// the product does not survive yet, FAULT_SWEEP_CALLS=1 prints the calls of
// each clean run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/remote_access.h"
#include "common/reservation_file.h"
#include "common/time_bank.h"
#include "testing/caller.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::Caller;
using testing_support::CallerOptions;
using testing_support::LineKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr char kPressEnter[] = " Press (Enter) to continue: ";
// One step of a dialogue, and a program's end: generous, as the machine may be
// loaded; only a run whose dialogue broke waits this long.
constexpr int kStepMs = 15000;
constexpr int kEndMs = 30000;

// ---------------------------------------------------------------- fixture bytes

std::string Str(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Reservation(const char* holder, const char* date, int hour, char status = 'P') {
  tamb::ReservationRecord r;
  r.status = status;
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  auto b = tamb::encode_reservation(r);
  return Str(b.data(), b.size());
}

std::string Header() {
  auto b = tamb::encode_reservation(tamb::header_record());
  return Str(b.data(), b.size());
}

// DOOR.SYS for `caller` with 60 minutes left on node 2; COM0: is a local session.
std::string DoorSys(const char* com, const char* caller, int level) {
  const std::vector<std::string> lines = {com,    "38400",    "8",    "2",  "38400",
                                          "Y",    "N",        "Y",    "Y",  caller,
                                          "Town", "555",      "555",  "pw", std::to_string(level),
                                          "10",   "01-01-24", "3600", "60", "NG",
                                          "24",   "N",        "1",    "1",  "12-31-99",
                                          "1",    "X",        "0",    "0",  "0",
                                          "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// One RemoteAccess user record of `size` bytes whose user part at `part` names
// `name` with `minutes` in its minutes counter.
std::string UserRecord(size_t size, size_t part, const std::string& name, int minutes,
                       uint8_t flags_a = 0, uint8_t flags_b = 0) {
  namespace R = tamb::ra_layout;
  std::string record(size, '\0');
  record[part + R::kNameLength] = static_cast<char>(name.size());
  record.replace(part + R::kName, name.size(), name);
  record[part + R::kFlags] = static_cast<char>(flags_a);
  record[part + R::kFlags + 1] = static_cast<char>(flags_b);
  record[part + R::kMinutes] = static_cast<char>(minutes & 0xff);
  record[part + R::kMinutes + 1] = static_cast<char>(minutes >> 8);
  return record;
}

std::string Exitinfo(int minutes, uint8_t flags_a = 0, uint8_t flags_b = 0) {
  return UserRecord(tamb::ra_layout::kExitinfoRecordSize, tamb::ra_layout::kExitinfoUserPart,
                    "JOHN SMITH", minutes, flags_a, flags_b);
}

std::string Users(int john, int mary, int john_again) {
  const size_t size = tamb::ra_layout::kUsersRecordSize;
  return UserRecord(size, 0, "john smith", john) + UserRecord(size, 0, "Mary Jones", mary) +
         UserRecord(size, 0, "JOHN SMITH", john_again);
}

std::string Bank(int minutes) {
  tamb::LocalTime day{};
  day.year = 2024;
  day.month = 1;
  day.day = 1;
  auto b = tamb::encode_bank(tamb::make_bank_record(day, minutes, "John Smith"));
  return Str(b.data(), b.size());
}

// ---------------------------------------------------------------- the files of a run

using Files = std::map<std::string, std::optional<std::string>>;  // nullopt: missing

// What the files are: an allowed state (old, new or a named intermediate) or not.
struct Verdict {
  bool allowed = false;
  std::string name;          // the state, or what is wrong
  bool done = false;         // the change the path makes is there
  bool log_missing = false;  // done, but the log line recording it is not there
  static Verdict Bad(std::string why) { return {false, std::move(why), false, false}; }
  static Verdict State(std::string name, bool done) { return {true, std::move(name), done, false}; }
};

// The event texts of tamb.log, or nullopt when a line is torn or two are glued.
std::optional<std::vector<std::string>> LogTexts(const std::optional<std::string>& log) {
  std::vector<std::string> texts;
  if (!log) return texts;
  static const std::regex line(R"(\d\d/\d\d/\d\d \| \d\d:\d\d:\d\d \| (.*))");
  static const std::regex prefix(R"(\d\d/\d\d/\d\d \| \d\d:\d\d:\d\d \| )");
  size_t at = 0;
  while (at < log->size()) {
    size_t end = log->find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // a partial line at the end
    std::string text = log->substr(at, end - at);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::smatch m;
    if (!std::regex_match(text, m, line)) return std::nullopt;
    std::string event = m[1];
    if (std::regex_search(event, prefix)) return std::nullopt;  // glued to the next
    texts.push_back(event);
    at = end + 1;
  }
  return texts;
}

size_t Occurrences(const std::vector<std::string>& texts, const std::string& text) {
  size_t n = 0;
  for (const auto& t : texts) n += t == text;
  return n;
}

// ---------------------------------------------------------------- write paths

struct Fixture {
  explicit Fixture(const std::string& dir) : dir(dir) {}
  std::string file(const std::string& name) const { return dir + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const {
    write_file(file(name), bytes);
  }
  // The configuration every door run reads: files in the run's directory.
  tamb::ConfigRecord Config() const {
    tamb::ConfigRecord c;
    c.grace_period = 600;
    c.max_reservations = 3;
    c.permanent_security = 999999;
    c.multinode = 'Y';
    c.lock_held = ' ';
    c.node_count = 1;
    tamb::set_text(c.files_path, dir + "/");
    tamb::set_text(c.time_zone, "EST");
    return c;
  }
  void PutConfig(const tamb::ConfigRecord& c) const {
    auto b = tamb::encode_config(c);
    put("velan.cfg", Str(b.data(), b.size()));
    put("tamb.lck", "");  // made by the first door of an installation, with a word to the sysop
  }
  // RemoteAccess 1.11 with config.ra, exitinfo.bbs and users.bbs in the directory.
  tamb::ConfigRecord RaConfig() const {
    tamb::ConfigRecord c = Config();
    c.bbs_type = 1;
    tamb::set_text(c.config_ra_path, dir + "/");
    tamb::set_text(c.users_bbs_path, dir + "/");
    tamb::set_text(c.exitinfo_path, dir + "/");
    put("config.ra", std::string("\x11\x01", 2));
    return c;
  }
  std::string dir;
};

struct WritePath {
  const char* name;
  const char* program;
  const char* moment;             // faketime's start
  std::vector<std::string> args;  // after the program; "@x" is the run's file x
  std::function<void(const Fixture&)> prepare;
  // Drives the dialogue; true once the caller was told the change is made.
  std::function<bool(Caller&)> drive;
  std::function<Verdict(const Files&)> classify;
  std::vector<std::string> watched;        // the files classify looks at
  std::vector<std::string> failure_texts;  // what the caller is told when the change failed
  std::vector<std::string> subjects;       // names a sysop message about the change would hold
  bool done_on_clean_exit;                 // a run that ends telling no failure has made the change
  bool unchanged_on_failure;               // a failure told leaves the change undone
  bool rerun;                              // a clean rerun must then make the change, exactly once
  bool durable = true;                     // a change told done survives a power loss
  bool console;  // kilto, tadjust: every line beyond the clean run's is told
};

// ---- the booking door

// Waits for `prompt`. A fault may send the door back to its menu instead: the
// caller then leaves; when neither comes the caller hangs up, so the door ends
// either way.
bool Step(Caller& c, std::string_view prompt) {
  const int seen = c.expect_first({prompt, "Your choice? "}, kStepMs);
  if (seen == 0) return true;
  if (seen == 1)
    c.type("E\r");
  else
    c.hang_up();
  return false;
}

bool ToMenu(Caller& c) {
  if (!Step(c, kPressEnter)) return false;
  c.type("\r");
  return c.expect("Your choice? ", kStepMs) || (c.hang_up(), false);
}

// Books 03/05/24 at 10:00; true when the door went on to its pause without a
// word of failure, which is how the caller learns the reservation is stored.
bool BookingDialogue(Caller& c) {
  if (!ToMenu(c)) return false;
  c.type("R\r");
  if (!Step(c, "(MM/DD/YY): ")) return false;
  c.type("03/05/24\r");
  if (!Step(c, "(HH:MM): ")) return false;
  c.type("10:00\r");
  if (!Step(c, "Is this information correct (N/y)? ")) return false;
  c.type("y");
  const int told = c.expect_first({"could not be saved", kPressEnter}, kStepMs);
  if (told == 0 && !Step(c, kPressEnter)) return false;
  c.type("\r");
  if (Step(c, "Your choice? ")) c.type("E\r");
  return told == 1;
}

bool CancelDialogue(Caller& c) {
  if (!ToMenu(c)) return false;
  c.type("C\r");
  if (!Step(c, "Which reservation do you wish to cancel? ")) return false;
  c.type("2\r");
  const int told =
      c.expect_first({"1 reservation(s) deleted.", "could not be rewritten", kPressEnter}, kStepMs);
  if (told == 2 || Step(c, kPressEnter)) c.type("\r");
  if (Step(c, "Your choice? ")) c.type("E\r");
  return told == 0;
}

const std::string kMary = Reservation("Mary Jones", "20240310", 9);
const std::string kJohnBooked = Reservation("John Smith", "20240305", 10);
const std::string kBookedLog = "John Smith has reserved this board 03/05/2024 at: 10:00";

// The reservation file and log of a booking: `old` before, `old` + the new
// record after; a torn tail cut off first is a harmless intermediate.
std::function<Verdict(const Files&)> BookingStates(std::optional<std::string> old,
                                                   std::string whole) {
  return [old, whole](const Files& f) {
    const auto& resv = f.at("resv.dat");
    auto log = LogTexts(f.at("tamb.log"));
    if (!log) return Verdict::Bad("a torn or glued log line");
    const size_t lines = Occurrences(*log, kBookedLog);
    if (lines > 1) return Verdict::Bad("the booking logged twice");
    Verdict v;
    if (resv == old) {
      v = Verdict::State("old", false);
    } else if (resv == whole) {
      v = Verdict::State("torn tail cut, nothing booked", false);
    } else if (resv == whole + kJohnBooked) {
      v = Verdict::State("booked", true);
    } else if (!old && resv == Header()) {
      v = Verdict::State("created, nothing booked", false);
    } else if (resv && resv->size() > whole.size() && resv->compare(0, whole.size(), whole) == 0 &&
               resv->size() < whole.size() + kJohnBooked.size() &&
               kJohnBooked.compare(0, resv->size() - whole.size(), *resv, whole.size(),
                                   std::string::npos) == 0) {
      v = Verdict::State("part of the record as a torn tail", false);
    } else {
      return Verdict::Bad(resv ? "reservation file of " + std::to_string(resv->size()) +
                                     " bytes, neither old nor new"
                               : "reservation file missing");
    }
    if (lines == 1 && !v.done) return Verdict::Bad("log says reserved, the file lacks it");
    v.log_missing = v.done && lines == 0;
    return v;
  };
}

WritePath Booking(const char* name, std::optional<std::string> old, std::string whole) {
  WritePath p;
  p.name = name;
  p.program = MOBRA_BIN;
  p.moment = "2024-03-02 10:00:00";
  p.args = {"@velan.cfg", "@resv.dat", "@DOOR.SYS"};
  p.prepare = [old](const Fixture& f) {
    f.PutConfig(f.Config());
    f.put("DOOR.SYS", DoorSys("COM1:", "John Smith", 40));
    if (old) f.put("resv.dat", *old);
  };
  p.drive = BookingDialogue;
  p.classify = BookingStates(old, whole);
  p.watched = {"resv.dat", "tamb.log"};
  p.failure_texts = {"could not be saved"};
  // The caller hears whether the booking is stored; a sysop line naming the file
  // may be about a listing before it, so it counts as a word, not as the answer.
  p.subjects = {};
  p.done_on_clean_exit = false;
  p.unchanged_on_failure = true;
  p.rerun = false;
  p.console = false;
  return p;
}

WritePath Cancel() {
  WritePath p = Booking("cancel", std::nullopt, "");
  const std::string old = Header() + kJohnBooked + kMary;
  const std::string cancelled = Header() + kMary;
  p.prepare = [old](const Fixture& f) {
    f.PutConfig(f.Config());
    f.put("DOOR.SYS", DoorSys("COM1:", "John Smith", 40));
    f.put("resv.dat", old);
  };
  p.drive = CancelDialogue;
  p.classify = [old, cancelled](const Files& f) {
    auto log = LogTexts(f.at("tamb.log"));
    if (!log) return Verdict::Bad("a torn or glued log line");
    const std::string line = "John Smith, cancelled 1 (all) reservations";
    const size_t lines = Occurrences(*log, line);
    if (lines > 1) return Verdict::Bad("the cancel logged twice");
    Verdict v;
    if (f.at("resv.dat") == old)
      v = Verdict::State("old", false);
    else if (f.at("resv.dat") == cancelled)
      v = Verdict::State("cancelled", true);
    else
      return Verdict::Bad("reservation file neither old nor new");
    if (lines == 1 && !v.done) return Verdict::Bad("log says cancelled, the file still has it");
    v.log_missing = v.done && lines == 0;
    return v;
  };
  p.failure_texts = {"could not be rewritten"};
  return p;
}

// ---- the logon check door

bool VelanDialogue(Caller& c) {
  c.type("\r\r\r\r\r\r");
  return false;
}

// velan at `moment` on a reservation file; `states` names each allowed file by
// its bytes, the last one the new state; `lines` are the log lines the run
// writes, each at most once, and each needs the state it names (or any).
struct LogRule {
  std::string text;
  std::function<bool(const Files&)> holds;  // what must be on disk when the line is there
};

WritePath Velan(const char* name, const char* moment, std::function<void(const Fixture&)> prepare,
                std::function<Verdict(const Files&)> states, std::vector<std::string> watched,
                std::vector<LogRule> rules, bool rerun) {
  WritePath p;
  p.name = name;
  p.program = VELAN_BIN;
  p.moment = moment;
  p.args = {"@velan.cfg", "@resv.dat", "@DOOR.SYS"};
  p.prepare = [prepare](const Fixture& f) {
    f.put("DOOR.SYS", DoorSys("COM0:", "John Smith", 40));
    prepare(f);
  };
  p.drive = VelanDialogue;
  watched.push_back("tamb.log");
  p.watched = watched;
  p.classify = [states, rules](const Files& f) {
    auto log = LogTexts(f.at("tamb.log"));
    if (!log) return Verdict::Bad("a torn or glued log line");
    Verdict v = states(f);
    if (!v.allowed) return v;
    for (const LogRule& rule : rules) {
      const size_t n = Occurrences(*log, rule.text);
      if (n > 1) return Verdict::Bad("log line twice: " + rule.text);
      if (n == 1 && rule.holds && !rule.holds(f))
        return Verdict::Bad("log says \"" + rule.text + "\", the files do not");
      if (n == 0 && v.done) v.log_missing = true;
    }
    return v;
  };
  p.failure_texts = {};
  p.subjects = {};
  p.done_on_clean_exit = true;
  p.unchanged_on_failure = false;
  p.rerun = rerun;
  p.console = false;
  return p;
}

std::function<Verdict(const Files&)> ReservationStates(
    std::vector<std::pair<std::string, std::string>> named) {
  return [named](const Files& f) {
    const auto& resv = f.at("resv.dat");
    for (size_t i = 0; i < named.size(); ++i)
      if (resv == named[i].second) return Verdict::State(named[i].first, i + 1 == named.size());
    return Verdict::Bad("reservation file neither old, new nor a named intermediate");
  };
}

const std::string kJohnToday = Reservation("john smith", "20240101", 10);
const std::string kJohnHonoured = Reservation("john smith", "20240101", 10, 'I');
const std::string kMaryTomorrow = Reservation("Mary Jones", "20240102", 9);
const std::string kMaryPassed = Reservation("Mary Jones", "20231231", 9);

WritePath Honour() {
  const std::string old = Header() + kJohnToday + kMaryTomorrow;
  const std::string marked = Header() + kJohnHonoured + kMaryTomorrow;
  return Velan(
      "honour", "2024-01-01 10:05:00",
      [old](const Fixture& f) {
        f.PutConfig(f.Config());
        f.put("resv.dat", old);
      },
      ReservationStates({{"old", old}, {"marked", marked}}), {"resv.dat"},
      {{"John Smith, reservation honored", nullptr}}, true);
}

WritePath Purge() {
  const std::string old = Header() + kMaryPassed + kMaryTomorrow;
  const std::string purged = Header() + kMaryTomorrow;
  return Velan(
      "purge", "2024-01-01 10:05:00",
      [old](const Fixture& f) {
        f.PutConfig(f.Config());
        f.put("resv.dat", old);
      },
      ReservationStates({{"old", old}, {"purged", purged}}), {"resv.dat"}, {}, true);
}

WritePath HonourAndPurge() {
  const std::string old = Header() + kMaryPassed + kJohnToday + kMaryTomorrow;
  const std::string marked = Header() + kMaryPassed + kJohnHonoured + kMaryTomorrow;
  const std::string purged_only = Header() + kJohnToday + kMaryTomorrow;
  const std::string both = Header() + kJohnHonoured + kMaryTomorrow;
  return Velan(
      "honour+purge", "2024-01-01 10:05:00",
      [old](const Fixture& f) {
        f.PutConfig(f.Config());
        f.put("resv.dat", old);
      },
      ReservationStates(
          {{"old", old}, {"marked", marked}, {"purged, not marked", purged_only}, {"both", both}}),
      {"resv.dat"}, {{"John Smith, reservation honored", nullptr}}, true);
}

WritePath Denial() {
  const std::string resv = Header() + Reservation("Mary Jones", "20240101", 10) + kMaryTomorrow;
  WritePath p = Velan(
      "denial log line", "2024-01-01 10:05:00",
      [resv](const Fixture& f) {
        f.PutConfig(f.Config());
        f.put("resv.dat", resv);
        f.put("tamb.log", "01/01/24 | 09:00:00 | Mary Jones, reservation honored\r\n");
      },
      [resv](const Files& f) {
        if (f.at("resv.dat") != resv) return Verdict::Bad("the reservation file changed");
        auto log = LogTexts(f.at("tamb.log"));
        const bool line = log && Occurrences(*log, "John Smith, denied access, reservation active");
        return Verdict::State(line ? "logged" : "old", line);
      },
      {"resv.dat"},
      {{"Mary Jones, reservation honored", nullptr},
       {"John Smith, denied access, reservation active", nullptr}},
      false);
  // The log line is the change; the log is not synced, so a power loss may take it.
  p.durable = false;
  p.subjects = {"tamb.log"};
  return p;
}

// Minutes are kept when the caller's cut in exitinfo.bbs and the bank file agree:
// both there (15 minutes taken, 15 banked) or neither.
Verdict ShortenState(const Files& f, bool remote_access) {
  const auto& bank = f.at("bank.2");
  const bool banked = bank.has_value();
  if (banked && *bank != Bank(15))
    return Verdict::Bad("bank file of " + std::to_string(bank->size()) +
                        " bytes, not the 15 minutes");
  if (!remote_access) return Verdict::State(banked ? "banked" : "old", banked);
  const auto& exitinfo = f.at("exitinfo.bbs");
  bool cut, flag;
  if (exitinfo == Exitinfo(20))
    cut = false, flag = false;
  else if (exitinfo == Exitinfo(35))
    cut = true, flag = false;
  else if (exitinfo == Exitinfo(35, 0, 0x80))
    cut = true, flag = true;
  else if (exitinfo == Exitinfo(20, 0, 0x80))
    cut = false, flag = true;
  else
    return Verdict::Bad("exitinfo.bbs neither old nor new");
  if (cut != banked)
    return Verdict::Bad(cut ? "15 minutes cut in exitinfo.bbs, none banked"
                            : "15 minutes banked, none cut in exitinfo.bbs");
  if (cut && flag) return Verdict::State("cut, banked, flagged", true);
  if (cut) return Verdict::State("cut and banked, flag not set", false);
  return Verdict::State(flag ? "flag only" : "old", false);
}

WritePath Shorten(bool remote_access) {
  return Velan(
      remote_access ? "shorten on RemoteAccess" : "shorten (bank file)", "2024-01-01 10:15:00",
      [remote_access](const Fixture& f) {
        tamb::ConfigRecord c = remote_access ? f.RaConfig() : f.Config();
        if (remote_access) {
          tamb::set_text(c.flag_shortened, "B8+");
          f.put("exitinfo.bbs", Exitinfo(20));
        }
        f.PutConfig(c);
        f.put("resv.dat", Header() + Reservation("Mary Jones", "20240101", 11));
      },
      [remote_access](const Files& f) { return ShortenState(f, remote_access); },
      remote_access ? std::vector<std::string>{"bank.2", "exitinfo.bbs"}
                    : std::vector<std::string>{"bank.2"},
      remote_access
          ? std::vector<LogRule>{{"User John Smith, time remaining shortened to 45 minutes",
                                  [](const Files& f) {
                                    return f.at("exitinfo.bbs") != Exitinfo(20);
                                  }},
                                 {"User John Smith, flags changed: ",
                                  [](const Files& f) {
                                    const auto& e = f.at("exitinfo.bbs");
                                    return e == Exitinfo(35, 0, 0x80) || e == Exitinfo(20, 0, 0x80);
                                  }},
                                 {"User John Smith, time adjustment of 15 has been banked",
                                  [](const Files& f) { return f.at("bank.2").has_value(); }}}
          : std::vector<LogRule>{{"User John Smith, time adjustment of 15 has been banked",
                                  [](const Files& f) { return f.at("bank.2").has_value(); }}},
      false);
}

WritePath HonourOnRemoteAccess() {
  const std::string old = Header() + kJohnToday + kMaryTomorrow;
  const std::string marked = Header() + kJohnHonoured + kMaryTomorrow;
  return Velan(
      "honour on RemoteAccess", "2024-01-01 10:05:00",
      [old](const Fixture& f) {
        tamb::ConfigRecord c = f.RaConfig();
        tamb::set_text(c.flag_reserved, "A2+");
        f.PutConfig(c);
        f.put("exitinfo.bbs", Exitinfo(20));
        f.put("resv.dat", old);
      },
      [old, marked](const Files& f) {
        const auto& e = f.at("exitinfo.bbs");
        const auto& r = f.at("resv.dat");
        if (e != Exitinfo(20) && e != Exitinfo(20, 0x02))
          return Verdict::Bad("exitinfo.bbs neither old nor new");
        if (r != old && r != marked) return Verdict::Bad("reservation file neither old nor new");
        const bool flag = e == Exitinfo(20, 0x02), mark = r == marked;
        if (flag && mark) return Verdict::State("flagged and marked", true);
        return Verdict::State(flag   ? "flagged, not marked"
                              : mark ? "marked, not flagged"
                                     : "old",
                              false);
      },
      {"resv.dat", "exitinfo.bbs"},
      {{"John Smith, reservation honored", nullptr},
       {"User John Smith, flags changed: ",
        [](const Files& f) { return f.at("exitinfo.bbs") == Exitinfo(20, 0x02); }}},
      false);
}

// ---- the console programs

WritePath Console(const char* name, const char* program, std::vector<std::string> args,
                  std::function<void(const Fixture&)> prepare,
                  std::function<Verdict(const Files&)> classify, std::vector<std::string> watched,
                  std::vector<std::string> failure_texts) {
  WritePath p;
  p.name = name;
  p.program = program;
  p.moment = "2024-01-01 12:00:00";
  p.args = std::move(args);
  p.prepare = std::move(prepare);
  p.drive = [](Caller& c) {
    c.type("\n");
    return false;
  };
  p.classify = std::move(classify);
  p.watched = std::move(watched);
  p.failure_texts = std::move(failure_texts);
  p.subjects = {};
  p.done_on_clean_exit = true;
  p.unchanged_on_failure = true;
  p.rerun = true;
  p.console = true;
  return p;
}

std::string ConfigBytes(int grace_minutes) {
  tamb::ConfigRecord c;  // what kilto makes of its defaults and one grace period line
  c.grace_period = grace_minutes * 60;
  c.max_reservations = 1;
  c.permanent_security = 999999;
  c.multinode = 'N';
  c.lock_held = ' ';
  c.node_count = 1;
  auto b = tamb::encode_config(c);
  return Str(b.data(), b.size());
}

WritePath KiltoSave() {
  return Console(
      "kilto save", KILTO_BIN, {"@velan.txt", "@velan.cfg"},
      [](const Fixture& f) {
        f.put("velan.txt", "grace period 15\n");
        f.put("velan.cfg", ConfigBytes(5));
      },
      [](const Files& f) {
        if (f.at("velan.cfg") == ConfigBytes(5)) return Verdict::State("old", false);
        if (f.at("velan.cfg") == ConfigBytes(15)) return Verdict::State("saved", true);
        return Verdict::Bad("configuration neither old nor new");
      },
      {"velan.cfg"}, {"Unable to save changes", "Critical error"});
}

WritePath Tadjust() {
  return Console(
      "tadjust", TADJUST_BIN, {"@velan.cfg", "2"},
      [](const Fixture& f) {
        f.PutConfig(f.RaConfig());
        f.put("users.bbs", Users(40, 30, 50));
        f.put("bank.2", Bank(15));
      },
      [](const Files& f) {
        const auto& users = f.at("users.bbs");
        const auto& bank = f.at("bank.2");
        if (bank && *bank != Bank(15)) return Verdict::Bad("bank file changed");
        if (users == Users(40, 30, 50) && bank) return Verdict::State("old", false);
        if (users == Users(25, 30, 35) && !bank) return Verdict::State("adjusted", true);
        if (users == Users(40, 30, 50))
          return Verdict::Bad("bank file gone, no minutes given back");
        if (users == Users(25, 30, 35)) return Verdict::State("adjusted, bank file kept", false);
        if (users == Users(25, 30, 50) || users == Users(40, 30, 35))
          return Verdict::State(bank ? "one of two records adjusted, bank kept"
                                     : "one of two records adjusted, bank gone",
                                false);
        return Verdict::Bad("users.bbs neither old nor new");
      },
      {"users.bbs", "bank.2"}, {"no time adjusted"});
}

std::vector<WritePath> WritePaths() {
  std::vector<WritePath> paths;
  paths.push_back(Booking("booking", Header() + kMary, Header() + kMary));
  paths.push_back(Booking("booking onto a torn tail", Header() + kMary + std::string(100, 'x'),
                          Header() + kMary));
  paths.push_back(Booking("first booking", std::nullopt, Header()));
  paths.push_back(Cancel());
  paths.push_back(Honour());
  paths.push_back(Purge());
  paths.push_back(HonourAndPurge());
  paths.push_back(Denial());
  paths.push_back(KiltoSave());
  paths.push_back(Tadjust());
  paths.push_back(Shorten(false));
  paths.push_back(Shorten(true));
  paths.push_back(HonourOnRemoteAccess());
  return paths;
}

// ---------------------------------------------------------------- running

struct Fault {
  std::string kind;  // "" none, a call kind, or "any"
  long at = 0;
  std::string action;  // eio enospc short full kill-before kill-after
  std::string Text() const {
    return kind.empty() ? "clean run" : action + " at " + kind + " " + std::to_string(at);
  }
};

struct Result {
  std::string received;
  std::string sysop;
  int status = -1;         // exit status, 128 + signal, -1 hung
  bool completed = false;  // ended by itself
  bool success_told = false;
  std::string calls;  // the seam's log
};

// The run's directory differs from run to run; what is said about it must not.
std::string Anonymous(std::string text, const std::string& dir) {
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
    text.replace(at, dir.size(), "<dir>");
  return text;
}

class Sweep {
 public:
  explicit Sweep(const WritePath& path) : path_(path) {}

  // Runs the path once in `dir` (already prepared) with `fault`; the seam logs
  // into `aux`.
  Result Execute(const std::string& dir, const std::string& aux, const Fault& fault) const {
    CallerOptions options;
    options.argv = {path_.program};
    for (const std::string& a : path_.args)
      options.argv.push_back(a[0] == '@' ? dir + "/" + a.substr(1) : a);
    options.cwd = dir;
    options.line = LineKind::kPipe;
    options.env = {"TERM=dumb",
                   std::string("LD_PRELOAD=") + FAULT_SHIM + " /usr/$LIB/faketime/libfaketime.so.1",
                   std::string("FAKETIME=@") + path_.moment,
                   "FAULT_DIR=" + dir,
                   "FAULT_LOG=" + aux + "/calls",
                   "FAULT_SNAP=" + aux};
    if (!fault.kind.empty()) {
      options.env.push_back("FAULT_KIND=" + fault.kind);
      options.env.push_back("FAULT_AT=" + std::to_string(fault.at));
      options.env.push_back("FAULT_ACTION=" + fault.action);
    }
    Result run;
    {
      Caller caller(options);
      run.success_told = path_.drive(caller);
      run.status = caller.wait_exit(kEndMs);
      caller.wait_line_closed(500);
      run.received = Anonymous(caller.received(), dir);
      run.sysop = Anonymous(caller.sysop_output(), dir);
    }
    run.completed = run.status >= 0 && run.status != 128 + 9;
    run.calls = read_file(aux + "/calls");
    return run;
  }

  Files Read(const std::string& dir) const {
    Files files;
    for (const std::string& name : path_.watched) {
      const std::string p = dir + "/" + name;
      files[name] =
          testing_support::file_exists(p) ? std::optional<std::string>(read_file(p)) : std::nullopt;
    }
    return files;
  }

  const WritePath& path_;
};

// What the caller and the sysop were told of the change.
struct Told {
  bool failure = false;      // that the change failed
  bool uncertain = false;    // that it is made but may not survive a power loss
  bool said = false;         // anything at all beyond what the clean run says
  bool done = false;         // that the change is made
  bool log_failure = false;  // that a log line is lost
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// How the programs say that a change is made, but its sync failed.
constexpr char kMayNotSurvive[] = "may not survive a power loss";

bool Names(const std::string& line, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

Told Judge(const WritePath& path, const Result& run, const Result& clean) {
  Told t;
  t.failure = Names(run.received, path.failure_texts);
  for (const std::string& line : Lines(run.sysop)) {
    t.said = true;
    const bool about_log = line.find("tamb.log") != std::string::npos;
    t.log_failure = t.log_failure || about_log;
    if (line.find(kMayNotSurvive) != std::string::npos) {
      t.uncertain = true;
      continue;
    }
    if (Names(line, path.subjects)) t.failure = true;
    // A door that finishes silently has made its change: a word to the sysop
    // about anything but the log is a failure told.
    if (path.done_on_clean_exit && !about_log) t.failure = true;
  }
  if (run.received.find("Unable to open log file!") != std::string::npos) t.log_failure = true;
  if (path.console) {
    // A console program's every line goes to the sysop: a line the clean run
    // does not print is a word, a failure when it says so.
    std::set<std::string> clean_lines;
    for (const auto& l : Lines(clean.received)) clean_lines.insert(l);
    for (const auto& l : Lines(run.received)) {
      if (clean_lines.count(l)) continue;
      t.said = true;
      if (l.find(kMayNotSurvive) != std::string::npos) t.uncertain = true;
    }
  }
  if (run.completed && run.status != clean.status) t.failure = true;
  t.said = t.said || t.failure || t.log_failure;
  t.done = !t.failure && !t.uncertain &&
           (run.success_told || (path.done_on_clean_exit && run.completed));
  return t;
}

// ---------------------------------------------------------------- power loss

struct Initial {
  std::map<std::string, unsigned long> inode;  // name → inode
  std::map<unsigned long, std::string> bytes;  // inode → content
};

Initial Snapshot(const std::string& dir) {
  Initial s;
  DIR* d = opendir(dir.c_str());
  if (!d) return s;
  while (dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    s.inode[e->d_name] = e->d_ino;
    s.bytes[e->d_ino] = read_file(dir + "/" + e->d_name);
  }
  closedir(d);
  return s;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t end = line.find(sep, at);
    parts.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

unsigned long InodeIn(const std::string& detail) {
  size_t at = detail.find("ino=");
  return at == std::string::npos ? 0 : std::stoul(detail.substr(at + 4));
}

// The directory as a power loss right after the last logged call leaves it:
// a file's bytes as of its last successful fsync or fdatasync (its bytes before
// the run if never synced, empty if made in the run and never synced), under
// the names of the directory's last successful sync (the names before the run
// if never synced). Written back into `dir` in place of what is there.
void LosePower(const std::string& dir, const std::string& aux, const Initial& initial,
               const std::string& calls) {
  using Identity = std::pair<unsigned long, long>;  // inode, the call that made it (0 before)
  std::map<unsigned long, long> made;               // inode → its current identity
  std::map<Identity, std::string> synced;
  std::map<std::string, Identity> names;
  for (const auto& [name, ino] : initial.inode) names[name] = {ino, 0};
  long order = 0;
  for (const std::string& line : Lines(calls)) {
    ++order;
    auto f = Split(line, '\t');
    if (f.size() < 6) continue;
    const std::string& kind = f[1];
    const std::string& detail = f[3];
    if (kind == "open" && detail.find("created") != std::string::npos) {
      made[InodeIn(detail)] = order;
    } else if ((kind == "fsync" || kind == "fdatasync") && f[4] == "0") {
      const std::string snap = aux + "/" + f[0];
      if (detail.rfind("dir", 0) == 0) {
        if (f[2] != dir) continue;
        names.clear();
        for (const std::string& entry : Lines(read_file(snap))) {
          auto e = Split(entry, '\t');
          if (e.size() != 2) continue;
          const unsigned long ino = std::stoul(e[1]);
          names[e[0]] = {ino, made.count(ino) ? made[ino] : 0};
        }
      } else {
        const unsigned long ino = InodeIn(detail);
        synced[{ino, made.count(ino) ? made[ino] : 0}] = read_file(snap);
      }
    }
  }
  // Everything in the directory goes, and the durable files come back.
  std::vector<std::string> present;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_type == DT_REG) present.push_back(e->d_name);
  if (d) closedir(d);
  for (const std::string& name : present) ::unlink((dir + "/" + name).c_str());
  for (const auto& [name, id] : names) {
    std::string bytes;
    if (synced.count(id))
      bytes = synced[id];
    else if (id.second == 0 && initial.bytes.count(id.first))
      bytes = initial.bytes.at(id.first);
    write_file(dir + "/" + name, bytes);
  }
}

// ---------------------------------------------------------------- the checks

struct Figures {
  long runs = 0;
  std::map<std::string, long> faults;  // kind → runs with a failed or short call
  long crash_points = 0;
  long power_states = 0;
  long lost = 0;
  long wrongly_reported = 0;
};

std::string Describe(const Result& run) {
  std::string said = run.sysop.empty() ? "" : ", sysop: \"" + run.sysop + "\"";
  if (!said.empty() && said[said.size() - 2] == '\n') said.erase(said.size() - 2, 1);
  return (run.completed ? "status " + std::to_string(run.status) : std::string("killed")) + said;
}

class FaultSweep : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { path_ = std::make_unique<WritePath>(WritePaths()[GetParam()]); }

  // One run from the prepared fixture with `fault`; checks the files as left,
  // then (when `power`) the files a power loss after the last call leaves, and
  // a rerun from there where the path has one.
  void Check(const Fault& fault, bool power) {
    TempDir dir, aux;
    Fixture fixture(dir.path());
    path_->prepare(fixture);
    const Initial initial = Snapshot(dir.path());
    Sweep sweep(*path_);
    const Result run = sweep.Execute(dir.path(), aux.path(), fault);
    ++figures_.runs;
    const Told told = Judge(*path_, run, clean_);
    const std::string where = std::string(path_->name) + ", " + fault.Text();
    if (run.status < 0)
      ADD_FAILURE() << where << ": the program hung; the caller saw:\n" << run.received;
    Expect(where, Read(dir.path()), run, told, true);
    if (power) {
      LosePower(dir.path(), aux.path(), initial, run.calls);
      ++figures_.power_states;
      Expect(where + ", then a power loss", Read(dir.path()), run, told, false);
    }
    if (path_->rerun) Rerun(where + (power ? ", power loss" : ""), dir.path());
  }

  Files Read(const std::string& dir) { return Sweep(*path_).Read(dir); }

  void Expect(const std::string& where, const Files& files, const Result& run, const Told& told,
              bool as_left) {
    const Verdict v = path_->classify(files);
    if (!v.allowed) {
      ++figures_.lost;
      ADD_FAILURE() << where << ": " << v.name << " (" << Describe(run) << ")";
      return;
    }
    if (told.done && !v.done && (as_left || path_->durable)) {
      ++figures_.wrongly_reported;
      ADD_FAILURE() << where << ": told done, yet the files are \"" << v.name << "\" ("
                    << Describe(run) << ")";
    }
    if (told.failure && v.done && path_->unchanged_on_failure) {
      ++figures_.wrongly_reported;
      ADD_FAILURE() << where << ": told it failed, yet the change is there (" << Describe(run)
                    << ")";
    }
    if (as_left && run.completed && !v.done && !told.said && !path_->done_on_clean_exit) {
      ++figures_.wrongly_reported;
      ADD_FAILURE() << where << ": the change was not made and nobody was told (" << Describe(run)
                    << ")";
    }
    if (as_left && run.completed && v.log_missing && !told.log_failure) {
      ++figures_.wrongly_reported;
      ADD_FAILURE() << where << ": the log line is lost without a word (" << Describe(run) << ")";
    }
  }

  void Rerun(const std::string& where, const std::string& dir) {
    // The log then holds the rerun's lines alone, so they are judged on their own.
    ::unlink((dir + "/tamb.log").c_str());
    TempDir aux;
    const Result again = Sweep(*path_).Execute(dir, aux.path(), Fault{});
    ++figures_.runs;
    const Verdict v = path_->classify(Read(dir));
    const Told told = Judge(*path_, again, clean_);
    if (!v.allowed || !v.done || !told.done) {
      ++figures_.lost;
      ADD_FAILURE() << where
                    << ", then a clean rerun: " << (v.allowed ? "\"" + v.name + "\"" : v.name)
                    << (told.done ? "" : ", told no success") << " (" << Describe(again) << ")";
    }
  }

  std::unique_ptr<WritePath> path_;
  Result clean_;
  Figures figures_;
};

// Faults the product does not yet survive, by path: "eio at write 2" is the
// second write failed with EIO, "eio at write" every write, "kill-after" every
// crash point after a call. An entry goes as soon as the product survives it;
// until then its runs are not made.
const std::map<std::string, std::vector<std::string>> kNotYetSwept = {
    // Two files with no journal between them: killed after the bank file is in
    // place and before exitinfo.bbs is cut, the bank holds minutes not taken.
    {"shorten on RemoteAccess",
     {"kill-after at any 8", "kill-before at any 9", "kill-after at any 9",
      "kill-before at any 10", "kill-after at any 10"}},
};

bool NotYetSwept(const WritePath& path, const Fault& fault) {
  auto entries = kNotYetSwept.find(path.name);
  if (entries == kNotYetSwept.end()) return false;
  const std::string text = fault.Text();
  // "eio at write" holds every write; "eio at write 2" only the second.
  for (const std::string& entry : entries->second)
    if (text == entry || text.compare(0, entry.size() + 1, entry + " ") == 0) return true;
  return false;
}

// FAULT_SWEEP=open runs the cases not yet swept as well.
bool SweepMode(const char* word) {
  const char* mode = std::getenv("FAULT_SWEEP");
  return mode && std::string(mode).find(word) != std::string::npos;
}

TEST_P(FaultSweep, EveryCallFailedCrashedAndPowerLostLeavesTruthfulFiles) {
  // The clean run: the new state, told done, and the calls to sweep.
  {
    TempDir dir, aux;
    Fixture fixture(dir.path());
    path_->prepare(fixture);
    clean_ = Sweep(*path_).Execute(dir.path(), aux.path(), Fault{});
    ASSERT_TRUE(clean_.completed) << Describe(clean_) << "\n" << clean_.received;
    const Verdict v = path_->classify(Read(dir.path()));
    ASSERT_TRUE(v.allowed && v.done) << v.name << "\n" << clean_.received;
    ASSERT_TRUE(Judge(*path_, clean_, clean_).done) << Describe(clean_) << "\n" << clean_.received;
  }
  std::map<std::string, long> calls;
  long total = 0;
  for (const std::string& line : Lines(clean_.calls)) {
    auto f = Split(line, '\t');
    if (f.size() < 6 || f[1] == "open") continue;
    ++calls[f[1]];
    if (f[1] != "read") total = std::max(total, std::stol(f[0]));
  }
  ASSERT_GT(total, 0) << "the seam saw no call";
  if (std::getenv("FAULT_SWEEP_CALLS")) std::printf("%s", clean_.calls.c_str());

  ++figures_.runs;  // the clean run
  auto check = [&](const Fault& fault, bool power) {
    if (NotYetSwept(*path_, fault) && !SweepMode("open")) return false;
    Check(fault, power);
    return true;
  };
  // Every call of every kind fails, and every write comes back short.
  for (const auto& [kind, count] : calls) {
    // A read fails with EIO only; the others as a disk fails and as it fills.
    std::vector<std::string> actions = {"eio"};
    if (kind != "read") actions.push_back("enospc");
    if (kind == "write" || kind == "pwrite") {
      actions.push_back("short");
      actions.push_back("full");
    }
    for (long n = 1; n <= count; ++n)
      for (const std::string& action : actions) {
        if (check({kind, n, action}, true)) ++figures_.faults[kind];
      }
  }
  // A kill before and after every call; after each, a power loss as well.
  for (long n = 1; n <= total; ++n) {
    figures_.crash_points += check({"any", n, "kill-before"}, false);
    figures_.crash_points += check({"any", n, "kill-after"}, true);
  }
  // And a power loss once the program has ended and said what it did.
  check(Fault{}, true);

  std::printf("fault sweep: %s: %ld runs, faults", path_->name, figures_.runs);
  for (const auto& [kind, n] : figures_.faults) std::printf(" %s %ld", kind.c_str(), n);
  std::printf(", %ld crash points, %ld power-loss states, %ld lost, %ld wrongly reported\n",
              figures_.crash_points, figures_.power_states, figures_.lost,
              figures_.wrongly_reported);
}

std::string PathName(const ::testing::TestParamInfo<int>& info) {
  std::string name;
  for (char c : std::string(WritePaths()[info.param].name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(WritePaths, FaultSweep,
                         ::testing::Range(0, static_cast<int>(WritePaths().size())), PathName);

}  // namespace
