// The fault sweep of velan's write paths: the honour mark, the purge of passed
// reservations, the denial's log line, the shortened session's bank file and
// RemoteAccess's exitinfo.bbs. The harness is testing/fault_sweep.h.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config_record.h"
#include "testing/fault_sweep.h"

namespace testing_support::fault_sweep {
namespace {

// Describes each way velan writes to disk as a WritePath and passes it to sweep_path through one
// parameterized test. Velan() builds the part the paths share: the arguments, the drop file, the
// same six Enters as the caller's answers, and a classifier that checks the log first and the data
// files second. The path functions above VelanPaths supply the rest: the files before the run, a
// function that names the state the bytes on disk are in, and the log lines that go with it. A
// state is allowed or bad, and an allowed one is either done or still on the way there.
bool VelanDialogue(Caller& c) {
  c.type("\r\r\r\r\r\r");
  return false;
}

// velan at `moment` on a reservation file; `states` names each allowed file by
// its bytes, the last one the new state; `lines` are the log lines the run
// writes, each at most once, and each needs the state it names (or any).
struct LogRule {
  std::string text;
  // Null means the line may stand beside any allowed state.
  std::function<bool(const Files&)> holds;  // what must be on disk when the line is there
};

// The caller's `watched` leaves out tamb.log, which is added here for every path. Any other file
// that `states` or a rule looks up in Files must be listed by the caller.
WritePath Velan(const char* name, const char* moment, std::function<void(const Fixture&)> prepare,
                std::function<Verdict(const Files&)> states, std::vector<std::string> watched,
                std::vector<LogRule> rules, bool rerun) {
  WritePath p;
  p.name = name;
  p.program = VELAN_BIN;
  p.moment = moment;
  p.args = {"@velan.cfg", "@resv.dat", "@DOOR.SYS"};
  // Captured by value, because the WritePath outlives the function that built it and its locals.
  p.prepare = [prepare](const Fixture& f) {
    f.put("DOOR.SYS", DoorSys("COM0:", "John Smith", 40));
    prepare(f);
  };
  p.drive = VelanDialogue;
  watched.push_back("tamb.log");
  p.watched = watched;
  p.classify = [states, rules](const Files& f) {
    auto log = LogTexts(f.at("tamb.log"));
    // Checked before the data files, so a damaged log is bad even when every other file is in an
    // allowed state.
    if (!log) return Verdict::Bad("a torn or glued log line");
    Verdict v = states(f);
    if (!v.allowed) return v;
    for (const LogRule& rule : rules) {
      const size_t n = Occurrences(*log, rule.text);
      if (n > 1) return Verdict::Bad("log line twice: " + rule.text);
      // A line may be missing while its change is on disk, but a line that claims a change the
      // files lack is bad.
      if (n == 1 && rule.holds && !rule.holds(f))
        return Verdict::Bad("log says \"" + rule.text + "\", the files do not");
      // A missing line counts only once the change is complete. In Honour, "old" without the line
      // is an ordinary early state, while "marked" without it sets log_missing.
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

// Order matters: only the last pair is reported as done. For {old, marked}, index 1 gives 1 + 1 ==
// 2, so "marked" is the finished state. The comparison covers the whole file, so a missing, cut or
// partly rewritten one matches no name and is bad.
std::function<Verdict(const Files&)> ReservationStates(
    std::vector<std::pair<std::string, std::string>> named) {
  return [named](const Files& f) {
    const auto& resv = f.at("resv.dat");
    for (size_t i = 0; i < named.size(); ++i)
      if (resv == named[i].second) return Verdict::State(named[i].first, i + 1 == named.size());
    return Verdict::Bad("reservation file neither old, new nor a named intermediate");
  };
}

// The holder is in lower case while the drop file says John Smith, so the honour paths finish only
// if the names match regardless of case.
const std::string kJohnToday = Reservation("john smith", "20240101", 10);
const std::string kJohnHonoured = Reservation("john smith", "20240101", 10, 'I');
const std::string kMaryTomorrow = Reservation("Mary Jones", "20240102", 9);
// Dated the day before the moment every path runs at, which is what makes it due for purging.
const std::string kMaryPassed = Reservation("Mary Jones", "20231231", 9);

WritePath Honour() {
  // Mary's record for tomorrow has to come through byte for byte, since both named states contain
  // it.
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

// No log rules here, so the log only has to be free of torn or glued lines.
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

// The mark and the purge are two changes, and either may reach the disk first. All four
// combinations are therefore allowed, but only "both" is done.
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
        // An earlier line that must survive the append. Its rule below reports it as missing if it
        // is gone once the denial is logged, and as bad if it appears twice.
        f.put("tamb.log", "01/01/24 | 09:00:00 | Mary Jones, reservation honored\r\n");
      },
      [resv](const Files& f) {
        // A denial must leave the reservations alone, so the log line is the only thing that
        // separates "old" from "logged".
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
  // A bank file that exists must already be whole; a partly written one is never an allowed state.
  if (banked && *bank != Bank(15))
    return Verdict::Bad("bank file of " + std::to_string(bank->size()) +
                        " bytes, not the 15 minutes");
  // Returns before exitinfo.bbs is looked up, as the plain path does not watch that file.
  if (!remote_access) return Verdict::State(banked ? "banked" : "old", banked);
  const auto& exitinfo = f.at("exitinfo.bbs");
  bool cut, flag;
  // The record counts minutes used, so taking 15 away raises 20 to 35. The 0x80 is flag B8, the
  // eighth bit of its byte, set by "B8+" in Shorten.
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
  // Ruled out before any state is named, so past this point cut and banked are equal and testing
  // `cut` covers both.
  if (cut != banked)
    return Verdict::Bad(cut ? "15 minutes cut in exitinfo.bbs, none banked"
                            : "15 minutes banked, none cut in exitinfo.bbs");
  if (cut && flag) return Verdict::State("cut, banked, flagged", true);
  if (cut) return Verdict::State("cut and banked, flag not set", false);
  return Verdict::State(flag ? "flag only" : "old", false);
}

// At 10:15 Mary's 11:00 booking leaves 45 minutes; the caller had 60, so 15 go to the bank.
WritePath Shorten(bool remote_access) {
  WritePath p = Velan(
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
                                    // The flag may be on disk with or without the cut, so both
                                    // records bear the line out.
                                    return e == Exitinfo(35, 0, 0x80) || e == Exitinfo(20, 0, 0x80);
                                  }},
                                 {"User John Smith, time adjustment of 15 has been banked",
                                  [](const Files& f) { return f.at("bank.2").has_value(); }}}
          : std::vector<LogRule>{{"User John Smith, time adjustment of 15 has been banked",
                                  [](const Files& f) { return f.at("bank.2").has_value(); }}},
      false);
  // Two files with no journal between them: killed after the bank file is in
  // place and before exitinfo.bbs is cut, the bank holds minutes not taken.
  if (remote_access)
    p.not_yet_swept = {"kill-after at any 8", "kill-before at any 9", "kill-after at any 9",
                       "kill-before at any 10", "kill-after at any 10"};
  return p;
}

// Unlike the cut and the bank file in Shorten, the flag and the mark need not agree: either may be
// there alone, as an allowed state that is not yet done.
WritePath HonourOnRemoteAccess() {
  const std::string old = Header() + kJohnToday + kMaryTomorrow;
  const std::string marked = Header() + kJohnHonoured + kMaryTomorrow;
  return Velan(
      "honour on RemoteAccess", "2024-01-01 10:05:00",
      [old](const Fixture& f) {
        tamb::ConfigRecord c = f.RaConfig();
        // "A2+" is the second bit of its byte, hence the 0x02 in the expected record.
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

// A new path must be added here to be swept at all.
std::vector<WritePath> VelanPaths() {
  std::vector<WritePath> paths;
  paths.push_back(Honour());
  paths.push_back(Purge());
  paths.push_back(HonourAndPurge());
  paths.push_back(Denial());
  paths.push_back(Shorten(false));
  paths.push_back(Shorten(true));
  paths.push_back(HonourOnRemoteAccess());
  return paths;
}

class VelanFaultSweep : public ::testing::TestWithParam<WritePath> {};

TEST_P(VelanFaultSweep, EveryCallFailedCrashedAndPowerLostLeavesTruthfulFiles) {
  sweep_path(GetParam());
}

// PathName supplies the test names, and googletest requires them to be unique within the suite, so
// no two paths may end up with the same one.
INSTANTIATE_TEST_SUITE_P(WritePaths, VelanFaultSweep, ::testing::ValuesIn(VelanPaths()), PathName);

}  // namespace
}  // namespace testing_support::fault_sweep
