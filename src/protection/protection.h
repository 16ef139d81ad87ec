// The protection verdict: a few status signals of the running system (the
// daemon, the dashboard, the governance mode, the AI-client adapter, the
// rules, pending asks, setup and maintenance) turned into one answer —
// protected, needs attention, or offline — with a title, a sentence of
// detail, the next thing to do and the reason codes behind it. Evaluate is
// a pure function; callers gather the signals. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace orv::protection {

struct Signals {
  std::string DaemonStatus;  // "running", "degraded", anything else: not serving
  bool DashboardAlive = false;
  std::string Mode;           // the governance mode word; empty reads "on"
  std::string ActiveAdapter;  // empty when no AI-client adapter is selected
  bool AdapterHealthy = false;
  int64_t RulesTotal = 0;
  int64_t PendingApprovals = 0;
  std::string SetupOverall;  // the setup checklist's result; empty reads "ok"
  int64_t MaintenanceCritical = 0;
  int64_t MaintenanceWarning = 0;
};

struct Report {
  std::string State;  // "protected", "attention" or "offline"
  std::string Label;
  std::string Title;
  std::string Detail;
  std::string NextAction;
  protection::Signals Signals;       // as normalised (the defaults applied)
  std::vector<std::string> Reasons;  // never null in JSON
};

// The verdict of the signals after their defaults (empty mode "on", empty
// setup "ok", empty daemon status "stopped"); the same signals give the same report.
Report Evaluate(Signals s);

// The JSON forms, keys in field order: "daemon_status", "dashboard_alive",
// "mode", "active_adapter", "adapter_healthy", "rules_total",
// "pending_approvals", "setup_overall", "maintenance_critical",
// "maintenance_warning"; and "state", "label", "title", "detail",
// "next_action", "signals", "reasons". A caller that adds keys of its own
// (a route's "generated_at") appends them to the returned object.
base::json::OrderedJson SignalsValue(const Signals& s);
base::json::OrderedJson ReportValue(const Report& r);

}  // namespace orv::protection
