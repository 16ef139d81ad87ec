// `orv autostart`: makes the workspace's evaluation daemon (`orv daemon`)
// start when the user logs in, and reports, repairs and removes that
// registration. On Linux the registration is a systemd user unit where
// `systemctl --user` answers, else an XDG autostart entry; the daemon's own
// start runs the self-heal that points a registration at a moved program.
// Nothing is kept in the data home: the two files and the service manager
// are the state. Every operation reads the environment and the files at
// the call; the running executable and the tool runs come from an
// autostartSystem, so tests replace them. Not thread-safe within one call,
// but calls share nothing.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.h"

namespace orv::cli {

inline constexpr std::string_view kAutostartUnitName = "brindlecot-daemon.service";
inline constexpr std::string_view kAutostartEntryName = "brindlecot-daemon.desktop";

// The mechanisms a result names.
inline constexpr std::string_view kAutostartSystemd = "systemd";
inline constexpr std::string_view kAutostartXdg = "xdg-autostart";
inline constexpr std::string_view kAutostartUnsupported = "unsupported";

// How long a query of the service manager may take, and a change.
inline constexpr std::chrono::seconds kAutostartQueryLimit{5};
inline constexpr std::chrono::seconds kAutostartChangeLimit{30};

// The result of every operation; printed as JSON with the keys in the
// order of the fields (atLogin is not printed).
struct autostartResult {
  bool enabled = false;  // a registration exists
  bool loaded = false;   // the service manager has loaded it
  bool running = false;  // the service is active (for an XDG entry: the daemon answers)
  std::string unitPath;
  std::string message;
  std::string platform;
  std::string mechanism;
  std::string referencedBinary;  // the executable the registration names
  std::string resolvedBinary;    // what enable would register now
  bool drift = false;            // that executable is missing or not executable
  std::string health;            // healthy, degraded, disabled, unsupported
  // Known to start at login: a systemd unit enabled for it. Never for an
  // XDG entry, whose launch nothing here can confirm. False makes the
  // health degraded and sends repair in.
  bool atLogin = true;
};

// What one tool run gave.
struct autostartToolRun {
  bool started = false;
  int exitCode = -1;
  std::string output;  // standard output and error together
  std::string error;   // why it did not start
};

// The operating system as autostart sees it.
struct autostartSystem {
  // The running executable's path; empty when unknown.
  std::function<std::string()> executable;
  // Whether the workspace's daemon answers now.
  std::function<bool()> daemonRunning;
  // Runs argv (argv[0] looked up on PATH) within limit, no input.
  std::function<autostartToolRun(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit)>
      run;
};
autostartSystem autostartDefaultSystem();

// ORV_AUTOSTART_DRY_RUN "1" or the build-time dry-run switch "1": nothing
// is changed and status reports "Not enabled" without looking.
bool autostartDryRun();

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute
// path, else <home>/.config; empty when neither is known.
std::string autostartConfigHome(const std::string& home);
// <config>/systemd/user/brindlecot-daemon.service and
// <config>/autostart/brindlecot-daemon.desktop, in the folder above; empty
// without one.
std::string autostartUnitPath();
std::string autostartEntryPath();

// The program's own executable for registrations: the running executable
// when its name is orv; else the first of the running executable, ORV_BIN
// and each orv on PATH that is a valid launcher; empty when none is.
std::string autostartORVBinary(const autostartSystem& sys);
// What enable registers for mechanism: autostartORVBinary, or empty for
// "unsupported".
std::string autostartResolvedLauncher(const autostartSystem& sys, std::string_view mechanism);
// An absolute path naming an executable regular file.
bool autostartIsValidLauncher(const std::string& path);

// Cuts a trailing " daemon" argument (any case) and one pair of enclosing
// quotes: "\"/x y/orv\" daemon" gives "/x y/orv".
std::string autostartStripDaemonArg(std::string_view command);
// The executable a registration's text names, for "systemd" (its first
// ExecStart=) and "xdg-autostart" (its first Exec=), escapes undone; empty
// for no match or another mechanism.
std::string autostartParseUnitBinary(std::string_view text, std::string_view mechanism);
// The unit and the entry that launch `<launcher> daemon`, the path quoted
// and escaped for each format.
std::string autostartUnitText(const std::string& launcher);
std::string autostartEntryText(const std::string& launcher);

autostartResult autostartStatus(const autostartSystem& sys);
autostartResult autostartEnable(const autostartSystem& sys);
// A registration it cannot remove is reported with the status that is left
// (still enabled), the message prefixed "Disable failed: ".
autostartResult autostartDisable(const autostartSystem& sys);
// Leaves a healthy registration alone; otherwise enables, the message
// prefixed with why.
autostartResult autostartRepair(const autostartSystem& sys);
// "enable", "disable", "repair"; anything else is status.
autostartResult autostartDispatch(const autostartSystem& sys, std::string_view action);
// The result as JSON indented by two spaces, no final line feed.
std::string autostartResultJSON(const autostartResult& r);

// Run beside every daemon start: a registration whose executable is gone
// is pointed at the current program, with one line on log. Never fails and
// never starts or stops a daemon.
void autostartDaemonSelfHeal();
void autostartDaemonSelfHealWith(const autostartSystem& sys, std::ostream& log);

std::unique_ptr<cmdline::Command> newAutostartCmd();
std::unique_ptr<cmdline::Command> newAutostartCmd(autostartSystem sys);

}  // namespace orv::cli
