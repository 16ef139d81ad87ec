/*
 * Turns a few status signals into one verdict and writes both as ordered JSON. Evaluate fills
 * empty text signals with defaults, lists every reason code that applies, then picks the state:
 * offline when a daemon or dashboard reason is present, else an attention report worded by the
 * first kAttention entry found among the reasons, else protected. Every report carries the
 * normalised signals and the full reason list, and ReportValue nests SignalsValue inside its own
 * object.
 */
#include "protection/protection.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

namespace orv::protection {

namespace {

// Wording for one attention reason, found by its code; views over literals let the whole table be
// constexpr.
struct reasonTexts {
  std::string_view code;
  std::string_view title;
  std::string_view detail;
  std::string_view next;  // empty for adapter_unhealthy, which names the adapter
};

// The attention texts, in the order a reason is chosen to speak for the report.
constexpr reasonTexts kAttention[] = {
    {"mode_not_on", "Turn protection back on",
     "ORV is installed, but the current mode weakens or disables enforcement.",
     "Run `orv on`, then refresh."},
    {"adapter_missing", "Connect your AI agent",
     "ORV is running, but no active AI-agent adapter is selected for this project.",
     "Run `orv init --client=<your-agent>` or use Quick Setup."},
    {"adapter_unhealthy", "Repair your AI-agent connection",
     "An AI-agent adapter is selected, but ORV cannot confirm that its guardrail hook is healthy.", ""},
    {"rules_missing", "Install a safety baseline",
     "The agent is connected, but there are no local or global rules to enforce yet.",
     "Install the Balanced Protection preset from Rules or Hub."},
    {"pending_approvals", "Review paused AI actions",
     "Your AI agents are paused waiting for your decision.",
     "Open Approvals and approve or deny each paused action."},
    {"daemon_degraded", "Daemon needs review", "The daemon is online but reporting trouble.",
     "Open Monitor and review daemon health."},
    {"maintenance_critical", "Maintenance needs review",
     "ORV found a maintenance item that may reduce protection quality.",
     "Open Maintenance and resolve the highest-severity card."},
    {"maintenance_warning", "Maintenance needs review",
     "ORV found a maintenance item that may reduce protection quality.",
     "Open Maintenance and resolve the highest-severity card."},
    {"setup_attention", "Protection needs review",
     "Core enforcement is present, but one or more setup checks need attention.",
     "Review the failed check below and follow its copy-paste fix."},
};

// Example: Signals{} comes back with Mode "on", SetupOverall "ok" and DaemonStatus "stopped"; that
// status then yields daemon_offline, so an unfilled record reads as offline.
Signals normalizeSignals(Signals s) {
  if (s.Mode.empty()) s.Mode = "on";
  if (s.SetupOverall.empty()) s.SetupOverall = "ok";
  if (s.DaemonStatus.empty()) s.DaemonStatus = "stopped";
  return s;
}

// Collects every reason that applies, not only the worst. The push order fixes the order of
// Reasons in the report but not which one headlines, which kAttention's order decides. The two
// offline codes have no table entry and are handled by Evaluate's first branch.
std::vector<std::string> protectionReasons(const Signals& s) {
  std::vector<std::string> r;
  if (s.DaemonStatus == "degraded") r.emplace_back("daemon_degraded");
  // Any word but running or degraded lands here, so "stopped" and unknown words alike mean
  // offline; degraded is never also offline.
  if (s.DaemonStatus != "running" && s.DaemonStatus != "degraded") r.emplace_back("daemon_offline");
  if (!s.DashboardAlive) r.emplace_back("dashboard_offline");
  if (s.Mode != "on") r.emplace_back("mode_not_on");
  // A missing adapter reports adapter_missing alone, whatever AdapterHealthy says, so the two
  // adapter codes never appear together.
  if (s.ActiveAdapter.empty()) {
    r.emplace_back("adapter_missing");
  } else if (!s.AdapterHealthy) {
    r.emplace_back("adapter_unhealthy");
  }
  if (s.RulesTotal == 0) r.emplace_back("rules_missing");
  if (s.PendingApprovals > 0) r.emplace_back("pending_approvals");
  if (s.SetupOverall != "ok") r.emplace_back("setup_attention");
  if (s.MaintenanceCritical > 0) r.emplace_back("maintenance_critical");
  if (s.MaintenanceWarning > 0) r.emplace_back("maintenance_warning");
  return r;
}

bool hasReason(const std::vector<std::string>& reasons, std::string_view code) {
  return std::find(reasons.begin(), reasons.end(), code) != reasons.end();
}

// When the daemon is down but the dashboard answers, the hint says to start the daemon by hand;
// every other offline case, the dashboard being down, gets the generic restart text.
std::string offlineNextAction(const std::vector<std::string>& reasons, const Signals& s) {
  if (hasReason(reasons, "daemon_offline") && s.DashboardAlive) {
    return "The dashboard (orv serve) is running, but it did not auto-start the daemon. Run `orv "
           "daemon` from a terminal, then refresh. If that keeps failing, run `orv status` and check "
           "the daemon log path it prints.";
  }
  return "Start Brindlecot Desktop again, or run `orv daemon` and `orv serve`, then refresh.";
}

// Table order is the priority. Example: {pending_approvals, rules_missing} returns the
// rules_missing entry, which comes earlier in kAttention. The pointer is into the static table;
// null when no listed code is present.
const reasonTexts* firstActionReason(const std::vector<std::string>& reasons) {
  for (const auto& t : kAttention) {
    if (hasReason(reasons, t.code)) return &t;
  }
  return nullptr;
}

Report attentionReport(const reasonTexts& t, const Signals& s) {
  Report r{.State = "attention", .Label = "Needs attention"};
  r.Title = t.title;
  r.Detail = t.detail;
  // The adapter_unhealthy entry has no next step of its own, so it is built from the adapter name:
  // ActiveAdapter "x" yields a re-run command with --client=x.
  r.NextAction = t.code == "adapter_unhealthy"
                     ? "Re-run `orv init --client=" + s.ActiveAdapter +
                           "` or choose a healthy adapter in Agents."
                     : std::string(t.next);
  return r;
}

}  // namespace

Report Evaluate(Signals in) {
  const Signals s = normalizeSignals(std::move(in));
  std::vector<std::string> reasons = protectionReasons(s);
  Report r;
  // Offline outranks attention: dashboard down with mode "off" gives offline, while mode_not_on
  // still appears in Reasons.
  if (hasReason(reasons, "daemon_offline") || hasReason(reasons, "dashboard_offline")) {
    r = Report{.State = "offline",
               .Label = "Offline",
               .Title = "Protection offline",
               .Detail = "ORV cannot confirm local enforcement while the daemon or dashboard service is down.",
               .NextAction = offlineNextAction(reasons, s)};
  } else if (const reasonTexts* first = firstActionReason(reasons)) {
    r = attentionReport(*first, s);
  } else {
    r = Report{.State = "protected",
               .Label = "Protected",
               .Title = "ORV is enforcing",
               .Detail = "ORV is on and checking every AI-agent tool call for this project.",
               .NextAction = "No action needed. Brindlecot will interrupt only when an action is risky."};
  }
  // Attached after the branch so every state, protected included, carries the signals and the
  // reasons.
  r.Signals = s;
  r.Reasons = std::move(reasons);
  return r;
}

base::json::OrderedJson SignalsValue(const Signals& s) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["daemon_status"] = s.DaemonStatus;
  j["dashboard_alive"] = s.DashboardAlive;
  j["mode"] = s.Mode;
  j["active_adapter"] = s.ActiveAdapter;
  j["adapter_healthy"] = s.AdapterHealthy;
  j["rules_total"] = s.RulesTotal;
  j["pending_approvals"] = s.PendingApprovals;
  j["setup_overall"] = s.SetupOverall;
  j["maintenance_critical"] = s.MaintenanceCritical;
  j["maintenance_warning"] = s.MaintenanceWarning;
  return j;
}

base::json::OrderedJson ReportValue(const Report& r) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["state"] = r.State;
  j["label"] = r.Label;
  j["title"] = r.Title;
  j["detail"] = r.Detail;
  j["next_action"] = r.NextAction;
  j["signals"] = SignalsValue(r.Signals);
  // Created empty first, so a report with no reasons still writes an empty array.
  j["reasons"] = base::json::OrderedJson::array();
  for (const auto& code : r.Reasons) j["reasons"].push_back(code);
  return j;
}

}  // namespace orv::protection
