/*
 * Builds `orv status`: it checks the binary on PATH, the config file, hook wiring, rules, the
 * dashboard and the daemon, reads mode, machine fingerprint and account link into a statusReport,
 * derives a protection assessment from those results, and prints text or JSON. Each failing check
 * that has a remedy adds a hint. The dashboard is probed before the daemon because the daemon
 * probe takes the dashboard result.
 */
#include "cli/status/status.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/auth/resolve.h"
#include "cli/probes.h"
#include "config/hookwiring.h"
#include "config/settings.h"
#include "config/telemetry.h"

namespace orv::cli {

namespace {

// One check becomes {"ok": ..., "detail": ...} in that key order.
base::json::OrderedJson itemValue(const statusItem& item) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["ok"] = item.ok;
  j["detail"] = item.detail;
  return j;
}

std::string modeLine(const std::string& mode) {
  if (mode == "soft") return "ORV: SOFT (block→ask, ask→log)";
  if (mode == "audit") return "ORV: AUDIT (log-only)";
  if (mode == "off") return "ORV: OFF (kill switch engaged)";
  // Any mode other than the three named, including "on" and unknown text, prints as ON.
  return "ORV: ON";
}

void printText(const statusReport& r, const std::string& wd, std::ostream& out) {
  out << "orv System Status\n\n";
  out << modeLine(r.mode) << "\n";
  out << "Protection: " << r.protection.Label << " - " << r.protection.Title << "\n";
  if (r.protection.State != "protected") out << "  Next: " << r.protection.NextAction << "\n";
  if (r.mode != "on") out << "  Re-enable enforcement: orv on\n";
  out << "\n";
  if (!wd.empty()) {
    const std::string root = config::FindProjectRoot(wd);
    // E.g. working dir /p/src under project root /p prints both with the tip; no root found, or
    // the root itself, prints nothing.
    if (!root.empty() && root != wd) {
      out << "Working dir:  " << wd << "\n"
          << "Project root: " << root << "\n"
          << "  Tip: Your shell is in a subdirectory. Governance is loaded from the project root above.\n\n";
    }
  }
  printStatusLine(out, "Binary", r.binary.ok, r.binary.detail);
  printStatusLine(out, "Config", r.config.ok, r.config.detail);
  printStatusLine(out, "Hook", r.hook.ok, r.hook.detail);
  printStatusLine(out, "Rules", r.rules.ok, r.rules.detail);
  printStatusLine(out, "Daemon", r.daemon.ok, r.daemon.detail);
  printStatusLine(out, "Dashboard", r.dashboard.ok, r.dashboard.detail);
  out << base::PadRight("Machine:", 12) << " " << r.fingerprint << "\n";
  // A build without an account service has nowhere to paste it.
  if (const std::string host = accountsHost(); !host.empty()) {
    out << "  Paste this on " << host << "/dashboard if auto-link fails.\n";
  }
  if (r.account == "not linked") {
    out << base::PadRight("Account:", 12) << " " << r.account << " — run: orv auth login\n";
  } else {
    out << base::PadRight("Account:", 12) << " " << r.account << "\n";
  }
  if (!r.hints.empty()) {
    out << "\nRecommendations:\n";
    for (const auto& h : r.hints) out << "  - " << h << "\n";
  }
}

}  // namespace

std::string statusReportJSON(const statusReport& r) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["binary"] = itemValue(r.binary);
  j["config"] = itemValue(r.config);
  j["hook"] = itemValue(r.hook);
  j["rules"] = itemValue(r.rules);
  j["daemon"] = itemValue(r.daemon);
  j["dashboard"] = itemValue(r.dashboard);
  j["mode"] = r.mode;
  j["fingerprint"] = r.fingerprint;
  j["account"] = r.account;
  j["protection"] = protection::ReportValue(r.protection);
  if (!r.hints.empty()) j["hints"] = r.hints;
  // OrderedJson keeps keys in insertion order; "hints" appears only when non-empty, and a trailing
  // newline ends the output.
  return base::json::WriteIndent(j) + "\n";
}

void statusProtectionReport(int64_t ruleCount, const std::string& ruleError, statusReport& r) {
  protection::Signals s;
  s.DaemonStatus = r.daemon.ok ? "running" : "stopped";
  s.DashboardAlive = r.dashboard.ok;
  s.Mode = r.mode;
  s.ActiveAdapter = config::DetectClient();
  s.AdapterHealthy = config::IsKnownAdapter(s.ActiveAdapter);
  s.RulesTotal = ruleCount;
  // A rule load error fails setup outright; otherwise setup is "ok" only when config, hook and
  // rules all pass, e.g. zero rules gives "warn".
  if (!ruleError.empty()) {
    s.SetupOverall = "fail";
  } else {
    s.SetupOverall = r.config.ok && r.hook.ok && r.rules.ok ? "ok" : "warn";
  }
  r.protection = protection::Evaluate(std::move(s));
}

void runStatus(bool asJSON, std::ostream& out, std::ostream& err) {
  statusReport r;
  const std::string wd = base::CurrentDir();

  // lookPath's result is optional; its absence becomes the not-found detail and the install hint.
  if (auto bin = lookPath("orv")) {
    r.binary = {true, *bin};
  } else {
    r.binary = {false, "orv not found on PATH"};
    r.hints.emplace_back("Run: orv install");
  }

  if (std::string cfg = findConfigFile(wd); !cfg.empty()) {
    r.config = {true, std::move(cfg)};
  } else {
    r.config = {false, "not initialized (run: orv init)"};
    r.hints.emplace_back("Run: orv init");
  }

  auto [hookOK, hookDetail] = checkHookWiringGo(wd);
  r.hook = {hookOK, std::move(hookDetail)};
  if (!hookOK) r.hints.emplace_back("Run: orv init --client=claude-code (then restart your AI agent)");

  auto [count, ruleError] = countRules(wd);
  // A rule error outranks the count and adds no hint; a count of 0 with no error reads as "no
  // rules found" with the rules-folder hint.
  if (!ruleError.empty()) {
    r.rules = {false, ruleError};
  } else if (count > 0) {
    r.rules = {true, std::to_string(count) + " rules loaded"};
  } else {
    r.rules = {false, "no rules found"};
    r.hints.emplace_back("Add rules to .brindlecot/rules/");
  }

  auto [dashOK, dashDetail] = probeDashboard();
  r.dashboard = {dashOK, std::move(dashDetail)};
  // The daemon probe is given the dashboard result, so the dashboard must be probed first.
  auto [daemonOK, daemonDetail] = probeDaemon(dashOK);
  r.daemon = {daemonOK, std::move(daemonDetail)};

  r.mode = readModeState();
  r.fingerprint = config::MachineFingerprint();
  const authCredential cred = authResolve(err);
  // E.g. an active credential of kind "token" reads "linked via token"; the exact "not linked"
  // text is what printText matches to add the login advice.
  r.account = cred.active ? "linked via " + cred.kind : "not linked";
  statusProtectionReport(count, ruleError, r);

  if (asJSON) {
    out << statusReportJSON(r) << std::flush;
    return;
  }
  printText(r, wd, out);
  out << std::flush;
}

std::unique_ptr<cmdline::Command> newStatusCmd() {
  auto asJSON = std::make_shared<bool>(false);
  auto cmd = cmdline::Command::New({
      .use = "status",
      .short_help = "Runtime status summary — config, hooks, rules, daemon, dashboard",
      .args = cmdline::ArbitraryArgs(),
      .run = [asJSON](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        runStatus(*asJSON, c.OutOrStdout(), c.ErrOrStderr());
        return base::Ok();
      },
  });
  cmd->Flags().BoolVar(asJSON.get(), "json", false, "machine-readable JSON output");
  return cmd;
}

}  // namespace orv::cli
