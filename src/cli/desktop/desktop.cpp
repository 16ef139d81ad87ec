// The launch sequence of `orv desktop` and the real operations behind
// desktopOps: the daemon swap, the detached starts, the stamp, the port
// probe and the browser.
#include "cli/desktop/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/http_peer.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/socket.h"
#include "base/stdstreams.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/daemon/daemon.h"
#include "cli/dashboard/dashtoken.h"
#include "cli/probes.h"
#include "cli/serve/assure.h"
#include "cli/serve/serve.h"
#include "config/paths.h"
#include "lifecycle/lifecycle.h"

namespace orv::cli {

namespace {

using std::chrono::milliseconds;

// The archive location given when no installation is found; desktopInstallHint returns it
// unchanged, and runDesktop prints it and also puts it in the returned error.
constexpr std::string_view kLinuxArchiveHint =
    "https://downloads.brindlecot.com/desktop/wails/stable-linux-x64-BrindlecotDesktop.tar.gz";

// Timeout of the single socket probe in readDaemonReal; a non-empty answer marks the daemon
// running and is taken as its version.
constexpr milliseconds kDaemonReadProbe{800};
// Per-probe timeout in both daemon waits; with kPollPause, a probe that times out makes one round
// take about 300 ms.
constexpr milliseconds kDaemonReadyProbe{200};
// Upper bound for the spawned daemon to answer; the "8s" in startDaemonReal's failure text repeats
// this value, so the two change together.
constexpr std::chrono::seconds kDaemonReadyLimit{8};
// How long a stopped daemon may take to withdraw its endpoint before the
// replacement is started anyway.
constexpr std::chrono::seconds kOldDaemonGoneLimit{3};
// Sleep between rounds in both daemon waits and in waitDashboard.
constexpr milliseconds kPollPause{100};
// Connect timeout per port; across the twelve ports 5599 to 5610, a scan in which every dial times
// out takes about 2.4 s.
constexpr milliseconds kPortDialLimit{200};
// The whole wait for a dashboard; waitDashboard probes before checking its deadline, so one full
// scan always runs and the last may end past the deadline.
constexpr milliseconds kDashboardWait{2500};

constexpr char kLongHelp[] =
    "Launch the installed native Desktop application.\n"
    "\n"
    "Prefers a shipped stamped orv binary over monorepo / 0.0.0-dev builds. If a\n"
    "shipped binary exists and the live daemon is unstamped (or was started from a\n"
    "monorepo path), stops that daemon and starts it with the shipped binary.\n"
    "\n"
    "By default opens the governed terminal at /terminal once the dashboard is\n"
    "reachable. Pass --no-terminal to skip.";

// Merges two sources. The socket answer gives running and version. The PID record gives the pid on
// line one, the version on line two and the executable on line three. When the main record is
// unreadable, the namespaced evald.pid is read instead.
desktopDaemonInfo readDaemonReal() {
  desktopDaemonInfo d;
  if (std::string v = serveProbeDaemonSocket(kDaemonReadProbe); !v.empty()) {
    d.running = true;
    d.version = std::move(v);
  }
  auto text = base::ReadFile(config::DaemonPIDPath());
  if (!text) text = base::ReadFile(config::Path("run", probeDesktopHomeNamespace(), "evald.pid"));
  if (!text) return d;
  const std::vector<std::string> lines = base::Split(base::TrimSpace(*text), "\n");
  int64_t pid = 0;
  // Only a positive, parseable pid is kept; a bad first line leaves pid 0 but still lets lines two
  // and three be read.
  if (!lines.empty() && base::ParseInt(base::TrimSpace(lines[0]), &pid) && pid > 0) {
    d.pid = pid;
    // A live recorded pid marks the daemon running even when the socket did not answer.
    if (lifecycle::OwnerStillAlive(pid, "", "")) d.running = true;
  }
  // The record's version is used only when the socket supplied none, so the live answer wins.
  if (lines.size() > 1 && d.version.empty()) d.version = std::string(base::TrimSpace(lines[1]));
  if (lines.size() > 2) d.executable = std::string(base::TrimSpace(lines[2]));
  return d;
}

base::Status startDaemonReal(const std::string& executable) {
  // The stopped daemon withdraws its endpoint first; a replacement started
  // while it still answers would leave at once, and the old answer would
  // pass for the new daemon's.
  const auto goneBy = std::chrono::steady_clock::now() + kOldDaemonGoneLimit;
  // The loop ends when the socket goes quiet or after 3 s, whichever comes first; in both cases
  // the spawn goes ahead.
  while (std::chrono::steady_clock::now() < goneBy && !serveProbeDaemonSocket(kDaemonReadyProbe).empty()) {
    std::this_thread::sleep_for(kPollPause);
  }
  base::DetachedSpawn spawn;
  // The new daemon gets the current workspace hash as its namespace, and ORV_BIN names the
  // executable it was started from.
  spawn.argv = {executable, "daemon", "--ns=" + config::WorkspaceHash()};
  spawn.extra_env = {"ORV_BIN=" + executable};
  if (auto pid = base::SpawnDetached(spawn); !pid) {
    return base::FailWrap(pid.error(), fmt::format("spawn {} daemon", executable));
  }
  const auto deadline = std::chrono::steady_clock::now() + kDaemonReadyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any non-empty answer counts as ready; the reported version is not compared with the shipped
    // one.
    if (!serveProbeDaemonSocket(kDaemonReadyProbe).empty()) return base::Ok();
    std::this_thread::sleep_for(kPollPause);
  }
  return base::Failf("shipped daemon did not become ready within 8s (bin={}); check {}", executable,
                     config::DaemonLogPath());
}

// The program and arguments that start an installation.
base::Result<std::vector<std::string>> launchNameArgs(
    const std::function<std::string(const std::string&)>& lookPath, const desktopInstall& in) {
  // An install with no kind is refused before any lookup. The three named kinds are handled below;
  // any other kind runs its ExecPath as is.
  if (in.Kind.empty()) return base::Failf("no desktop install");
  if (in.Kind == "app") {
    const std::string open = lookPath("open");
    if (open.empty()) return base::Failf("open not found: \"open\": not found in PATH");
    return std::vector<std::string>{open, in.Path};
  }
  if (in.Kind == "binary" || in.Kind == "desktop-file") {
    if (in.ExecPath.empty()) return base::Failf("desktop file has no executable");
    // A bare name from a desktop entry was found in the working folder;
    // it must not be looked up on PATH instead.
    const std::string program =
        in.ExecPath.find('/') == std::string::npos ? base::AbsPath(in.ExecPath) : in.ExecPath;
    return std::vector<std::string>{program};
  }
  if (in.Kind == "flatpak") {
    const std::string flatpak = lookPath("flatpak");
    if (flatpak.empty()) return base::Failf("flatpak not found");
    return std::vector<std::string>{flatpak, "run", in.Path};
  }
  if (in.ExecPath.empty()) return base::Failf("no executable for kind {}", in.Kind);
  return std::vector<std::string>{in.ExecPath};
}

// argv must not be empty, since the error text uses argv.front(); launchNameArgs always returns at
// least one word.
base::Status startDetached(const std::vector<std::string>& argv, std::vector<std::string> env) {
  base::DetachedSpawn spawn;
  spawn.argv = argv;
  spawn.extra_env = std::move(env);
  if (auto pid = base::SpawnDetached(spawn); !pid) {
    return base::FailWrap(pid.error(), "launch " + argv.front());
  }
  return base::Ok();
}

// Scans the ports in ascending order and returns the lowest one that accepts a connection and
// belongs to this user. A port held by another user is skipped, and the scan goes on.
std::optional<int> probeDashboardPort() {
  for (int port = kDesktopFirstPort; port <= kDesktopLastPort; ++port) {
    if (auto fd = base::DialTCP("127.0.0.1", port, kPortDialLimit); fd) {
      ::close(*fd);
      // The page opens with the token in its URL: another user's listener
      // on a port is not our dashboard.
      if (base::http::LocalListenerOwner(port) == base::http::ListenerOwner::kOwn) return port;
    }
  }
  return std::nullopt;
}

// Repeats whole scans with kPollPause between them until a port is found or the deadline has
// passed.
std::optional<int> waitDashboard(const desktopOps& ops, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto port = ops.probePort()) return port;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace

// Each field wraps one real call; tests replace single fields on the returned struct.
desktopOps desktopDefaultOps() {
  desktopOps ops;
  ops.home = [] { return config::Home(); };
  ops.probeVersion = [](const std::string& exe) { return probeOrvVersion(exe); };
  ops.stopDaemon = [](std::ostream& out) { return daemonStop(out); };
  ops.startDaemon = startDaemonReal;
  ops.openURL = serveOpenBrowser;
  ops.probePort = probeDashboardPort;
  ops.readDaemon = readDaemonReal;
  ops.flatpakAvailable = [] { return !base::LookPath("flatpak").empty(); };
  ops.stat = [](const std::string& p) { return base::StatPath(p); };
  ops.readFile = [](const std::string& p) { return base::ReadFile(p); };
  ops.cmdOutput = [](const std::string& program, const std::vector<std::string>& args) {
    return probeCmdOutput(program, args);
  };
  ops.lookPath = [](const std::string& name) { return base::LookPath(name); };
  // launch captures lookPath by value here, so replacing ops.lookPath on the returned struct later
  // does not change what launch uses.
  ops.launch = [lookPath = ops.lookPath](const desktopInstall& in,
                                         const std::string& shipped) -> base::Status {
    ORV_ASSIGN_OR_RETURN(std::vector<std::string> argv, launchNameArgs(lookPath, in));
    std::vector<std::string> env;
    // ORV_BIN is added only when a shipped copy was found; otherwise the app inherits the caller's
    // environment alone.
    if (!shipped.empty()) env.push_back("ORV_BIN=" + shipped);
    return startDetached(argv, std::move(env));
  };
  return ops;
}

std::string desktopInstallHint() { return std::string(kLinuxArchiveHint); }

std::string desktopTerminalOpenURL(int port) {
  std::string url = fmt::format("http://127.0.0.1:{}/terminal", port);
  // The token is appended only when the dashboard's auth preference is on; runDesktop prints a
  // plain URL, so the token never reaches the command output.
  if (serveDashboardReadAuthPref().first) {
    if (auto tok = dashReadTokenFile(); tok && !tok->token.empty()) url += "?token=" + tok->token;
  }
  return url;
}

void desktopWriteOpenStamp() {
  // Every failure is silent: a missing stamp only withholds the tokenless first page loads and
  // does not stop the launch.
  if (!base::MkdirAll(config::Dir(), 0700)) return;
  const std::string path = config::Path("desktop-open.stamp");
  // Whole seconds since the Unix epoch by base::SystemClock, e.g. "1700000000\n".
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          base::SystemClock().Now().time_since_epoch())
                          .count();
  if (!base::WriteFile(path, fmt::format("{}\n", now), 0600)) return;
  // An older stamp keeps its mode through the rewrite in place.
  (void)::chmod(path.c_str(), 0600);
}

base::Status runDesktop(bool noTerminal, const desktopOps& ops, std::ostream& out, std::ostream& err) {
  auto install = desktopDiscoverInstall(ops);
  if (!install) {
    const std::string hint = desktopInstallHint();
    err << fmt::format("Desktop is not installed.\nInstall: {}\n", hint) << std::flush;
    return base::Failf("desktop not installed — {}", hint);
  }
  // The shipped copy and the daemon state are both read before anything is stopped, so the
  // branches below act on one snapshot.
  const std::optional<desktopOrvBin> shipped = desktopFindShippedOrv(ops);
  const desktopDaemonInfo d = ops.readDaemon();
  const bool needsRestart = desktopNeedsDaemonRestart(d);
  if (shipped && needsRestart) {
    // The old daemon's label is built from the snapshot before it is stopped, e.g. "0.0.0-dev
    // (unknown-path)" when the record gave neither a version nor a path.
    const std::string old = fmt::format("{} ({})", d.version.empty() ? "unknown" : d.version,
                                        d.executable.empty() ? "unknown-path" : d.executable);
    // A failed stop returns before any start, leaving the old daemon as it was; both error texts
    // give the shipped path as the next command to run.
    if (auto st = ops.stopDaemon(out); !st) {
      return base::Fail(base::WrapText(
          st.error(), fmt::format("failed to stop unstamped/monorepo daemon: {}\nnext: {} daemon "
                                  "--stop && {} daemon",
                                  st.error().message(), shipped->Path, shipped->Path)));
    }
    if (auto st = ops.startDaemon(shipped->Path); !st) {
      return base::Fail(base::WrapText(
          st.error(), fmt::format("stopped old daemon but failed to start shipped daemon: {}\nnext: "
                                  "{} daemon",
                                  st.error().message(), shipped->Path)));
    }
    out << fmt::format("daemon: restarted {} → {} ({})\n", old, shipped->Version, shipped->Path);
  } else if (needsRestart) {
    err << "warning: live daemon is unstamped/monorepo but no shipped orv binary was found; not "
           "restarting\n"
        << std::flush;
  } else if (d.running) {
    out << fmt::format("daemon: already stamped ({})\n", d.version.empty() ? "unknown" : d.version);
  } else {
    out << "daemon: not running\n";
  }

  // The stamp is written in every branch that reaches here, before the app starts, so its first
  // page loads find it.
  desktopWriteOpenStamp();
  ORV_RETURN_IF_ERROR(ops.launch(*install, shipped ? shipped->Path : ""));
  out << fmt::format("launched: {}\n", install->ExecPath.empty() ? install->Path : install->ExecPath);
  if (shipped) {
    out << fmt::format("orv: {} ({})\n", shipped->Path,
                       shipped->Version.empty() ? "unknown" : shipped->Version);
  } else {
    out << "orv: no shipped binary found\n";
  }
  // With --no-terminal the command ends right after the launch report, and no port scan runs.
  if (noTerminal) return base::Ok();

  const std::optional<int> port = waitDashboard(ops, kDashboardWait);
  if (!port) {
    out << "Desktop launched; open /terminal when the dashboard is up\n";
    return base::Ok();
  }
  // The printed URL never carries the token, even when the browser was given the token URL.
  const std::string plain = fmt::format("http://127.0.0.1:{}/terminal", *port);
  auto [opened, reason] = ops.openURL(desktopTerminalOpenURL(*port));
  if (opened) {
    out << fmt::format("terminal: {}\n", plain);
  } else {
    out << fmt::format("terminal: {} (browser not opened: {})\n", plain, reason);
  }
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newDesktopCmd() { return newDesktopCmd(desktopDefaultOps()); }

std::unique_ptr<cmdline::Command> newDesktopCmd(desktopOps ops) {
  // The flag parser writes into this shared bool, and the run lambda reads it later through its
  // own copy of the pointer.
  auto noTerminal = std::make_shared<bool>(false);
  // The ops move into a shared pointer so the run lambda stays copyable and every run uses the
  // same set.
  auto shared = std::make_shared<desktopOps>(std::move(ops));
  auto cmd = cmdline::Command::New({
      .use = "desktop",
      .short_help = "Launch the native Brindlecot Desktop app",
      .long_help = kLongHelp,
      .args = cmdline::NoArgs(),
      .run = [noTerminal, shared](cmdline::Command& c, const cmdline::Args&) {
        return runDesktop(*noTerminal, *shared, c.OutOrStdout(), c.ErrOrStderr());
      },
  });
  cmd->Flags().BoolVar(noTerminal.get(), "no-terminal", false, "skip opening /terminal after launch");
  return cmd;
}

}  // namespace orv::cli
