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
// This is the harness; each program's write paths are a table of WritePath in
// tests/fault_sweep_<program>_test.cc, one parameterised test per table that
// calls sweep_path.
//
// CI runs the whole sweep (it takes seconds); FAULT_SWEEP=open adds the cases
// the product does not survive yet, FAULT_SWEEP_CALLS=1 prints the calls of
// each clean run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "testing/caller.h"

namespace testing_support::fault_sweep {

// One step of a dialogue: generous, as the machine may be loaded; only a run
// whose dialogue broke waits this long.
inline constexpr int kStepMs = 15000;

// ---------------------------------------------------------------- fixture bytes

std::string Str(const uint8_t* p, size_t n);
std::string Reservation(const char* holder, const char* date, int hour, char status = 'P');
std::string Header();
// DOOR.SYS for `caller` with 60 minutes left on node 2; COM0: is a local session.
std::string DoorSys(const char* com, const char* caller, int level);
// exitinfo.bbs for JOHN SMITH with `minutes` in his minutes counter.
std::string Exitinfo(int minutes, uint8_t flags_a = 0, uint8_t flags_b = 0);
// users.bbs: "john smith", "Mary Jones" and "JOHN SMITH" with their minutes.
std::string Users(int john, int mary, int john_again);
// bank.N: `minutes` banked for John Smith on 01/01/2024.
std::string Bank(int minutes);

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
std::optional<std::vector<std::string>> LogTexts(const std::optional<std::string>& log);
size_t Occurrences(const std::vector<std::string>& texts, const std::string& text);

// ---------------------------------------------------------------- write paths

struct Fixture {
  explicit Fixture(const std::string& dir) : dir(dir) {}
  std::string file(const std::string& name) const { return dir + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const;
  // The configuration every door run reads: files in the run's directory.
  tamb::ConfigRecord Config() const;
  void PutConfig(const tamb::ConfigRecord& c) const;
  // RemoteAccess 1.11 with config.ra, exitinfo.bbs and users.bbs in the directory.
  tamb::ConfigRecord RaConfig() const;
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
  // Faults the product does not yet survive: "eio at write 2" is the second
  // write failed with EIO, "eio at write" every write, "kill-after" every crash
  // point after a call. An entry goes as soon as the product survives it; until
  // then its runs are not made (FAULT_SWEEP=open makes them).
  std::vector<std::string> not_yet_swept;
};

// A console program's path (kilto, tadjust): a key typed, the change made by a
// clean end, undone by a failure told, and finished by a clean rerun.
WritePath Console(const char* name, const char* program, std::vector<std::string> args,
                  std::function<void(const Fixture&)> prepare,
                  std::function<Verdict(const Files&)> classify, std::vector<std::string> watched,
                  std::vector<std::string> failure_texts);

// ---------------------------------------------------------------- the sweep

// Runs `path` clean, then with every fault, crash point and power loss, and
// reports each run whose files or words are wrong as a test failure; prints the
// path's figures ("fault sweep: <name>: N runs, ...").
void sweep_path(const WritePath& path);

// The path's name as a test name.
std::string PathName(const ::testing::TestParamInfo<WritePath>& info);
void PrintTo(const WritePath& path, std::ostream* out);

}  // namespace testing_support::fault_sweep
