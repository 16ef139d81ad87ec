/*
 * Probes shared by status-style commands: upward lookup of project files, hook wiring, rule
 * counts, a subprocess runner, and liveness checks of the dashboard and daemon. The file probes
 * and the rule count never create anything. The process and network probes are bounded in time,
 * and every failure becomes a detail string rather than an error. probeDaemon falls back from the
 * socket to the PID record, then to daemonOfflineDetail's reading of the spawn-status record.
 * lookPath is a replaceable function pointer that starts as lookPathImpl.
 */
#include "cli/probes.h"

#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_peer.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/socket.h"
#include "base/text.h"
#include "cli/rule_files.h"
#include "cli/serve/assure.h"
#include "config/hookwiring.h"
#include "config/paths.h"
#include "daemon/client.h"
#include "db/db.h"
#include "lifecycle/lifecycle.h"
#include "mode/state.h"

namespace orv::cli {

namespace {

// A PID record is a handful of short lines.
constexpr size_t kMaxPIDFileBytes = 64 << 10;

// The first <folder or a parent>/.brindlecot/<name> that found accepts.
std::string findUpward(const std::string& folder, std::string_view name,
                       bool (*found)(const std::string&)) {
  // An empty folder returns empty without searching anything.
  if (folder.empty()) return "";
  std::string dir = base::AbsPath(folder);
  // The start folder counts toward the limit: from /a/b it tries /a/b/.brindlecot/<name>, then
  // /a/.brindlecot/<name>, then /.brindlecot/<name>.
  for (int i = 0; i < kMaxProjectSearchDepth; ++i) {
    const std::string candidate = base::JoinPath(dir, ".brindlecot", name);
    if (found(candidate)) return candidate;
    const std::string parent = base::DirName(dir);
    // At the root the parent equals the folder itself, which ends the walk before the depth limit.
    if (parent == dir) break;
    dir = parent;
  }
  return "";
}

// A JSON number truncated to an integer; 0 for anything else.
int64_t numberOrZero(const base::json::OrderedJson& obj, std::string_view key) {
  const auto* v = base::json::Field(obj, key);
  if (v == nullptr) return 0;
  // Missing keys and values that are neither integers nor floats, such as strings, give 0.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Converting a double outside int64's range (about ±9.22e18) is undefined, so NaN, infinities
    // and anything at or above 9.2e18 in magnitude give 0; otherwise 2.9 becomes 2 and -2.9
    // becomes -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Closes the socket on every return after a successful dial.
struct fdCloser {
  int fd;
  ~fdCloser() { ::close(fd); }
};

}  // namespace

LookPathFunc lookPath = lookPathImpl;

std::string findRulesDir(const std::string& folder) {
  return findUpward(folder, "rules", base::IsDir);
}

std::string findConfigFile(const std::string& folder) {
  return findUpward(folder, "config.toml", base::PathExists);
}

// Layers are checked user, then project, then local, and the first one wired wins; when none is
// wired, the advice depends on whether a project settings path was found.
std::pair<bool, std::string> checkHookWiringGo(const std::string& folder) {
  const config::HookWiring w = config::CheckHookWiring(folder);
  if (w.UserWired) return {true, "~/.claude/settings.json — global"};
  if (w.ProjectWired) return {true, w.ProjectSettingsPath};
  if (w.LocalWired) return {true, w.LocalSettingsPath};
  if (!w.ProjectSettingsPath.empty()) {
    return {false, "PreToolUse hook not registered in any settings layer — run: orv init"};
  }
  return {false, "no .claude/settings.json found — run: orv init --client=claude-code"};
}

std::pair<int64_t, std::string> countRules(const std::string& folder) {
  // A probe makes nothing: a missing store is not created by looking.
  if (auto store = base::StatPath(config::DBPath()).exists ? db::Open(config::DBPath())
                                                           : base::Result<std::unique_ptr<db::DB>>(
                                                                 base::Failf("no store"))) {
    // Reached only when the store file exists, so looking never creates one. A list failure or an
    // empty store falls through to counting rule files, and the close result is discarded.
    auto listed = (*store)->ListRules();
    (void)(*store)->Close();
    if (listed && !listed->empty()) return {static_cast<int64_t>(listed->size()), ""};
  }
  const std::string dir = findRulesDir(folder);
  // No rules folder is not a problem: 0 with an empty detail.
  if (dir.empty()) return {0, ""};
  auto rows = rulesFromFiles(dir);
  if (!rows) return {0, "error scanning rules: " + rows.error().message()};
  return {static_cast<int64_t>(rows->size()), ""};
}

std::pair<std::string, int> probeCmdOutput(const std::string& program,
                                           const std::vector<std::string>& args) {
  base::RunOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout = kProbeCmdLimit;
  opts.grace = kProbeCmdGrace;
  auto run = base::RunProcess(opts);
  // A program that never started gives -1 and no output.
  if (!run || !run->started) return {"", -1};
  // A time-out and a signal are reported alike: the output so far and -1.
  if (run->timed_out || run->term_signal != 0) return {std::move(run->out), -1};
  return {std::move(run->out), run->exit_code};
}

std::string probeOrvVersion(const std::string& executable) {
  auto [out, code] = probeCmdOutput(executable, {"--version"});
  if (code != 0) return "";
  std::string_view s = base::TrimSpace(out);
  // For "Orv v3 rc": the prefix goes, leading blanks go, the "v" goes, and the first field "3" is
  // returned.
  if (s.size() >= 3 && base::EqualFold(s.substr(0, 3), "orv")) s.remove_prefix(3);
  s = base::TrimLeft(s, " \t");
  if (s.starts_with('v')) s.remove_prefix(1);
  const std::vector<std::string> words = base::Fields(s);
  return words.empty() ? "" : words.front();
}

std::string probeDesktopHomeNamespace() {
  return base::Sha256Hex(config::Home()).substr(0, 12);
}

std::pair<bool, std::string> probeDashboard() {
  // A successful connect alone shows that something listens, so the socket is closed at once.
  auto fd = base::DialTCP("127.0.0.1", kDashboardPort, kDashboardProbeTimeout);
  if (!fd) return {false, "Not running (start with: orv serve)"};
  ::close(*fd);
  // Any user may listen on the port; only our own user's listener is our
  // dashboard.
  if (base::http::LocalListenerOwner(kDashboardPort) == base::http::ListenerOwner::kForeign) {
    return {false, "Not running (port " + std::to_string(kDashboardPort) +
                       " is held by another user)"};
  }
  return {true, "Running on http://127.0.0.1:" + std::to_string(kDashboardPort)};
}

std::pair<bool, std::string> probeDaemon(bool dashboardRunning) {
  auto fd = base::DialUnix(config::ResolveDaemonSocket(), kDaemonDialTimeout);
  if (!fd) {
    // The socket is gone or refuses, yet the recorded process may still run.
    // Only the very process the record names counts: a PID the system has
    // since handed to another program carries another start token.
    const daemonPIDStamp stamp = readDaemonPIDStampAt(config::DaemonPIDPath());
    // pid > 0 skips missing or unparsable records before the liveness check.
    if (stamp.pid > 0 && lifecycle::OwnerStillAlive(stamp.pid, stamp.birth, "")) {
      return {true, "Running (pid " + std::to_string(stamp.pid) + ", no IPC)"};
    }
    return {false, daemonOfflineDetail(dashboardRunning)};
  }
  const fdCloser closer{*fd};
  // The reply is capped at kDaemonMaxReplyBytes and the exchange at kDaemonExchangeTimeout.
  auto reply = daemon::ExchangeOn(*fd, R"({"__cmd":"metrics"})", kDaemonExchangeTimeout, kDaemonMaxReplyBytes);
  // The socket did connect, so a failed exchange still reports the daemon as running.
  if (!reply) return {true, "Running (no metrics)"};
  auto doc = base::json::Parse(base::TrimRight(reply->line, "\n"));
  if (!doc || !doc->is_object()) return {true, "Running"};
  // Missing or non-numeric fields print as 0, and uptime_ms is formatted by fmtUptime.
  return {true, fmt::format("Running (pid {}, uptime {}, evals {})", numberOrZero(*doc, "pid"),
                            fmtUptime(numberOrZero(*doc, "uptime_ms")),
                            numberOrZero(*doc, "evals_total"))};
}

std::string daemonOfflineDetail(bool dashboardRunning) {
  const std::optional<daemonSpawnStatus> st = readDaemonSpawnStatus();
  // With no spawn record, the advice depends only on whether the dashboard is up.
  if (!st) {
    return dashboardRunning
               ? "Not running — the dashboard (orv serve) is up but did not auto-start it. Run: orv daemon"
               : "Not running (start with: orv serve)";
  }
  // Precedence runs: the watchdog giving up, then a spawn error, then a spawned daemon that never
  // answered.
  if (st->watchdog_gave_up) {
    return fmt::format(
        "Not running — orv serve's watchdog tried {} times to restart it and gave up. Governance is "
        "OFF. Check the log ({}), then run: orv daemon",
        st->watchdog_attempts, st->log_path);
  }
  if (!st->spawn_error.empty()) {
    return fmt::format("Not running — orv serve tried to auto-start it and the spawn failed: {} (log: {})",
                       st->spawn_error, st->log_path);
  }
  return fmt::format(
      "Not running — orv serve started it (pid {}) but it never answered. Check the log ({}), then "
      "run: orv daemon",
      st->pid, st->log_path);
}

std::string readModeState() {
  auto text = mode::ReadStateText();
  if (!text) return "on";
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return "on";
  std::string mode;
  // A missing, non-string or empty mode all read as on.
  if (!base::json::ReadOptionalString(*doc, "mode", &mode) || mode.empty()) return "on";
  return mode;
}

int64_t readDaemonPID() { return readDaemonPIDAt(config::DaemonPIDPath()); }

int64_t readDaemonPIDAt(const std::string& path) { return readDaemonPIDStampAt(path).pid; }

daemonPIDStamp readDaemonPIDStampAt(const std::string& path) {
  daemonPIDStamp stamp;
  // Only a regular file: a FIFO or device in its place would hold status,
  // the posture card and watch in read().
  auto text = base::ReadRegularFileCapped(path, kMaxPIDFileBytes);
  if (!text) return stamp;
  // The whole text is trimmed before splitting, so blank lines at the ends never become the PID
  // line.
  const std::vector<std::string> lines = base::Split(base::TrimSpace(*text), "\n");
  if (lines.empty()) return stamp;
  // An unparsable first line gives pid 0, while a birth token may still be read from the lines
  // below.
  if (!base::ParseInt(base::TrimSpace(lines[0]), &stamp.pid)) stamp.pid = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(lines[i]);
    // The first birth= line after the PID wins, and any later ones are ignored.
    if (line.starts_with("birth=")) {
      stamp.birth = std::string(line.substr(6));
      break;
    }
  }
  return stamp;
}

std::string fmtUptime(int64_t ms) {
  // 59 999 ms gives "59s", 125 000 ms gives "2m", and 3 723 000 ms gives 1 h with 123 000 ms left,
  // so "1h2m".
  if (ms < 60'000) return fmt::format("{}s", ms / 1000);
  if (ms < 3'600'000) return fmt::format("{}m", ms / 60'000);
  return fmt::format("{}h{}m", ms / 3'600'000, (ms % 3'600'000) / 60'000);
}

base::Result<std::string> lookPathImpl(const std::string& name) {
  std::string found = base::LookPath(name);
  if (found.empty()) return base::Failf("{}: not found in PATH", base::Quote(name));
  return found;
}

void printStatusLine(std::ostream& out, std::string_view label, bool ok, std::string_view detail) {
  // The label and its colon are padded to 12 characters, then one blank separates each following
  // part.
  out << base::PadRight(std::string(label) + ":", 12) << " " << (ok ? "✓" : "✗") << " " << detail
      << "\n";
}

}  // namespace orv::cli
