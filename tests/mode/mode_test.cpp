/*
 * Tests the mode layer in two parts: how the stored record at .brindlecot/mode-state.json in the
 * test home becomes the effective mode at a given time, and how ApplyGovernanceMode rewrites an
 * evaluation result's decision and action fields for each mode.
 */
#include "mode/mode.h"

#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/time.h"
#include "testing/testing.h"
#include "wire/wire.h"

namespace orv::mode {
namespace {

TEST(Effective, ReadsTheStoredModeUntilItsRearmTime) {
  testing::TestHome home;
  const base::TimePoint now = base::FromUnixMillis(1'700'000'000'000);
  // With no record file the mode is "on", both at the fixed instant here and at the real clock on
  // the next line.
  EXPECT_EQ(EffectiveAt(now), "on");  // no file
  EXPECT_EQ(Effective(), "on");
  // From the rows: only the exact lowercase words are kept, and a re-arm time at or before now
  // reverts to "on". A fractional re-arm truncates, so 1700000000000.9 counts as reached at now
  // 1700000000000. A zero or negative re-arm means none. Any malformed record reads as "on".
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  } cases[] = {
      {"soft", R"({"mode": "soft"})", "soft"},
      {"audit, no re-arm", R"({"mode": "audit", "rearmAt": 0, "setBy": "cli"})", "audit"},
      {"off until later", R"({"mode": "off", "rearmAt": 1700000000001})", "off"},
      {"re-arm reached", R"({"mode": "off", "rearmAt": 1700000000000})", "on"},
      {"re-arm passed", R"({"mode": "soft", "rearmAt": 1699999999000})", "on"},
      {"fractional re-arm truncates", R"({"mode": "soft", "rearmAt": 1700000000000.9})", "on"},
      {"negative re-arm", R"({"mode": "soft", "rearmAt": -5})", "soft"},
      {"far-future re-arm", R"({"mode": "off", "rearmAt": 1e300})", "off"},
      {"capitalised word", R"({"mode": "Soft"})", "on"},
      {"unknown word", R"({"mode": "lenient"})", "on"},
      {"no mode", R"({"rearmAt": 0})", "on"},
      {"re-arm as text", R"({"mode": "off", "rearmAt": "soon"})", "on"},
      {"mode as number", R"({"mode": 1})", "on"},
      {"not json", "{mode: off", "on"},
      {"half written", R"({"mode": "of)", "on"},
      {"array", R"(["off"])", "on"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same record, so each row is judged only on its own content.
    home.dir().Write(".brindlecot/mode-state.json", c.content);
    EXPECT_EQ(EffectiveAt(now), c.want) << c.name;
  }
}

TEST(ApplyGovernanceMode, SoftensDecisionsAndDropsActionsOfTurnedVerdicts) {
  struct Case {
    const char* mode;
    const char* in;
    const char* out;
    bool cleared;
  } cases[] = {
      {"on", "block", "block", false},   {"off", "force", "force", false},
      {"soft", "block", "ask", false},   {"soft", "ask", "log", false},
      {"soft", "force", "log", true},    {"soft", "allow", "allow", false},
      {"audit", "block", "log", true},   {"audit", "ask", "log", true},
      {"audit", "force", "log", true},   {"audit", "shadow", "shadow", false},
  };
  // In "soft", block becomes ask, ask becomes log and force becomes log. Only the forced result
  // loses its actions. In "audit", block, ask and force all become log with their actions dropped,
  // while shadow is left alone.
  for (const auto& c : cases) {
    wire::EvalResult r;
    r.Decision = c.in;
    // The three action fields start out non-empty, so the check below can tell whether the mode
    // cleared them. The check counts them as cleared only when all three are empty.
    r.Substitute = "\"ls\"";
    r.Run = "{}";
    r.Webhook = "https://x";
    ApplyGovernanceMode(c.mode, r);
    EXPECT_EQ(r.Decision, c.out) << c.mode << " " << c.in;
    EXPECT_EQ(r.Substitute.empty() && r.Run.empty() && r.Webhook.empty(), c.cleared)
        << c.mode << " " << c.in;
  }
}

}  // namespace
}  // namespace orv::mode
