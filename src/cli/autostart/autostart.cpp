// The Linux bodies of autostart: status, enable, disable and the self-heal
// over the systemd user unit and the XDG autostart entry, and the command.
//
// The preferred mechanism is systemd when `systemctl --user` answers here,
// else the XDG entry (read at login by desktop sessions). Status looks at
// the preferred registration first and the other second, so an entry left
// from a session without systemd is still found.
#include "cli/autostart/autostart.h"

#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/stdstreams.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/autostart/action_cmd.h"
#include "cli/probes.h"
#include "cli/root.h"
#include "config/paths.h"
#include "orv/build_info.h"

namespace orv::cli {

namespace {

// finalize copies this into the platform field of every result.
constexpr std::string_view kPlatform = "linux";
// A registration is a dozen lines; only a regular file counts as one, so a
// FIFO or device in its place never holds the command in read().
constexpr size_t kMaxRegistrationBytes = 1 << 20;
constexpr std::string_view kNotEnabled = "Not enabled. Run: orv autostart enable";
constexpr std::string_view kNoLauncher =
    "Could not resolve orv for autostart (checked the running executable, ORV_BIN, and PATH). "
    "Set ORV_BIN to the full path of orv and retry: orv autostart enable";
// healOne logs this when it leaves a stale registration in place because no usable launcher was
// found.
constexpr std::string_view kHealLeaveReason =
    "could not resolve a valid orv launcher (checked the running executable, ORV_BIN, and PATH) — "
    "set ORV_BIN and run `orv autostart repair`";

// usageText cuts this text from the first "  enable" onward, so that marker must stay in the text.
constexpr char kLongHelp[] =
    "Install/remove/repair/status the orv daemon as an OS-level auto-start service.\n"
    "\n"
    "  enable   Install + start the daemon as an OS-level auto-start service.\n"
    "           macOS: ~/Library/LaunchAgents/com.brindlecot.daemon.plist (launchd)\n"
    "           Linux: ~/.config/systemd/user/brindlecot-daemon.service (systemd user)\n"
    "           Windows: HKCU ...\\CurrentVersion\\Run value BrindlecotDaemon\n"
    "                    (Task Scheduler /SC ONLOGON via ORV_AUTOSTART_MECHANISM=schtasks)\n"
    "\n"
    "  disable  Stop + remove the auto-start service.\n"
    "\n"
    "  repair   Re-install when the unit drifted (stale binary path) or stopped.\n"
    "\n"
    "  status   Print enabled/loaded/running + health. Default if no subcommand.";

// Used for the Loaded= and Running= values in status messages.
std::string tf(bool b) { return b ? "true" : "false"; }

// Empty when no config home is known; autostartUnitPath then gives "" as well.
std::string unitDir() {
  const std::string dir = autostartConfigHome(config::Home());
  return dir.empty() ? "" : base::JoinPath(dir, "systemd", "user");
}

std::string entryDir() {
  const std::string dir = autostartConfigHome(config::Home());
  return dir.empty() ? "" : base::JoinPath(dir, "autostart");
}

// Status, enable, disable and the self-heal check this first, so after it the path helpers return
// real paths.
bool noConfigHome() { return autostartConfigHome(config::Home()).empty(); }

std::vector<std::string> systemctl(std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  for (std::string_view a : args) argv.emplace_back(a);
  return argv;
}

// Runs `systemctl --user show-environment`; a failure to start or a non-zero exit means systemd is
// not used.
bool systemctlAnswers(const autostartSystem& sys) {
  const autostartToolRun r = sys.run(systemctl({"show-environment"}), kAutostartQueryLimit);
  return r.started && r.exitCode == 0;
}

// The result is ignored. The callers either read the outcome back through autostartStatus or go
// ahead whatever the tool reports.
void runQuiet(const autostartSystem& sys, std::initializer_list<std::string_view> args) {
  (void)sys.run(systemctl(args), kAutostartChangeLimit);
}

// Why a tool run failed, in one line of text.
std::string failureDetail(const autostartToolRun& r) {
  // Prefers the captured output (the default runner merges stderr into it), then the start error,
  // then the exit code, for example "exit status 5".
  std::string out(base::TrimSpace(r.output));
  if (!out.empty()) return out;
  if (!r.started) return r.error;
  return fmt::format("exit status {}", r.exitCode);
}

// Every mechanism other than systemd maps to the XDG entry path, unsupported included, so
// simpleResult checks for unsupported before calling this.
std::string pathFor(std::string_view mechanism) {
  return mechanism == kAutostartSystemd ? autostartUnitPath() : autostartEntryPath();
}

// Fills the derived fields. health is chosen in order: unsupported, then disabled, then degraded
// when there is drift or it is not running or not enabled at login, then healthy. An XDG entry
// always has atLogin false, so it is at best degraded.
autostartResult finalize(const autostartSystem& sys, autostartResult r) {
  r.resolvedBinary = autostartResolvedLauncher(sys, r.mechanism);
  // An empty referencedBinary, where no launcher could be parsed, never counts as drift here,
  // although healOne still rewrites such a registration.
  r.drift = r.enabled && !r.referencedBinary.empty() && !autostartIsValidLauncher(r.referencedBinary);
  if (r.mechanism == kAutostartUnsupported) {
    r.health = "unsupported";
  } else if (!r.enabled) {
    r.health = "disabled";
  } else if (r.drift || !r.running || !r.atLogin) {
    r.health = "degraded";
  } else {
    r.health = "healthy";
  }
  r.platform = std::string(kPlatform);
  return r;
}

// Builds a result for the case where nothing was found registered. enabled stays false, so health
// comes out as "disabled", or "unsupported" for that mechanism.
autostartResult simpleResult(const autostartSystem& sys, std::string_view mechanism,
                             std::string message) {
  autostartResult r;
  r.mechanism = std::string(mechanism);
  r.unitPath = mechanism == kAutostartUnsupported ? "" : pathFor(mechanism);
  r.message = std::move(message);
  return finalize(sys, std::move(r));
}

autostartResult unsupported(const autostartSystem& sys) {
  return simpleResult(sys, kAutostartUnsupported,
                      "Autostart needs the user's home folder, and none is known (set HOME or "
                      "XDG_CONFIG_HOME).");
}

// systemd when `systemctl --user` answers. In dry run nothing is run: a
// systemctl on PATH counts.
std::string_view preferredMechanism(const autostartSystem& sys) {
  // In a dry run nothing is executed, so the choice rests only on whether systemctl is found on
  // PATH.
  if (autostartDryRun()) {
    return base::LookPath("systemctl").empty() ? kAutostartXdg : kAutostartSystemd;
  }
  return systemctlAnswers(sys) ? kAutostartSystemd : kAutostartXdg;
}

// The systemd properties of the unit, from `systemctl --user show`.
std::map<std::string, std::string> unitProperties(const autostartSystem& sys) {
  std::map<std::string, std::string> props;
  // Only three properties are asked for. A failed or non-zero run returns an empty map, which
  // leaves loaded, running and atLogin all false.
  const autostartToolRun r =
      sys.run(systemctl({"show", kAutostartUnitName, "--property=LoadState",
                         "--property=ActiveState", "--property=UnitFileState"}),
              kAutostartQueryLimit);
  if (!r.started || r.exitCode != 0) return props;
  for (const std::string& line : base::Split(r.output, "\n")) {
    const size_t eq = line.find('=');
    // Lines without '=' are skipped, and both key and value are trimmed, so "ActiveState = active"
    // still matches.
    if (eq == std::string::npos) continue;
    props[std::string(base::TrimSpace(line.substr(0, eq)))] =
        std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return props;
}

std::optional<autostartResult> unitStatus(const autostartSystem& sys, bool answers) {
  const std::string path = autostartUnitPath();
  // nullopt when the unit file is missing, is not a regular file, or cannot be read within the
  // cap; the caller then tries the other mechanism.
  auto text = base::ReadRegularFileCapped(path, kMaxRegistrationBytes);
  if (!text) return std::nullopt;
  autostartResult r;
  r.enabled = true;
  r.unitPath = path;
  r.mechanism = std::string(kAutostartSystemd);
  r.referencedBinary = autostartParseUnitBinary(*text, kAutostartSystemd);
  if (answers) {
    const auto props = unitProperties(sys);
    auto prop = [&](const char* k) {
      auto it = props.find(k);
      return it == props.end() ? std::string() : it->second;
    };
    // Each flag needs an exact value: an UnitFileState such as "static" or "disabled" leaves
    // atLogin false, which makes health degraded.
    r.loaded = prop("LoadState") == "loaded";
    r.running = prop("ActiveState") == "active";
    r.atLogin = prop("UnitFileState") == "enabled";
  } else {
    // Without a systemctl that answers, loaded and running keep their false defaults and atLogin
    // is set false, so a unit found this way is degraded at best.
    r.atLogin = false;
  }
  // The message follows a precedence: a bad launcher comes first, then the missing systemctl, then
  // the loaded and running report.
  if (!r.referencedBinary.empty() && !autostartIsValidLauncher(r.referencedBinary)) {
    r.message = fmt::format(
        "Unit {} present but points at a missing or non-executable file ({}); it will not start "
        "at login. Run: orv autostart repair",
        kAutostartUnitName, r.referencedBinary);
  } else if (!answers) {
    r.message = fmt::format(
        "Unit {} present, but systemctl --user does not answer here, so it is neither loaded "
        "nor started.",
        kAutostartUnitName);
  } else {
    r.message = fmt::format("Unit {} present. Loaded={} Running={}.", kAutostartUnitName,
                            tf(r.loaded), tf(r.running));
    if (!r.atLogin) r.message += " It is not enabled at login. Run: orv autostart repair";
  }
  return finalize(sys, std::move(r));
}

std::optional<autostartResult> entryStatus(const autostartSystem& sys) {
  const std::string path = autostartEntryPath();
  auto text = base::ReadRegularFileCapped(path, kMaxRegistrationBytes);
  if (!text) return std::nullopt;
  autostartResult r;
  // Only a desktop session that reads autostart entries launches it at
  // login; nothing loads it before then, and on a machine without such a
  // session (a server, a bare window manager) nothing ever will. That
  // cannot be seen from here, so the entry is never reported healthy:
  // running tells only whether the daemon answers now.
  r.enabled = true;
  r.loaded = false;
  // A system without a daemonRunning function reports the daemon as not running.
  r.running = sys.daemonRunning && sys.daemonRunning();
  r.atLogin = false;
  r.unitPath = path;
  r.mechanism = std::string(kAutostartXdg);
  r.referencedBinary = autostartParseUnitBinary(*text, kAutostartXdg);
  if (!r.referencedBinary.empty() && !autostartIsValidLauncher(r.referencedBinary)) {
    r.message = fmt::format(
        "Autostart entry {} points at a missing or non-executable file ({}); it will not launch "
        "at login. Run: orv autostart repair",
        path, r.referencedBinary);
  } else {
    r.message = fmt::format(
        "Registered via the XDG autostart entry {}, which only a desktop session launches at "
        "login; that it runs is not verified. Running={}.",
        path, tf(r.running));
  }
  return finalize(sys, std::move(r));
}

[[nodiscard]] base::Status writeRegistration(const std::string& dir, const std::string& path,
                                             const std::string& text) {
  // The folder is created first because atomicWriteMode does not create it; the folder gets 0755
  // and the file 0644.
  ORV_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return atomicWriteMode(path, text, 0644);
}

// Flags bytes below 0x20 and DEL (0x7f); bytes of 0x80 and up, as in UTF-8 paths, pass.
bool hasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// On a write failure it returns an XDG result whose message comes from onFailure. On success it
// re-reads the status, so the result shows what is now on disk and running.
autostartResult writeEntryThenStatus(const autostartSystem& sys, const std::string& launcher,
                                     const std::function<std::string(std::string)>& onFailure) {
  if (auto st = writeRegistration(entryDir(), autostartEntryPath(), autostartEntryText(launcher));
      !st) {
    return simpleResult(sys, kAutostartXdg, onFailure(st.error().message()));
  }
  return autostartStatus(sys);
}

// What the self-heal does with one registration.
void healOne(const autostartSystem& sys, std::ostream& log, std::string_view mechanism,
             const std::string& launcher) {
  const std::string path = pathFor(mechanism);
  auto text = base::ReadRegularFileCapped(path, kMaxRegistrationBytes);
  if (!text) return;  // nothing registered this way
  const std::string referenced = autostartParseUnitBinary(*text, mechanism);
  // A registration whose launcher is still valid is left alone, even when it differs from the
  // current launcher.
  if (autostartIsValidLauncher(referenced)) return;
  // An empty reference means no launcher could be parsed; such a registration is still treated as
  // stale and rewritten.
  const std::string shown = referenced.empty() ? "(unparseable value)" : referenced;
  if (!autostartIsValidLauncher(launcher) || hasControlChar(launcher)) {
    log << fmt::format("daemon: autostart: stale launcher left in place — {} (was: {})\n",
                       kHealLeaveReason, shown)
        << std::flush;
    return;
  }
  // The registration is rewritten where it is; nothing is started, as the
  // daemon this runs beside is the one it would start.
  base::Status st;
  if (mechanism == kAutostartSystemd) {
    st = writeRegistration(unitDir(), path, autostartUnitText(launcher));
    // The reload runs only after a successful write and only when systemctl answers, so systemd
    // takes the new unit text at its next start.
    if (st && systemctlAnswers(sys)) runQuiet(sys, {"daemon-reload"});
  } else {
    st = writeRegistration(entryDir(), path, autostartEntryText(launcher));
  }
  // A failed rewrite returns silently, with no log line, and the stale registration stays.
  if (!st) return;
  log << fmt::format("daemon: autostart: repaired stale launcher {} -> {}\n", shown, launcher)
      << std::flush;
}

}  // namespace

autostartSystem autostartDefaultSystem() {
  autostartSystem sys;
  sys.executable = [] { return base::SelfExecutable(); };
  sys.daemonRunning = [] { return probeDaemon(/*dashboardRunning=*/false).first; };
  // The default runner merges stderr into the output, caps the output at 64 KiB and applies the
  // given time limit. When RunProcess returns an error, started stays false and only error is set.
  sys.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    autostartToolRun r;
    base::RunOptions opts;
    opts.argv = argv;
    opts.timeout = limit;
    opts.merge_stderr = true;
    opts.max_output = 64 * 1024;
    auto run = base::RunProcess(opts);
    if (!run) {
      r.error = run.error().message();
      return r;
    }
    r.started = run->started;
    r.exitCode = run->exit_code;
    r.output = std::move(run->out);
    return r;
  };
  return sys;
}

bool autostartDryRun() {
  // Only the exact value "1" in either place turns dry run on; a value such as "true" does not.
  return base::Getenv("ORV_AUTOSTART_DRY_RUN") == "1" ||
         std::string_view(build::kDryRunRegistrations) == "1";
}

std::string autostartConfigHome(const std::string& home) {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as every reader of
  // it (systemd, the desktop session) ignores it.
  const std::string xdg = base::Getenv("XDG_CONFIG_HOME");
  // An absolute value is cleaned, so "/x//y/" gives "/x/y". A relative value such as "cfg" falls
  // through to HOME/.config, and with both empty the result is "".
  if (!xdg.empty() && xdg.front() == '/') return base::CleanPath(xdg);
  return home.empty() ? "" : base::JoinPath(home, ".config");
}

std::string autostartUnitPath() {
  const std::string dir = unitDir();
  return dir.empty() ? "" : base::JoinPath(dir, kAutostartUnitName);
}

std::string autostartEntryPath() {
  const std::string dir = entryDir();
  return dir.empty() ? "" : base::JoinPath(dir, kAutostartEntryName);
}

bool autostartIsValidLauncher(const std::string& path) {
  // Only absolute paths count. The path must also be a regular file that this process may execute
  // (access with X_OK).
  if (path.empty() || path.front() != '/') return false;
  return base::StatPath(path).is_regular && ::access(path.c_str(), X_OK) == 0;
}

std::string autostartORVBinary(const autostartSystem& sys) {
  const std::string self = sys.executable ? sys.executable() : "";
  // An executable path ending in "/orv" is returned without the launcher check; the check comes
  // later, in enable and in the self-heal.
  if (!self.empty() && self.ends_with("/orv")) return self;
  // What `where orv` gives on Windows: every orv on PATH, in order.
  std::vector<std::string> candidates = {self, base::Getenv("ORV_BIN")};
  // Candidates are tried in order: the running executable, ORV_BIN, then "orv" in each PATH
  // folder; empty PATH entries are skipped. Each candidate is trimmed, so an ORV_BIN of " /opt/orv
  // " gives "/opt/orv"; the first valid one wins, else "".
  for (const std::string& dir : base::Split(base::Getenv("PATH"), ":")) {
    if (!dir.empty()) candidates.push_back(base::JoinPath(dir, "orv"));
  }
  for (const std::string& c : candidates) {
    const std::string path(base::TrimSpace(c));
    if (autostartIsValidLauncher(path)) return path;
  }
  return "";
}

std::string autostartResolvedLauncher(const autostartSystem& sys, std::string_view mechanism) {
  // Unsupported gives no launcher, so resolvedBinary stays empty in that result.
  if (mechanism == kAutostartUnsupported) return "";
  return autostartORVBinary(sys);
}

autostartResult autostartStatus(const autostartSystem& sys) {
  if (noConfigHome()) return unsupported(sys);
  const std::string_view preferred = preferredMechanism(sys);
  if (!autostartDryRun()) {
    // answers is true only when systemd is preferred; in that case unitStatus reads the live unit
    // properties.
    const bool answers = preferred == kAutostartSystemd;
    // The preferred registration is looked up first. A dry run skips both lookups and always
    // reports "Not enabled".
    if (preferred == kAutostartSystemd) {
      if (auto r = unitStatus(sys, answers)) return *r;
      if (auto r = entryStatus(sys)) return *r;
    } else {
      if (auto r = entryStatus(sys)) return *r;
      if (auto r = unitStatus(sys, answers)) return *r;
    }
  }
  return simpleResult(sys, preferred, std::string(kNotEnabled));
}

autostartResult autostartEnable(const autostartSystem& sys) {
  if (noConfigHome()) return unsupported(sys);
  const std::string_view preferred = preferredMechanism(sys);
  const std::string launcher = autostartResolvedLauncher(sys, preferred);
  // An unresolvable launcher returns a result that is not enabled; runAction turns that into exit
  // status 1 for enable and repair.
  if (!autostartIsValidLauncher(launcher)) {
    return simpleResult(sys, preferred, std::string(kNoLauncher));
  }
  if (hasControlChar(launcher)) {
    return simpleResult(sys, preferred,
                        fmt::format("Refusing to register {} for autostart: its path holds a control "
                                    "character. Set ORV_BIN to a plain path and retry: orv autostart "
                                    "enable",
                                    base::Quote(launcher)));
  }
  // A dry run writes nothing and reports the status, which a dry run always gives as not enabled.
  if (autostartDryRun()) return autostartStatus(sys);

  if (preferred == kAutostartXdg) {
    return writeEntryThenStatus(sys, launcher, [](std::string detail) {
      return "XDG autostart registration failed: " + detail;
    });
  }
  std::string refused;
  if (auto st = writeRegistration(unitDir(), autostartUnitPath(), autostartUnitText(launcher)); !st) {
    refused = st.error().message();
  } else {
    // The reload makes systemd read the unit file just written before it is enabled and started.
    runQuiet(sys, {"daemon-reload"});
    const autostartToolRun en = sys.run(systemctl({"enable", "--now", kAutostartUnitName}),
                                        kAutostartChangeLimit);
    if (en.started && en.exitCode == 0) {
      // One registration only: an entry from a session without systemd goes.
      (void)base::RemoveFile(autostartEntryPath());
      return autostartStatus(sys);
    }
    // On a refused enable, the unit file is removed and systemd reloaded, so no unit is left half
    // registered before the XDG fallback is written.
    refused = failureDetail(en);
    (void)base::RemoveFile(autostartUnitPath());
    runQuiet(sys, {"daemon-reload"});
  }
  // systemd would not take it: the XDG entry starts the daemon at the next
  // desktop login instead.
  return writeEntryThenStatus(sys, launcher, [&](std::string detail) {
    return "systemd refused (" + refused + ") and the XDG autostart fallback failed: " + detail;
  });
}

autostartResult autostartDisable(const autostartSystem& sys) {
  if (noConfigHome()) return unsupported(sys);
  const std::string_view preferred = preferredMechanism(sys);
  if (!autostartDryRun()) {
    const bool answers = preferred == kAutostartSystemd;
    // Stops and disables the unit only when systemctl answers. Both files are removed whatever the
    // preferred mechanism is.
    if (answers) runQuiet(sys, {"disable", "--now", kAutostartUnitName});
    const base::Status unitGone = base::RemoveFile(autostartUnitPath());
    if (answers) runQuiet(sys, {"daemon-reload"});
    const base::Status entryGone = base::RemoveFile(autostartEntryPath());
    // A registration that stays (a read-only config folder) still starts
    // the daemon at the next login: that is no "Disabled".
    if (!unitGone || !entryGone) {
      autostartResult r = autostartStatus(sys);
      // Reports the unit's removal error when both failed. The message goes before the fresh
      // status message, for example "Disable failed: <error>. Unit ... present...".
      r.message = "Disable failed: " + (!unitGone ? unitGone : entryGone).error().message() +
                  ". " + r.message;
      return r;
    }
  }
  return simpleResult(sys, preferred,
                      "Disabled. Removed the systemd user unit and the XDG autostart entry.");
}

autostartResult autostartRepair(const autostartSystem& sys) {
  const autostartResult s = autostartStatus(sys);
  // Repair does nothing when autostart is unsupported or when the registration is fully healthy.
  // Otherwise it runs enable, which registers again through the preferred mechanism.
  if (s.mechanism == kAutostartUnsupported || (s.enabled && !s.drift && s.running && s.atLogin)) {
    return s;
  }
  autostartResult e = autostartEnable(sys);
  std::string prefix;
  // The prefix comes from the status before repair. Drift gives "rewrote unit" even when the
  // registration was an XDG entry.
  if (!s.enabled) {
    prefix = "Repair: installed (was not enabled). ";
  } else if (s.drift) {
    prefix = "Repair: rewrote unit (referenced binary " + s.referencedBinary + " was missing). ";
  } else {
    prefix = "Repair: re-kicked stopped service. ";
  }
  e.message = prefix + e.message;
  return e;
}

// Any other action falls back to status; newActionCmd has already rejected unknown names.
autostartResult autostartDispatch(const autostartSystem& sys, std::string_view action) {
  if (action == "enable") return autostartEnable(sys);
  if (action == "repair") return autostartRepair(sys);
  if (action == "disable") return autostartDisable(sys);
  return autostartStatus(sys);
}

std::string autostartResultJSON(const autostartResult& r) {
  // OrderedJson keeps the keys in this fixed order in the output.
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["enabled"] = r.enabled;
  j["loaded"] = r.loaded;
  j["running"] = r.running;
  j["unitPath"] = r.unitPath;
  j["message"] = r.message;
  j["platform"] = r.platform;
  j["mechanism"] = r.mechanism;
  j["referencedBinary"] = r.referencedBinary;
  j["resolvedBinary"] = r.resolvedBinary;
  j["drift"] = r.drift;
  j["health"] = r.health;
  return base::json::WriteIndent(j);
}

void autostartDaemonSelfHealWith(const autostartSystem& sys, std::ostream& log) {
  // Skipped when ORV_MAS is "1", in a dry run, or without a config home. The launcher is resolved
  // once and used for both registrations.
  if (base::Getenv("ORV_MAS") == "1" || autostartDryRun() || noConfigHome()) return;
  const std::string launcher = autostartResolvedLauncher(sys, kAutostartSystemd);
  // The systemd unit is checked first and then the XDG entry; each is touched only when its file
  // exists.
  healOne(sys, log, kAutostartSystemd, launcher);
  healOne(sys, log, kAutostartXdg, launcher);
}

void autostartDaemonSelfHeal() {
  autostartDaemonSelfHealWith(autostartDefaultSystem(), base::Stderr());
}

namespace {

base::Status runAction(cmdline::Command& cmd, const autostartSystem& sys, const std::string& action,
                       bool json) {
  const autostartResult r = autostartDispatch(sys, action);
  if (json) {
    cmd.Out(autostartResultJSON(r) + "\n");
  } else {
    // Human output goes to stderr with the mark from actionMark, while the JSON form goes to
    // stdout.
    cmd.Errf("[orv] {} autostart {}: {}\n", actionMark(r.running, r.enabled), action, r.message);
  }
  // A registration that is not running fails every action except disable, so status also exits 1
  // for an XDG entry while the daemon is down.
  if (r.enabled && !r.running && action != "disable") return base::Fail(newReportedError(1));
  // Only a disable that could not remove a registration leaves one.
  if (r.enabled && action == "disable") return base::Fail(newReportedError(1));
  // An enable or repair that registered nothing failed, whatever its
  // message says; a script that checks the status must see that. A dry run
  // and a home-less machine change nothing by design.
  if (!r.enabled && (action == "enable" || action == "repair") && !autostartDryRun() &&
      r.mechanism != kAutostartUnsupported) {
    return base::Fail(newReportedError(1));
  }
  return base::Ok();
}

std::string usageText() {
  const std::string_view help = kLongHelp;
  // The usage is a fixed header followed by the long help from "  enable" onward.
  return "Usage: orv autostart <enable|disable|repair|status>\n\n" +
         std::string(help.substr(help.find("  enable"))) + "\n";
}

}  // namespace

std::unique_ptr<cmdline::Command> newAutostartCmd() { return newAutostartCmd(autostartDefaultSystem()); }

std::unique_ptr<cmdline::Command> newAutostartCmd(autostartSystem sys) {
  // Held in a shared pointer so the run closure keeps the system alive after this function
  // returns.
  auto shared = std::make_shared<autostartSystem>(std::move(sys));
  return newActionCmd(
      {
          .use = "autostart [enable|disable|repair|status]",
          .short_help = "Install/remove the orv daemon as an OS-level auto-start service",
          .long_help = kLongHelp,
      },
      {
          {"enable", "Install + start the daemon as an OS-level auto-start service (idempotent)"},
          {"disable", "Stop + remove the auto-start service (idempotent)"},
          {"repair", "Re-install when the unit drifted (stale binary path) or stopped"},
          {"status", "Report installed/loaded/running + health"},
      },
      usageText(),
      [shared](cmdline::Command& c, const std::string& action, bool json) {
        return runAction(c, *shared, action, json);
      });
}

}  // namespace orv::cli
