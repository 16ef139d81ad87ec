// The setup checklist: whether this machine and the project in the
// service's working folder are governed (init files, the Claude Code hook,
// the daemon, the dashboard, the voice relay, rule folders, the store and
// MCP traffic), nine rows with a fix text each where the user can act, the
// raw facts behind them and, per AI client, which of its configuration
// files exist and carry our wiring. Also registers the setup, protection,
// wizard and maintenance routes. Read-only; never answers an error.
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/adapters.h"
#include "config/hookwiring.h"
#include "config/paths.h"
#include "config/serve_owner.h"
#include "config/settings.h"
#include "db/conn.h"
#include "db/db.h"
#include "lifecycle/lifecycle.h"
#include "server/daemonlink.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"
#include "server/routes/setup.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

// The window for "recent" MCP traffic: the query counts mcp rows newer than now minus 300 seconds.
// The MCP row's detail says "in last 5 min", so the two must change together.
constexpr int64_t kMcpRecentSeconds = 300;
// The number of entries probed under the init folder. It must equal the length of the list in
// statsSetupStatus, because initFilesRow prints present out of this count and offers the fix
// whenever present is below it.
constexpr int kInitFileCount = 6;
constexpr std::string_view kVoiceDocsURL = "https://docs.brindlecot.dev/voice/";

// Compiled once; RE2 objects are safe to share between threads.
const RE2& claudeHookPattern() {
  // PartialMatch is unanchored, so any command that has "orv" with "hook" somewhere after it
  // counts. "orv hook eval" and "/usr/local/bin/orv-hook" both match.
  static const RE2 re("orv.*hook");
  return re;
}
const RE2& launcherPattern() {
  // A literal phrase: the shared launcher script counts as wired only when it holds this exact
  // command text.
  static const RE2 re("orv hook eval");
  return re;
}
const RE2& nameInTextPattern() {
  // Case-insensitive, and either of two names anywhere in the file matches. Rule files, TOML
  // configs and unrecognised settings files are judged this way.
  static const RE2 re("(?i)orv|brindlecot");
  return re;
}
const RE2& mcpNamePattern() {
  // Only the short name, case-insensitive, and it is tested against the keys of MCP server
  // entries, so a key like "ORV-governance" matches.
  static const RE2 re("(?i)orv");
  return re;
}

// An unreadable or missing file gives false. Otherwise the whole file is read and searched for the
// pattern anywhere in it.
bool fileMatches(const std::string& path, const RE2& re) {
  auto text = base::ReadFile(path);
  return text && RE2::PartialMatch(*text, re);
}

// A JSON object of a file, or none when it cannot be read or is not one.
std::optional<OrderedJson> readObject(const std::string& path) {
  // Unreadable text, a parse failure and valid JSON that is not an object (an array, a string) all
  // give nullopt. Callers then treat the file as not wired.
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Gives an empty string when getcwd fails, for example when the path exceeds the 4096-byte buffer.
// Joined paths then stay relative.
std::string workingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Adds "s" for every count but 1, so 0 gives "0 rules". With the word ".rules file" it gives "3
// .rules files".
std::string plural(int64_t n, std::string_view word) {
  std::string out = std::to_string(n) + " " + std::string(word);
  if (n != 1) out += "s";
  return out;
}

// Keys go in insertion order: name, status, detail, then fix. An empty fix leaves the key out
// entirely, so passing "" means the row has no fix.
OrderedJson checkRow(std::string_view name, std::string_view status, std::string detail,
                     std::string_view fix = {}) {
  OrderedJson row = OrderedJson::object();
  row["name"] = name;
  row["status"] = status;
  row["detail"] = std::move(detail);
  if (!fix.empty()) row["fix"] = fix;
  return row;
}

// ---- the rows ----

OrderedJson initFilesRow(int present) {
  const std::string detail =
      std::to_string(present) + "/" + std::to_string(kInitFileCount) + " project files present";
  // Four or more of the six present is ok, one to three is warn, none is fail. This is the only
  // check row that can fail. With 5 present the row is ok yet still carries "Run: orv init",
  // because 5 is below 6.
  const char* status = present >= 4 ? "ok" : present >= 1 ? "warn" : "fail";
  return checkRow("Init files", status, detail, present < kInitFileCount ? "Run: orv init" : "");
}

OrderedJson hookRow(const std::string& cwd) {
  // User-level wiring wins outright. Project or local wiring only downgrades to warn, and no
  // wiring at all is also warn, never fail.
  const config::HookWiring w = config::CheckHookWiring(cwd);
  if (w.UserWired) {
    return checkRow("Governance hook", "ok",
                    "Wired globally — Claude Code is governed in every directory, wherever you "
                    "launch it");
  }
  if (w.ProjectWired || w.LocalWired) {
    // Shows the project settings path unless only the local file is wired and its path is known.
    // In that case the local path is named.
    const std::string& path = !w.ProjectWired && !w.LocalSettingsPath.empty() ? w.LocalSettingsPath
                                                                             : w.ProjectSettingsPath;
    return checkRow("Governance hook", "warn", "Wired for this project only (" + path + ")",
                    "Run `orv init` (without --project-only) to govern every directory");
  }
  return checkRow("Governance hook", "warn",
                  "No ORV PreToolUse hook found — tool calls may not be governed in this directory",
                  "Run: orv doctor --fix   (or: orv init)");
}

OrderedJson daemonRow(int64_t pid, bool alive) {
  // Liveness decides first. A positive PID that is not alive means a stale PID file (warn with a
  // start fix). No PID means skip, since evaluation works without the daemon.
  if (alive) return checkRow("Daemon (evald)", "ok", "PID " + std::to_string(pid) + ", socket active");
  if (pid > 0) {
    return checkRow("Daemon (evald)", "warn", "PID file exists but process not running (stale)",
                    "Run: orv daemon start");
  }
  return checkRow("Daemon (evald)", "skip", "Not running (direct eval works without daemon)");
}

OrderedJson dashboardRow(int64_t pid, bool alive) {
  if (alive) {
    // The address of this very service: the port it listens on, not the
    // default one, so the link works for a service started with --port.
    const int port = serveListenPort() > 0 ? serveListenPort() : 5599;
    return checkRow("Dashboard", "ok",
                    "PID " + std::to_string(pid) + " → http://localhost:" + std::to_string(port));
  }
  if (pid > 0) {
    return checkRow("Dashboard", "warn", "PID file exists but process not running (stale)",
                    "Run: orv serve");
  }
  return checkRow("Dashboard", "skip", "Not running");
}

// Zero rule files is only a skip for the global folder, with a hub pull hint. For the local folder
// it is a warn with an init hint. One or more is ok either way.
OrderedJson rulesRow(std::string_view name, int64_t n, const std::string& folder, bool global) {
  const std::string detail = plural(n, ".rules file") + " in " + folder;
  if (n >= 1) return checkRow(name, "ok", detail);
  return global ? checkRow(name, "skip", detail, "Run: orv hub pull <ruleset-id>")
                : checkRow(name, "warn", detail, "Run: orv init");
}

// The voice bridge's status (an object and an HTTP-like status code). This
// build has no voice bridge, so its status is always unknown; a bridge that
// probes an upstream must bound that probe (2 s) so the checklist stays quick.
std::pair<std::optional<OrderedJson>, int> voiceStatusWithRetry(const base::Cancellation*) {
  // The 503 code sends statsVoiceRelayRow down its first branch, so the checklist's voice row is
  // always "skip, Status unknown".
  return {std::nullopt, 503};
}

}  // namespace

// The tests run in order: a non-200 code or a non-object status gives skip; "available" true gives
// ok; "enabled" missing or false, or the reason "disabled", gives skip. Only then is the reason
// looked up in the table.
OrderedJson statsVoiceRelayRow(const std::optional<OrderedJson>& status, int code) {
  constexpr std::string_view kName = "Voice relay";
  if (code != 200 || !status || !status->is_object()) {
    return checkRow(kName, "skip", "Status unknown (probe unavailable)");
  }
  // A missing key or a non-boolean value counts as false, so {"available":"true"} is not
  // available.
  auto boolOf = [&](const char* key) {
    auto it = status->find(key);
    return it != status->end() && it->is_boolean() && it->get<bool>();
  };
  std::string reason;
  if (auto it = status->find("unavailableReason"); it != status->end() && it->is_string()) {
    reason = it->get<std::string>();
  }
  if (boolOf("available")) return checkRow(kName, "ok", "Available");
  if (!boolOf("enabled") || reason == "disabled") return checkRow(kName, "skip", "Disabled");
  const std::string docs(kVoiceDocsURL);
  struct Known {
    std::string_view reason, explanation;
    std::string fix;
  };
  const Known known[] = {
      {"probe_failed", "the relay returned an unexpected response",
       "Docs: " + docs + " (transient — retry, or see troubleshooting)"},
      {"runtime_unsupported", "voice is not supported on this build/platform",
       "Docs: " + docs + " (platform limitation — no command changes this)"},
      {"upstream_unreachable", "the relay could not be reached",
       "Check network connectivity to the voice relay endpoint"},
      {"invalid_configuration", "the configured endpoint is invalid", "Review the Voice settings endpoint"},
      {"upstream_unconfigured", "relay has no credential provisioned",
       "Docs: " + docs + " (server-side — no local command provisions this)"},
      {"direct_credentials_missing", "no local NVIDIA credential is configured for direct mode",
       "Set the configured secret or switch off direct mode"},
  };
  // These reasons cannot be changed by a local command, so they yield skip. Every other reason,
  // including an unknown or empty one, yields warn.
  const bool quiet = reason == "upstream_unconfigured" || reason == "probe_failed" ||
                     reason == "runtime_unsupported";
  // With "upstream_unreachable" the detail becomes "Unavailable — upstream_unreachable (the relay
  // could not be reached)" plus the network fix. An unlisted reason "foo" gives "Unavailable —
  // foo" with no fix.
  std::string detail = "Unavailable — " + reason;
  std::string fix;
  for (const Known& k : known) {
    if (k.reason == reason) {
      detail += " (" + std::string(k.explanation) + ")";
      fix = k.fix;
    }
  }
  return checkRow(kName, quiet ? "skip" : "warn", detail, fix);
}

// ---- file probes and client wiring ----

Json statsProbeFile(const std::string& path) {
  // Json, not OrderedJson, so the keys print sorted. Nanoseconds are divided down to milliseconds:
  // 5,123,456,789 ns gives 5,123.
  Json j = Json::object();
  j["path"] = path;
  const base::FileStat st = base::StatPath(path, true);
  j["exists"] = st.exists;
  if (st.exists) {
    j["size"] = st.size;
    j["modified_at"] = st.mtime_ns / 1'000'000;
  }
  return j;
}

std::vector<std::string> statsAdapterArtifactPaths(std::string_view id, const std::string& cwd,
                                                   const std::string& home) {
  using base::JoinPath;
  // One launcher path is shared by three clients. statsSniffOrvWiring recognises it by its "bash"
  // suffix.
  const std::string launcher = JoinPath(home, ".brindlecot", "hooks", "bin", "bash");
  if (id == "claude-code") {
    // Project-level files come before home-level ones. The probe list keeps this order.
    return {JoinPath(cwd, ".claude", "settings.json"), JoinPath(home, ".claude", "settings.json")};
  }
  if (id == "cursor") {
    return {JoinPath(cwd, ".cursor", "mcp.json"), JoinPath(cwd, ".cursor", "rules", "orv-governance.mdc")};
  }
  if (id == "gemini") {
    return {JoinPath(cwd, ".gemini", "settings.json"), JoinPath(home, ".gemini", "settings.json"), launcher};
  }
  if (id == "antigravity") {
    // Shares the project-level settings.json path with the client above, so the same file is
    // probed for both.
    return {JoinPath(cwd, ".gemini", "settings.json"),
            JoinPath(home, ".gemini", "antigravity", "settings.json")};
  }
  if (id == "copilot") return {JoinPath(cwd, ".github", "copilot", "mcp.json")};
  if (id == "codex") return {JoinPath(home, ".codex", "config.toml"), launcher};
  if (id == "pi") return {JoinPath(home, ".pi", "mcp.json"), launcher};
  // Any other id, including "generic", has no files. Its artifact list is then empty, and its
  // status depends only on detection.
  return {};
}

// Walks hooks.<event>[].hooks[].command. A level of the wrong JSON type is skipped rather than
// failing, and the first matching command anywhere returns true.
bool statsClaudeSettingsHasOrvHooks(const std::string& path) {
  auto doc = readObject(path);
  if (!doc) return false;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return false;
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      if (!group.is_object()) continue;
      auto list = group.find("hooks");
      if (list == group.end() || !list->is_array()) continue;
      for (const auto& h : *list) {
        if (!h.is_object()) continue;
        auto cmd = h.find("command");
        if (cmd != h.end() && cmd->is_string() && !cmd->get_ref<const std::string&>().empty() &&
            RE2::PartialMatch(cmd->get_ref<const std::string&>(), claudeHookPattern())) {
          return true;
        }
      }
    }
  }
  return false;
}

bool statsMcpJsonHasOrvEntry(const std::string& path) {
  auto doc = readObject(path);
  if (!doc) return false;
  const OrderedJson* servers = nullptr;
  // "mcpServers" is tried before "mcp". The first key holding an object is used even if none of
  // its entries match; the other key is then not consulted.
  for (const char* key : {"mcpServers", "mcp"}) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_object()) {
      servers = &*it;
      break;
    }
  }
  if (servers == nullptr) return false;
  // Only entry names are tested, never their commands or arguments.
  for (const auto& [name, _] : servers->items()) {
    if (RE2::PartialMatch(name, mcpNamePattern())) return true;
  }
  return false;
}

bool statsSniffOrvWiring(const std::string& path) {
  // Order matters. Only settings.json files under a ".claude" path get the hook walk; other
  // settings.json files fall through to the final text search.
  if (path.ends_with("settings.json") && path.find(".claude") != std::string::npos) {
    return statsClaudeSettingsHasOrvHooks(path);
  }
  if (path.ends_with("mcp.json")) return statsMcpJsonHasOrvEntry(path);
  if (path.ends_with(".mdc") || path.ends_with("config.toml")) return fileMatches(path, nameInTextPattern());
  // The launcher script is the one path here ending in "bash".
  if (path.ends_with("bash")) return fileMatches(path, launcherPattern());
  // Any other client file (Gemini's and Antigravity's settings.json) counts
  // as wired only when it names the program: merely existing says nothing
  // about whether the client is governed.
  return fileMatches(path, nameInTextPattern());
}

Json statsProbeAdapterArtifacts(std::string_view id, const std::string& cwd, const std::string& home) {
  Json list = Json::array();
  for (const std::string& path : statsAdapterArtifactPaths(id, cwd, home)) {
    Json probe = statsProbeFile(path);
    // A missing file is never sniffed, so it always reports orv_wired false.
    probe["orv_wired"] = probe["exists"].get<bool>() && statsSniffOrvWiring(path);
    list.push_back(std::move(probe));
  }
  return list;
}

// The status is "ok" when any existing file of the client carries the wiring. Otherwise it is
// "warn" when the client is detected or any of its files exists, and "skip" when neither holds.
// For example, a detected client with no files is warn.
Json statsBuildAdapterSetupList(const std::string& cwd) {
  const std::string home = config::Home();
  Json out = Json::array();
  for (const config::AdapterListRow& row :
       config::buildAdapterList(config::DetectClient(), config::ReadActiveClientPin())) {
    // Empty ids and "generic" are left out: the generic client has no files to check.
    if (row.id.empty() || row.id == "generic") continue;
    Json entry = Json::object();
    entry["id"] = row.id;
    entry["detected"] = row.detected;
    entry["healthy"] = row.healthy;
    entry["active"] = row.active;
    Json artifacts = statsProbeAdapterArtifacts(row.id, cwd, home);
    bool wired = false, present = false;
    for (const auto& a : artifacts) {
      present = present || a["exists"].get<bool>();
      wired = wired || (a["exists"].get<bool>() && a["orv_wired"].get<bool>());
    }
    entry["status"] = wired ? "ok" : (row.detected || present) ? "warn" : "skip";
    entry["artifacts"] = std::move(artifacts);
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- counts and liveness ----

int64_t statsCountRules(const std::string& folder) {
  // A folder that cannot be listed counts 0. Only direct entries are counted. A folder named
  // "x.rules" is excluded, while a link to a file counts, since the stat follows links.
  auto names = base::ListDir(folder);
  if (!names) return 0;
  int64_t n = 0;
  for (const std::string& name : *names) {
    if (!name.ends_with(".rules")) continue;
    if (!base::StatPath(base::JoinPath(folder, name), true).is_dir) ++n;
  }
  return n;
}

std::pair<int64_t, bool> statsDashboardAlive() {
  auto [pid, alive] = statsPidAlive(config::ServePidPath());
  // A missing PID or a dead process needs no owner check. The PID file's own verdict stands.
  if (pid <= 0 || !alive) return {pid, alive};
  auto text = base::ReadFile(config::ServeOwnerPath());
  if (!text) return {pid, alive};
  auto rec = config::DecodeServeOwnerRecord(*text);
  // A record of another process (an older service) says nothing about this one.
  if (!rec || rec->Pid <= 0 || rec->Pid != pid) return {pid, alive};
  // The start token and executable let a PID reused by an unrelated process be reported as not
  // alive.
  return {pid, lifecycle::OwnerStillAlive(pid, rec->StartToken, rec->Executable)};
}

int64_t setupCount(db::Conn* conn, const base::Cancellation* cancel, std::string_view sql) {
  if (conn == nullptr) return 0;
  // Takes no bound values. It needs exactly one row whose first column is an integer; NULL or any
  // other type gives 0.
  auto rows = conn->Query(cancel, sql, {});
  if (!rows || rows->rows.size() != 1 || rows->rows[0].empty()) return 0;
  const int64_t* n = std::get_if<int64_t>(&rows->rows[0][0]);
  return n ? *n : 0;
}

int64_t setupAuditRowLimit() {
  const int64_t limit = auditLoadConfig().MaxRows;
  // A MaxRows of 0 or below, meaning unset or invalid, falls back to the default constant.
  return limit < 1 ? kAuditDefaultMaxRows : limit;
}

std::string setupResolvedDaemonStatus(Router& router) {
  std::string stored = router.store().DaemonStatus();
  // An empty stored status is treated as "starting" before it is resolved.
  if (stored.empty()) stored = "starting";
  return resolveDaemonStatus(stored);
}

// ---- the checklist ----

OrderedJson statsSetupStatus(Router& router, const base::Cancellation* cancel) {
  const std::string home = config::Home();
  const std::string cwd = workingDir();
  // When ORV_DESKTOP is set and non-empty, the init files are probed under the home folder instead
  // of the working folder.
  const std::string base = base::Getenv("ORV_DESKTOP").empty() ? cwd : home;

  Json initFiles = Json::array();
  int present = 0;
  for (const char* rel : {"config.toml", "rules", "presets", "rules/security.rules", "presets/minimal.rules",
                          "presets/strict.rules"}) {
    // These are relative names under the init folder. They must stay kInitFileCount long.
    Json probe = statsProbeFile(base::JoinPath(base, ".brindlecot", rel));
    if (probe["exists"].get<bool>()) ++present;
    initFiles.push_back(std::move(probe));
  }

  const auto [daemonPid, daemonAlive] = statsPidAlive(config::DaemonPIDPath());
  const auto [servePid, serveAlive] = statsDashboardAlive();

  const std::string globalDir = config::Path("rules");
  // The store's rules folder falls back to the global one when empty. When both name the same
  // folder it is counted once and reused.
  std::string localDir = router.store().RulesDir();
  if (localDir.empty()) localDir = globalDir;
  const int64_t localCount = statsCountRules(localDir);
  const int64_t globalCount = localDir == globalDir ? localCount : statsCountRules(globalDir);

  db::Conn* conn = router.storeConn();
  int64_t rules = 0, auditRows = 0, mcpRecent = 0, mcpTotal = 0;
  OrderedJson dbRow;
  // Without a connection every count stays 0. The MCP row then becomes "No MCP traffic recorded"
  // and the DB facts report zeros.
  if (conn != nullptr) {
    rules = setupCount(conn, cancel, "SELECT COUNT(*) FROM rules");
    auditRows = setupCount(conn, cancel, "SELECT COUNT(*) FROM audit_log");
    const std::string detail = plural(rules, "rule") + ", " + auditGroupThousands(auditRows) +
                               (auditRows == 1 ? " audit row" : " audit rows") + " (" + config::DBPath() + ")";
    dbRow = rules >= 1 ? checkRow("SQLite DB", "ok", detail)
                       : checkRow("SQLite DB", "warn", detail, "Run: orv rule sync");
    // Rows must be strictly newer than this second. This query is written inline because
    // setupCount binds no values.
    const int64_t since = base::UnixSeconds(base::Now()) - kMcpRecentSeconds;
    if (auto r = conn->Query(cancel, "SELECT COUNT(*) FROM audit_log WHERE source = 'mcp' AND timestamp > ?",
                             {since});
        r && r->rows.size() == 1 && !r->rows[0].empty()) {
      if (const int64_t* n = std::get_if<int64_t>(&r->rows[0][0])) mcpRecent = *n;
    }
    mcpTotal = setupCount(conn, cancel, "SELECT COUNT(*) FROM audit_log WHERE source = 'mcp'");
  } else {
    dbRow = checkRow("SQLite DB", "warn", "Database not initialized", "Run: orv init");
  }
  // Recent traffic takes precedence over historical traffic. Both active and configured give an ok
  // row; only no traffic at all gives skip.
  const char* mcpStatus = mcpRecent >= 1 ? "active" : mcpTotal >= 1 ? "configured" : "inactive";
  OrderedJson mcpRow;
  if (mcpRecent >= 1) {
    mcpRow = checkRow("MCP server", "ok",
                      "Active — " + plural(mcpRecent, "call") + " in last 5 min, " +
                          auditGroupThousands(mcpTotal) + " all-time");
  } else if (mcpTotal >= 1) {
    mcpRow = checkRow("MCP server", "ok",
                      "Configured — " + auditGroupThousands(mcpTotal) +
                          (mcpTotal == 1 ? " historical call" : " historical calls") + ", none recent");
  } else {
    mcpRow = checkRow("MCP server", "skip", "No MCP traffic recorded");
  }

  const auto voice = voiceStatusWithRetry(cancel);

  // Nine rows in a fixed order. Clients read them in this order.
  OrderedJson checks = OrderedJson::array();
  checks.push_back(initFilesRow(present));
  checks.push_back(hookRow(cwd));
  checks.push_back(daemonRow(daemonPid, daemonAlive));
  checks.push_back(dashboardRow(servePid, serveAlive));
  checks.push_back(statsVoiceRelayRow(voice.first, voice.second));
  checks.push_back(rulesRow("Rules (local)", localCount, localDir, false));
  checks.push_back(rulesRow("Rules (global)", globalCount, globalDir, true));
  checks.push_back(dbRow);
  checks.push_back(mcpRow);

  // All four keys are seeded so each appears even at zero. The overall verdict is fail if any row
  // fails, else warn if any warns; skip rows never lower it.
  std::map<std::string, int64_t> counts = {{"ok", 0}, {"warn", 0}, {"fail", 0}, {"skip", 0}};
  for (const auto& c : checks) ++counts[c["status"].get<std::string>()];
  Json summary = Json::object();
  for (const auto& [k, n] : counts) summary[k] = n;
  summary["overall"] = counts["fail"] > 0 ? "fail" : counts["warn"] > 0 ? "warn" : "ok";

  Json daemon = Json::object();
  // A PID of 0 or below is reported as null rather than a number.
  daemon["pid"] = daemonPid > 0 ? Json(daemonPid) : Json(nullptr);
  daemon["alive"] = daemonAlive;
  daemon["socket_path"] = config::DaemonSocketPath();
  daemon["socket_exists"] = daemonAlive;
  daemon["pid_path"] = config::DaemonPIDPath();
  Json dashboard = Json::object();
  dashboard["pid"] = servePid > 0 ? Json(servePid) : Json(nullptr);
  dashboard["alive"] = serveAlive;
  dashboard["pid_path"] = config::ServePidPath();
  Json dbFacts = Json::object();
  dbFacts["path"] = config::DBPath();
  dbFacts["rules"] = rules;
  dbFacts["audit_rows"] = auditRows;
  dbFacts["status"] = dbRow["status"].get<std::string>();
  // Reports the configuration's AbsoluteMaxRows field, not the maintenance limit from
  // setupAuditRowLimit.
  dbFacts["audit_max_rows"] = auditLoadConfig().AbsoluteMaxRows;
  Json mcp = Json::object();
  mcp["status"] = mcpStatus;
  mcp["recent_5min"] = mcpRecent;
  mcp["total"] = mcpTotal;
  Json rulesFacts = Json::object();
  rulesFacts["local_dir"] = localDir;
  rulesFacts["local_count"] = localCount;
  rulesFacts["global_dir"] = globalDir;
  rulesFacts["global_count"] = globalCount;
  Json hub = Json::object();
  // Only the pins file is probed here. Installs stay empty and both sync counters stay zero.
  hub["pins_file"] = statsProbeFile(config::Path("hub-pins.json"));
  hub["installs"] = Json::array();
  hub["in_sync"] = 0;
  hub["drift"] = 0;
  const std::string active = config::DetectClient();

  // The reply prints its keys in ascending order, as a map does; the check
  // rows keep their field order.
  std::map<std::string, OrderedJson> reply;
  reply["version"] = router.version();
  reply["generated_at"] = base::UnixMillis(base::Now());
  reply["summary"] = OrderedJson(summary);
  reply["cwd"] = cwd;
  reply["home"] = home;
  reply["daemon"] = OrderedJson(daemon);
  reply["dashboard"] = OrderedJson(dashboard);
  reply["native"] = OrderedJson{{"available", false}};
  reply["db"] = OrderedJson(dbFacts);
  reply["mcp"] = OrderedJson(mcp);
  reply["rules"] = OrderedJson(rulesFacts);
  reply["init_files"] = OrderedJson(initFiles);
  reply["flight_log_dir"] = config::Dir();
  reply["adapters"] = OrderedJson(statsBuildAdapterSetupList(cwd));
  reply["active_adapter"] = active.empty() ? OrderedJson(nullptr) : OrderedJson(active);
  reply["hub"] = OrderedJson(hub);
  reply["checks"] = std::move(checks);
  OrderedJson out = OrderedJson::object();
  // The map iterates its keys in ascending order, so the reply object's fields come out sorted.
  for (auto& [k, v] : reply) out[k] = std::move(v);
  return out;
}

void Router::registerSetup() {
  handle("GET /api/json/setup-status", [this](Response& w, const Request&) {
    // Each route ties its queries to the request's cancellation and always answers 200; failures
    // show up inside the body instead.
    const auto cancel = requestCancellation(w);
    writeJSON(w, 200, statsSetupStatus(*this, cancel.get()));
  });
  handle("GET /api/json/protection-state", [this](Response& w, const Request&) {
    const auto cancel = requestCancellation(w);
    writeJSON(w, 200, statsProtectionState(*this, cancel.get()));
  });
  handle("GET /api/json/maintenance", [this](Response& w, const Request&) {
    const auto cancel = requestCancellation(w);
    // The daemon status is resolved afresh on each request before the notices are built.
    writeJSON(w, 200, statsMaintenanceNotices(*this, cancel.get(), setupResolvedDaemonStatus(*this)));
  });
  // The wizard routes are registered together with these routes.
  registerWizardRoutes(*this);
}

}  // namespace orv::server
