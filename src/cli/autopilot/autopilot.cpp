/*
 * Implements `orv autopilot`. newAutopilotCmd binds the flags into one shared struct that the run
 * closure reads. autopilotRun then dispatches on the first argument, or on "status" when there is
 * none, to one handler per subcommand. The handlers read the config, state and ledger through the
 * autopilotstate functions. Pause, resume and rollback write the state or append to the ledger
 * before they print, and they turn any write error into a wrapped failure. A usage error is
 * printed on stderr and returned as a reported error with exit status 1.
 */
#include "cli/autopilot/autopilot.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/root.h"

namespace orv::cli {

namespace {

namespace ap = autopilotstate;

// The record count that status passes to ReadLedger for its "Recent actions" list.
constexpr int kStatusRecent = 5;
constexpr int kDefaultLogLimit = 50;
// Rollback searches only the records ReadLedger returns for this count. An update outside them is
// reported as "No autopilot update found".
constexpr int kRollbackScan = 1000;
constexpr int64_t kHourMs = 3600000;

// Printed after the error for an unknown subcommand. It repeats the list in long_help in
// newAutopilotCmd with a different column layout, so an edit to one needs the same edit in the
// other.
constexpr std::string_view kUnknownHelp =
    "Available subcommands:\n"
    "  orv autopilot status               Show autopilot state + recent actions\n"
    "  orv autopilot pause [--reason=X]   Suspend autonomous actions\n"
    "  orv autopilot resume               Re-enable autonomous actions\n"
    "  orv autopilot log [--limit=N]      Dump the action ledger\n"
    "  orv autopilot rollback <ruleset>   Show the command to restore a previous version\n";

// limit is held as text, so a bad value such as "abc" does not fail flag parsing; autopilotRun
// turns it into the default of 50.
struct autopilotFlags {
  bool json = false;
  std::string reason;
  std::string limit = "50";
};

int64_t nowMs() { return base::UnixMillis(base::Now()); }

// Hours rounded half up.
int64_t hours(int64_t ms) { return (ms + kHourMs / 2) / kHourMs; }

// Keeps e as the cause and gives the message the prefix "autopilot: <what>: ", for example
// "autopilot: write ledger: " followed by e's own text.
base::Status writeFailed(std::string_view what, const base::Error& e) {
  return base::Fail(base::WrapText(e, fmt::format("autopilot: {}: {}", what, e.message())));
}

base::Status runStatus(cmdline::Command& cmd, bool json) {
  const ap::Config cfg = ap::ReadAutopilotConfig(ap::DefaultConfigPath());
  const ap::State state = ap::ReadState();
  const std::vector<ap::Action> recent = ap::ReadLedger(kStatusRecent);
  // The JSON form gives the keys config, recent and state in that order, because OrderedJson keeps
  // insertion order; the computed "Active" line exists only in the text form.
  if (json) {
    base::json::OrderedJson j = base::json::OrderedJson::object();
    j["config"] = cfg.ToJSON();
    base::json::OrderedJson list = base::json::OrderedJson::array();
    for (const auto& a : recent) list.push_back(a.ToJSON());
    j["recent"] = std::move(list);
    j["state"] = state.ToJSON();
    cmd.Out(base::json::WriteIndent(j) + "\n");
    return base::Ok();
  }
  // Needs all three conditions. For example, Enabled true, not paused and TrustTier "off" print
  // "Active: no" next to "Enabled: yes".
  const bool active = cfg.Enabled && !state.Paused && cfg.TrustTier != "off";
  std::string out = "Autopilot status:\n";
  out += fmt::format("  Active:         {}\n", active ? "yes" : "no");
  out += fmt::format("  Enabled:        {}\n", cfg.Enabled ? "yes" : "no");
  out += fmt::format("  Trust tier:     {}\n", cfg.TrustTier);
  // hours() rounds half up: 5400000 ms (1.5 h) prints "every 2h", and 5399999 ms prints "every
  // 1h".
  out += fmt::format("  Hub update:     every {}h\n", hours(cfg.HubUpdateIntervalMs));
  out += cfg.InsightsEnabled ? fmt::format("  Insights scan:  every {}h\n", hours(cfg.InsightsIntervalMs))
                             : std::string("  Insights scan:  disabled\n");
  if (state.Paused) {
    // A missing PausedAt prints "unknown", and an empty reason drops the " — reason" suffix.
    out += fmt::format("  Paused since:   {}{}\n",
                       state.PausedAt ? autopilotFmtTs(*state.PausedAt) : std::string("unknown"),
                       state.PausedReason.empty() ? "" : " — " + state.PausedReason);
  }
  if (recent.empty()) {
    out += "\nNo recent autopilot actions.\n";
  } else {
    out += "\nRecent actions:\n";
    for (const auto& a : recent) out += autopilotActionLine(a, true) + "\n";
  }
  cmd.Out(out);
  return base::Ok();
}

base::Status runPause(cmdline::Command& cmd, const std::string& reason) {
  const int64_t now = nowMs();
  // The state is written before the ledger, so a failed ledger write returns an error while the
  // pause is already in effect.
  if (auto st = ap::WriteState({.Paused = true, .PausedAt = now, .PausedReason = reason}); !st) {
    return writeFailed("write state", st.error());
  }
  if (auto st = ap::LogAction({.Ts = now, .Type = "pause", .Reason = reason}); !st) {
    return writeFailed("write ledger", st.error());
  }
  cmd.Outf("Autopilot paused{}. Autonomous actions suspended.\nResume with: orv autopilot resume\n",
           reason.empty() ? "" : " (" + reason + ")");
  return base::Ok();
}

base::Status runResume(cmdline::Command& cmd) {
  // An empty State takes every field's default, which clears Paused, PausedAt and PausedReason
  // together.
  if (auto st = ap::WriteState({}); !st) return writeFailed("write state", st.error());
  if (auto st = ap::LogAction({.Ts = nowMs(), .Type = "resume"}); !st) {
    return writeFailed("write ledger", st.error());
  }
  cmd.Out("Autopilot resumed.\n");
  return base::Ok();
}

base::Status runLog(cmdline::Command& cmd, bool json, int limit) {
  // autopilotRun already passes only values of 1 or more; this fallback covers any other caller.
  const std::vector<ap::Action> actions = ap::ReadLedger(limit < 1 ? kDefaultLogLimit : limit);
  if (json) {
    base::json::OrderedJson list = base::json::OrderedJson::array();
    for (const auto& a : actions) list.push_back(a.ToJSON());
    cmd.Out(base::json::WriteIndent(list) + "\n");
    return base::Ok();
  }
  if (actions.empty()) {
    cmd.Out("No autopilot actions recorded.\n");
    return base::Ok();
  }
  std::string out;
  for (const auto& a : actions) out += autopilotActionLine(a, false) + "\n";
  cmd.Out(out);
  return base::Ok();
}

base::Status runRollback(cmdline::Command& cmd, const std::string& id) {
  if (id.empty()) {
    cmd.Err("Usage: orv autopilot rollback <ruleset-id>\n");
    return base::Fail(newReportedError(1));
  }
  std::optional<ap::Action> found;
  // Takes the first matching record in the order ReadLedger returns them. A record without
  // FromVersion is skipped, because the restore command needs a version to name.
  for (const auto& a : ap::ReadLedger(kRollbackScan)) {
    if (a.Type == "hub-update-apply" && a.RulesetID == id && a.FromVersion) {
      found = a;
      break;
    }
  }
  if (!found) {
    cmd.Errf("No autopilot update found for {}. Nothing to roll back.\n", id);
    return base::Fail(newReportedError(1));
  }
  // from is the version before the update; a missing ToVersion is printed as v0.
  const int64_t from = *found->FromVersion;
  // Recorded first: the closing line says the ledger holds it.
  if (auto st = ap::LogAction({.Ts = nowMs(), .Type = "rollback", .RulesetID = id, .ToVersion = from,
                               .Reason = "user invoked rollback"});
      !st) {
    return writeFailed("write ledger", st.error());
  }
  // Only prints the restore command; nothing is reinstalled here.
  cmd.Outf("Last autopilot update: v{} → v{}\nTo restore v{}, run:\n  orv hub pull {}@v{} --force-reinstall\n\n"
           "(Rollback is recorded in the ledger; actual reinstall must be confirmed by you.)\n",
           from, found->ToVersion.value_or(0), from, id, from);
  return base::Ok();
}

base::Status autopilotRun(cmdline::Command& cmd, const cmdline::Args& args, const autopilotFlags& f) {
  // With no argument the command shows status, so a bare `orv autopilot` is the same as `orv
  // autopilot status`.
  const std::string word = args.empty() ? "status" : args[0];
  if (word == "status") return runStatus(cmd, f.json);
  if (word == "pause") return runPause(cmd, f.reason);
  if (word == "resume") return runResume(cmd);
  if (word == "log") {
    int64_t n = 0;
    // A parse failure, zero, a negative value or anything above INT32_MAX gives 50. For example,
    // "--limit=0" and "--limit=abc" both print up to 50 records, and "--limit=7" prints up to 7.
    const int limit = base::ParseInt(f.limit, &n) && n > 0 && n <= INT32_MAX ? static_cast<int>(n)
                                                                           : kDefaultLogLimit;
    return runLog(cmd, f.json, limit);
  }
  // A missing id is passed on as empty, so runRollback prints its own usage line.
  if (word == "rollback") return runRollback(cmd, args.size() > 1 ? args[1] : "");
  cmd.Errf("orv autopilot: unknown subcommand '{}'\n{}", word, kUnknownHelp);
  return base::Fail(newReportedError(1));
}

}  // namespace

std::string autopilotFmtTs(int64_t ms) {
  // Rounds toward negative infinity, so times before 1970 keep the right second. For example,
  // -1500 ms gives -1500/1000 = -1 and -1500%1000 = -500, so secs is -2; 1500 ms gives 1.
  const time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  // struct tm counts years from 1900 and months from 0, hence the +1900 and +1.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string autopilotActionLine(const ap::Action& a, bool indent) {
  std::string line = indent ? "  " : "";
  line += autopilotFmtTs(a.Ts) + "  " + a.Type;
  if (!a.RulesetID.empty()) line += "  " + a.RulesetID;
  // Versions appear only when both are present, for example " v3→v4"; a rollback record with
  // ToVersion alone shows none.
  if (a.FromVersion && a.ToVersion) line += fmt::format(" v{}→v{}", *a.FromVersion, *a.ToVersion);
  if (!a.Reason.empty()) line += "  — " + a.Reason;
  return line;
}

std::unique_ptr<cmdline::Command> newAutopilotCmd() {
  // The flag values are parsed into this struct, and the run closure holds a shared pointer to it,
  // so the struct outlives this function and the closure sees the parsed values.
  auto flags = std::make_shared<autopilotFlags>();
  auto cmd = cmdline::Command::New({
      .use = "autopilot",
      .short_help = "Show or control the autonomous governance mode (autopilot)",
      .long_help = "Show or control the autonomous governance mode.\n"
                   "\n"
                   "  orv autopilot status                 Show autopilot state + recent actions\n"
                   "  orv autopilot pause [--reason=X]      Suspend autonomous actions\n"
                   "  orv autopilot resume                  Re-enable autonomous actions\n"
                   "  orv autopilot log [--limit=N]         Dump the action ledger\n"
                   "  orv autopilot rollback <ruleset-id>   Show the command to restore a previous version",
      .args = cmdline::MaximumNArgs(2),
      .run = [flags](cmdline::Command& c, const cmdline::Args& args) { return autopilotRun(c, args, *flags); },
  });
  cmd->Flags().BoolVar(&flags->json, "json", false, "machine-readable JSON output (status, log)");
  cmd->Flags().StringVar(&flags->reason, "reason", "", "reason recorded alongside a pause");
  cmd->Flags().StringVar(&flags->limit, "limit", "50", "number of ledger entries to print (log)");
  return cmd;
}

}  // namespace orv::cli
