// The fault sweep of mobra's write paths: a booking (onto a file, a torn tail
// and none), and a cancel. The harness is testing/fault_sweep.h.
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

constexpr char kPressEnter[] = " Press (Enter) to continue: ";
// One step of a dialogue: generous, as the machine may be loaded; only a run
// whose dialogue broke waits this long.
constexpr int kStepMs = 15000;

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

std::vector<WritePath> MobraPaths() {
  std::vector<WritePath> paths;
  paths.push_back(Booking("booking", Header() + kMary, Header() + kMary));
  paths.push_back(Booking("booking onto a torn tail", Header() + kMary + std::string(100, 'x'),
                          Header() + kMary));
  paths.push_back(Booking("first booking", std::nullopt, Header()));
  paths.push_back(Cancel());
  return paths;
}

class MobraFaultSweep : public ::testing::TestWithParam<WritePath> {};

TEST_P(MobraFaultSweep, EveryCallFailedCrashedAndPowerLostLeavesTruthfulFiles) {
  sweep_path(GetParam());
}

INSTANTIATE_TEST_SUITE_P(WritePaths, MobraFaultSweep, ::testing::ValuesIn(MobraPaths()), PathName);

}  // namespace
}  // namespace testing_support::fault_sweep
