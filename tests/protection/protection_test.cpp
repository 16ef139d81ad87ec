/*
 * Tests Evaluate, which turns health signals into a report with a state, title, next action and an
 * ordered list of reason codes. It also tests the JSON that ReportValue builds from that report.
 * Every case starts from healthy() and changes one or two fields, so each row isolates the signal
 * that moves the verdict.
 */
#include "protection/protection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orv::protection {
namespace {

using ::testing::ElementsAreArray;

// Everything healthy: the starting point each case changes.
Signals healthy() {
  // Fields not named here keep their zero or empty defaults, so pending approvals and maintenance
  // counts start at 0.
  return {.DaemonStatus = "running",
          .DashboardAlive = true,
          .Mode = "on",
          .ActiveAdapter = "claude-code",
          .AdapterHealthy = true,
          .RulesTotal = 1,
          .SetupOverall = "ok"};
}

// Reasons keep a fixed order apart from which one chose the title. With degraded and soft, the
// title follows the mode while daemon_degraded still comes first, and pending approvals take the
// title over both maintenance reasons. All-empty signals report rules_missing for a zero total but
// not mode_not_on. A negative total (-3) is not missing. A stopped daemon beside a live dashboard
// gets its own advice. The mode "ON" counts as not on.
TEST(Evaluate, VerdictsTitlesAndReasons) {
  struct Case {
    std::string name;
    Signals in;
    std::string state, title, next;
    std::vector<std::string> reasons;
  } cases[] = {
      {"all empty: offline, the desktop advice", {}, "offline", "Protection offline",
       "Start Brindlecot Desktop again, or run `orv daemon` and `orv serve`, then refresh.",
       {"daemon_offline", "dashboard_offline", "adapter_missing", "rules_missing"}},
      {"healthy", healthy(), "protected", "ORV is enforcing",
       "No action needed. Brindlecot will interrupt only when an action is risky.", {}},
      {"daemon stopped, dashboard alive", [] { auto s = healthy(); s.DaemonStatus = "stopped"; return s; }(),
       "offline", "Protection offline",
       "The dashboard (orv serve) is running, but it did not auto-start the daemon. Run `orv daemon` "
       "from a terminal, then refresh. If that keeps failing, run `orv status` and check the daemon "
       "log path it prints.",
       {"daemon_offline"}},
      {"dashboard down alone", [] { auto s = healthy(); s.DashboardAlive = false; return s; }(), "offline",
       "Protection offline",
       "Start Brindlecot Desktop again, or run `orv daemon` and `orv serve`, then refresh.",
       {"dashboard_offline"}},
      {"degraded", [] { auto s = healthy(); s.DaemonStatus = "degraded"; return s; }(), "attention",
       "Daemon needs review", "Open Monitor and review daemon health.", {"daemon_degraded"}},
      {"degraded and soft: the mode speaks first",
       [] { auto s = healthy(); s.DaemonStatus = "degraded"; s.Mode = "soft"; return s; }(), "attention",
       "Turn protection back on", "Run `orv on`, then refresh.", {"daemon_degraded", "mode_not_on"}},
      {"unhealthy adapter is named", [] { auto s = healthy(); s.ActiveAdapter = "cursor"; s.AdapterHealthy = false; return s; }(),
       "attention", "Repair your AI-agent connection",
       "Re-run `orv init --client=cursor` or choose a healthy adapter in Agents.", {"adapter_unhealthy"}},
      {"setup warn alone", [] { auto s = healthy(); s.SetupOverall = "warn"; return s; }(), "attention",
       "Protection needs review", "Review the failed check below and follow its copy-paste fix.",
       {"setup_attention"}},
      {"negative rule total is not missing rules", [] { auto s = healthy(); s.RulesTotal = -3; return s; }(),
       "protected", "ORV is enforcing",
       "No action needed. Brindlecot will interrupt only when an action is risky.", {}},
      {"pending beats maintenance",
       [] { auto s = healthy(); s.PendingApprovals = 2; s.MaintenanceCritical = 1; s.MaintenanceWarning = 1; return s; }(),
       "attention", "Review paused AI actions", "Open Approvals and approve or deny each paused action.",
       {"pending_approvals", "maintenance_critical", "maintenance_warning"}},
      {"maintenance warning", [] { auto s = healthy(); s.MaintenanceWarning = 1; return s; }(), "attention",
       "Maintenance needs review", "Open Maintenance and resolve the highest-severity card.",
       {"maintenance_warning"}},
      {"mode compared exactly", [] { auto s = healthy(); s.Mode = "ON"; return s; }(), "attention",
       "Turn protection back on", "Run `orv on`, then refresh.", {"mode_not_on"}},
  };
  for (const auto& c : cases) {
    const Report r = Evaluate(c.in);
    EXPECT_EQ(r.State, c.state) << c.name;
    EXPECT_EQ(r.Title, c.title) << c.name;
    EXPECT_EQ(r.NextAction, c.next) << c.name;
    EXPECT_THAT(r.Reasons, ElementsAreArray(c.reasons)) << c.name;
  }
}

// Keys are snake_case in a fixed order, and every signal is written, zeros included. The reason
// list is written as [] when empty.
TEST(Evaluate, JSONCarriesTheNormalisedSignalsAndNeverANullReasonList) {
  const Report r = Evaluate(healthy());
  EXPECT_EQ(base::json::Write(ReportValue(r)),
            R"({"state":"protected","label":"Protected","title":"ORV is enforcing",)"
            R"("detail":"ORV is on and checking every AI-agent tool call for this project.",)"
            R"("next_action":"No action needed. Brindlecot will interrupt only when an action is risky.",)"
            R"("signals":{"daemon_status":"running","dashboard_alive":true,"mode":"on",)"
            R"("active_adapter":"claude-code","adapter_healthy":true,"rules_total":1,)"
            R"("pending_approvals":0,"setup_overall":"ok","maintenance_critical":0,)"
            R"("maintenance_warning":0},"reasons":[]})");
  // Empty inputs come back normalised in the report: daemon "stopped", mode "on", setup "ok". This
  // is why empty signals raise no mode or setup reason.
  const Report empty = Evaluate({});
  EXPECT_EQ(empty.Label, "Offline");
  EXPECT_EQ(empty.Signals.DaemonStatus, "stopped");
  EXPECT_EQ(empty.Signals.Mode, "on");
  EXPECT_EQ(empty.Signals.SetupOverall, "ok");
}

}  // namespace
}  // namespace orv::protection
