// The fault sweep of tadjust's write path: banked minutes given back in
// users.bbs and the bank file deleted. The harness is testing/fault_sweep.h.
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

// Runs tadjust on 15 banked minutes and judges users.bbs and bank.2 together, since neither file
// alone shows whether the change is complete. Done means both of the caller's records adjusted and
// the bank file gone; other combinations are a named intermediate or Bad.
WritePath Tadjust() {
  return Console(
      "tadjust", TADJUST_BIN, {"@velan.cfg", "2"},
      [](const Fixture& f) {
        f.PutConfig(f.RaConfig());
        // The first and third records are the same caller in different letter case. Each drops by
        // the banked 15, 40 to 25 and 50 to 35, while the second stays at 30.
        f.put("users.bbs", Users(40, 30, 50));
        f.put("bank.2", Bank(15));
      },
      [](const Files& f) {
        const auto& users = f.at("users.bbs");
        const auto& bank = f.at("bank.2");
        // Past this check a bank file that exists is intact, so the tests below ask only whether
        // it is there.
        if (bank && *bank != Bank(15)) return Verdict::Bad("bank file changed");
        if (users == Users(40, 30, 50) && bank) return Verdict::State("old", false);
        if (users == Users(25, 30, 35) && !bank) return Verdict::State("adjusted", true);
        // The untouched users.bbs with its bank returned above, so here the bank is missing.
        if (users == Users(40, 30, 50))
          return Verdict::Bad("bank file gone, no minutes given back");
        if (users == Users(25, 30, 35)) return Verdict::State("adjusted, bank file kept", false);
        // Either record may be the one adjusted.
        if (users == Users(25, 30, 50) || users == Users(40, 30, 35))
          return Verdict::State(bank ? "one of two records adjusted, bank kept"
                                     : "one of two records adjusted, bank gone",
                                false);
        return Verdict::Bad("users.bbs neither old nor new");
      },
      {"users.bbs", "bank.2"}, {"no time adjusted"});
}

std::vector<WritePath> TadjustPaths() { return {Tadjust()}; }

class TadjustFaultSweep : public ::testing::TestWithParam<WritePath> {};

TEST_P(TadjustFaultSweep, EveryCallFailedCrashedAndPowerLostLeavesTruthfulFiles) {
  sweep_path(GetParam());
}

INSTANTIATE_TEST_SUITE_P(WritePaths, TadjustFaultSweep, ::testing::ValuesIn(TadjustPaths()),
                         PathName);

}  // namespace
}  // namespace testing_support::fault_sweep
