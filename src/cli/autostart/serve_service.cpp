/*
 * Backs `orv serve-service` on Linux, where no background service is installed. Every action goes
 * to serveServiceDispatch, which builds the same unsupported record; the only thing it reads from
 * disk is the stored consent. runAction prints that record either as a JSON document on standard
 * output or as one line on the error stream, and it always succeeds. The only state is
 * serve-service-pref.json in the data home: it is read afresh on each call and never written here.
 */
#include "cli/autostart/serve_service.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "cli/autostart/action_cmd.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// Only a regular file is read, so a FIFO or device in its place never
// holds the command in read().
constexpr size_t kMaxPrefBytes = 1 << 20;
// This message goes into every result, so each action, enable included, points at the eval-only
// daemon instead.
constexpr std::string_view kUnsupportedMessage =
    "Not supported on Linux. For the eval-only daemon run: orv autostart enable";

// The help describes the service on other systems, but on Linux each listed action yields the
// unsupported record built below.
constexpr char kLongHelp[] =
    "Install/remove/repair/status a DEDICATED `orv serve` OS background service —\n"
    "distinct from `orv autostart` (which runs `orv daemon`, eval-only). This keeps the\n"
    "full dashboard + eval daemon reachable even with no Brindlecot Desktop window open.\n"
    "\n"
    "Windows: Task Scheduler entry BrindlecotOrvServe (real clean-exit supervision via a\n"
    "repeating trigger + IgnoreNew, not RestartOnFailure alone).\n"
    "macOS: LaunchAgent com.brindlecot.orv-serve (~/Library/LaunchAgents), RunAtLoad +\n"
    "KeepAlive=true so launchd relaunches `orv serve` after any exit, clean or crashed.\n"
    "Linux is not yet supported — use `orv autostart enable` for the eval-only daemon.\n"
    "\n"
    "  enable   Explicitly opt in: install + start the service (idempotent). Never\n"
    "           run automatically — this is the only action that can turn it on.\n"
    "\n"
    "  disable  Stop + remove the service AND clear the recorded consent.\n"
    "\n"
    "  repair   Re-install if drifted (stale binary path) or stopped — but ONLY when\n"
    "           a prior `enable` was recorded; never silently turns the service on.\n"
    "\n"
    "  status   Print enabled/running/consented + health. Default if no subcommand.\n"
    "\n"
    "  quiesce  Disable the trigger THEN stop the running instance, so an installer\n"
    "           can safely replace binaries without a mid-upgrade respawn. Does NOT\n"
    "           clear consent — `resume` re-arms it afterward.\n"
    "\n"
    "  resume   Re-enable the trigger + restart, but ONLY if consent is still on\n"
    "           record (never re-arms a service the user turned off).";

// The action name only labels the text line, because dispatch returns the same record for every
// action.
base::Status runAction(cmdline::Command& cmd, const std::string& action, bool json) {
  const serveServiceResult r = serveServiceDispatch(action);
  if (json) {
    // The JSON text has no final line feed of its own, so one is added here.
    cmd.Out(serveServiceResultJSON(r) + "\n");
  } else {
    // The text form goes to the error stream, which leaves standard output empty unless JSON was
    // asked for.
    cmd.Errf("[orv] {} serve-service {}: {}\n", actionMark(r.running, r.enabled), action, r.message);
  }
  // The exit-status-1 rule never applies to an unsupported mechanism.
  return base::Ok();
}

}  // namespace

bool serveServiceReadPref() {
  // When the capped read gives no text, consent counts as not given.
  auto text = base::ReadRegularFileCapped(config::Path("serve-service-pref.json"), kMaxPrefBytes);
  if (!text) return false;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return false;
  const base::json::OrderedJson* v = base::json::Field(*doc, "enabled");
  // Only a JSON true counts. {"enabled": 1}, {"enabled": "true"}, an absent key, or an array or
  // number at the top level all give false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The action is ignored: enabled, running and drift stay false and referencedBinary stays empty,
// whatever the consent says.
serveServiceResult serveServiceDispatch(std::string_view) {
  serveServiceResult r;
  r.taskName = std::string(kServeServiceTaskName);
  r.message = std::string(kUnsupportedMessage);
  r.platform = "linux";
  r.mechanism = "unsupported";
  r.consented = serveServiceReadPref();
  r.health = "disabled";
  return r;
}

std::string serveServiceResultJSON(const serveServiceResult& r) {
  // OrderedJson keeps insertion order, so the keys come out in the struct's field order;
  // taskEnabled keeps its default of true in every Linux record.
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["enabled"] = r.enabled;
  j["running"] = r.running;
  j["taskEnabled"] = r.taskEnabled;
  j["taskName"] = r.taskName;
  j["message"] = r.message;
  j["platform"] = r.platform;
  j["mechanism"] = r.mechanism;
  j["referencedBinary"] = r.referencedBinary;
  j["consented"] = r.consented;
  j["drift"] = r.drift;
  j["health"] = r.health;
  return base::json::WriteIndent(j);
}

std::unique_ptr<cmdline::Command> newServeServiceCmd() {
  // The six action names and their short help go to newActionCmd with runAction as the runner, so
  // each one ends in the same dispatch.
  return newActionCmd(
      {
          .use = "serve-service [enable|disable|repair|status|quiesce|resume]",
          .short_help = "Install/remove a dedicated `orv serve` background service that survives "
                        "the Desktop app closing (opt-in)",
          .long_help = kLongHelp,
      },
      {
          {"enable", "Explicitly opt in: install + start the service (idempotent)"},
          {"disable", "Stop + remove the service AND clear the recorded consent"},
          {"repair", "Re-install if drifted/stopped — only when previously consented"},
          {"status", "Report enabled/running/consented + health"},
          {"quiesce", "Disable the trigger + stop the running instance (pre-upgrade)"},
          {"resume", "Re-enable the trigger + restart — only if consent is on record"},
      },
      "Usage: orv serve-service <enable|disable|repair|status|quiesce|resume>\n", runAction);
}

}  // namespace orv::cli
