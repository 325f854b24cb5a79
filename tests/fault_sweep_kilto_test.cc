// The fault sweep of kilto's write path: the configuration record saved. The
// harness is testing/fault_sweep.h.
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

// Lets kilto save a 15 minute grace period over a configuration that holds 5, and accepts just
// those two byte images afterwards. ConfigBytes builds both the starting file and the expected
// one, so each field it sets has to match what kilto writes from a text with nothing but the grace
// period line.
std::string ConfigBytes(int grace_minutes) {
  tamb::ConfigRecord c;  // what kilto makes of its defaults and one grace period line
  // The record counts seconds: 15 minutes become 900.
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
        // Whole files are compared, so a truncated, half-written or missing configuration equals
        // neither image and ends as Bad.
        if (f.at("velan.cfg") == ConfigBytes(5)) return Verdict::State("old", false);
        if (f.at("velan.cfg") == ConfigBytes(15)) return Verdict::State("saved", true);
        return Verdict::Bad("configuration neither old nor new");
      },
      {"velan.cfg"}, {"Unable to save changes", "Critical error"});
}

std::vector<WritePath> KiltoPaths() { return {KiltoSave()}; }

class KiltoFaultSweep : public ::testing::TestWithParam<WritePath> {};

TEST_P(KiltoFaultSweep, EveryCallFailedCrashedAndPowerLostLeavesTruthfulFiles) {
  sweep_path(GetParam());
}

INSTANTIATE_TEST_SUITE_P(WritePaths, KiltoFaultSweep, ::testing::ValuesIn(KiltoPaths()), PathName);

}  // namespace
}  // namespace testing_support::fault_sweep
