// The statistics family's status routes: decision counters since the
// service started or over fixed windows, the daemon's runtime metrics, the
// daemon, MCP and supervisor status, and the debug-URI route. Every route
// answers 200 with zeros or empty members when the store, the daemon or a
// file cannot be read; only the debug route has error statuses.
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "configguard/watcher.h"
#include "db/db.h"
#include "server/daemonlink.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

constexpr std::string_view kDecisionWords[] = {"block", "allow", "ask", "log", "shadow", "force"};
constexpr size_t kDaemonLogTailLines = 5;
constexpr int64_t kMcpRecentSeconds = 300;

Json countsJSON(const std::map<std::string, int64_t>& counts) {
  Json j = Json::object();
  for (const auto& [decision, n] : counts) j[decision] = n;
  return j;
}

// A count of one query; 0 when it cannot be read.
int64_t countOf(db::Conn* conn, const base::Cancellation* cancel, std::string_view sql, db::Args args) {
  if (conn == nullptr) return 0;
  auto rows = conn->Query(cancel, sql, args);
  if (!rows || rows->rows.size() != 1 || rows->rows[0].empty()) return 0;
  const int64_t* n = std::get_if<int64_t>(&rows->rows[0][0]);
  return n ? *n : 0;
}

// The daemon's process id from its PID file: the first line of the trimmed
// text; none when unreadable, not an integer, or 0.
OrderedJson daemonPID() {
  auto text = base::ReadFile(config::DaemonPIDPath());
  if (!text) return nullptr;
  std::string_view t = base::TrimSpace(*text);
  t = t.substr(0, t.find('\n'));
  int64_t pid = 0;
  if (!base::ParseInt(base::TrimSpace(t), &pid) || pid == 0) return nullptr;
  return pid;
}

}  // namespace

std::map<std::string, int64_t> Router::statsAuditStatsCtx(const base::Cancellation* cancel,
                                                          int64_t sinceUnixSeconds) const {
  std::map<std::string, int64_t> counts;
  for (std::string_view d : kDecisionWords) counts[std::string(d)] = 0;
  db::Conn* conn = storeConn();
  if (conn == nullptr) return counts;
  // A window that starts at or before the oldest row is the whole log: the
  // grouping then walks idx_audit_decision in order, with no time test and
  // no sort. Any other window must not take that index (the planner would
  // walk every row of the log for a window of an hour) but the range of
  // idx_audit_ts_decision, which holds the decision too.
  bool whole = false;
  if (auto oldest = conn->Query(cancel, "SELECT MIN(timestamp) FROM audit_log");
      oldest && oldest->rows.size() == 1) {
    const int64_t* min = std::get_if<int64_t>(&oldest->rows[0][0]);
    whole = min == nullptr || sinceUnixSeconds <= *min;  // NULL: an empty log
  }
  std::vector<db::Arg> args;
  if (!whole) args.emplace_back(sinceUnixSeconds);
  std::map<std::string, int64_t> found;
  auto st = conn->QueryEach(
      cancel,
      whole ? "SELECT decision, COUNT(*) FROM audit_log INDEXED BY idx_audit_decision GROUP BY decision"
            : "SELECT decision, COUNT(*) FROM audit_log INDEXED BY idx_audit_ts_decision "
              "WHERE timestamp >= ? GROUP BY decision",
      args, [&](const db::Row& row) -> base::Status {
        std::string decision = row.Text(0);
        const int64_t n = row.Int(1);
        if (row.ok()) found[std::move(decision)] = n;
        return base::Ok();
      });
  if (!st) return counts;
  for (auto& [d, n] : found) counts[d] = n;
  return counts;
}

void Router::registerStats() {
  handle("GET /api/state/counters", &Router::handleStateCounters);
  handle("GET /api/state/counters-windows", &Router::handleStateCountersWindows);
  handle("GET /api/state/runtime", &Router::handleStateRuntime);
  handle("GET /api/json/daemon-status", &Router::handleStatsDaemonStatus);
  handle("GET /api/json/mcp-status", &Router::handleStatsMcpStatus);
  handle("GET /api/json/supervisors", &Router::handleStatsSupervisors);
  handle("GET /api/json/debug", &Router::handleStatsDebug);
  handle("GET /api/json/observability", &Router::handleStatsObservability);
  handle("GET /api/json/counters", &Router::handleCountersJSON);
}

void Router::handleStateCounters(Response& w, const Request& r) {
  warnUnsupportedProjectFilter("handleStateCounters", r.Query("project"));
  int64_t start = store_.ServeSessionStart();
  int64_t sinceMs = 0;
  if (base::ParseInt(r.Query("since_ms"), &sinceMs) && sinceMs >= 0) start = sinceMs / 1000;
  const auto cancel = requestCancellation(w);
  Json j = countsJSON(statsAuditStatsCtx(cancel.get(), start));
  j["pending"] = store_.PendingCount();
  j["since_ms"] = start * 1000;
  writeJSON(w, 200, j);
}

void Router::handleStateCountersWindows(Response& w, const Request&) {
  const int64_t now = base::UnixSeconds(base::Now());
  const int64_t launch = store_.ServeSessionStart();
  const std::pair<const char*, int64_t> windows[] = {
      {"launch", launch}, {"hour", now - 3600}, {"day", now - 86400}, {"week", now - 604800}, {"all", 0}};
  const auto cancel = requestCancellation(w);
  Json j = Json::object();
  for (const auto& [name, since] : windows) {
    const auto counts = statsAuditStatsCtx(cancel.get(), since);
    Json window = countsJSON(counts);
    int64_t total = 0;
    for (const auto& [d, n] : counts) total += n;
    window["total"] = total;
    j[name] = std::move(window);
  }
  j["pending"] = store_.PendingCount();
  j["since_launch_ms"] = launch * 1000;
  j["now_ms"] = now * 1000;
  writeJSON(w, 200, j);
}

void Router::handleStateRuntime(Response& w, const Request&) {
  // null before the poller's first tick and while the daemon is silent.
  const auto snap = store_.DaemonMetrics();
  writeJSON(w, 200, snap ? snap->ToJSON() : OrderedJson());
}

void Router::handleStatsDaemonStatus(Response& w, const Request&) {
  std::string stored = store_.DaemonStatus();
  if (stored.empty()) stored = "starting";
  OrderedJson logTail = OrderedJson::array();
  if (auto text = base::ReadFile(auditEvaldLogPath())) {
    std::vector<std::string> lines = statsNonEmptyLines(*text);
    const size_t from = lines.size() > kDaemonLogTailLines ? lines.size() - kDaemonLogTailLines : 0;
    for (size_t i = from; i < lines.size(); ++i) logTail.push_back(std::move(lines[i]));
  }
  // Keys in ascending order, as a map prints.
  OrderedJson j = OrderedJson::object();
  j["configGuard"] = configguard::HealthMapOf(configGuard());
  j["hibernation"] = nullptr;
  j["logTail"] = std::move(logTail);
  j["pid"] = daemonPID();
  j["status"] = resolveDaemonStatus(stored);
  writeJSON(w, 200, j);
}

void Router::handleStatsMcpStatus(Response& w, const Request&) {
  const int64_t now = base::UnixSeconds(base::Now());
  const auto cancel = requestCancellation(w);
  db::Conn* conn = storeConn();
  const int64_t recent = countOf(conn, cancel.get(),
                                 "SELECT COUNT(*) FROM audit_log WHERE source = 'mcp' AND timestamp > ?",
                                 {now - kMcpRecentSeconds});
  const int64_t total = countOf(conn, cancel.get(), "SELECT COUNT(*) FROM audit_log WHERE source = 'mcp'", {});
  OrderedJson j = OrderedJson::object();
  j["status"] = recent > 0 ? "active" : total > 0 ? "configured" : "inactive";
  j["recentCount"] = recent;
  j["totalCount"] = total;
  writeJSON(w, 200, j);
}

void Router::handleStatsSupervisors(Response& w, const Request&) {
  OrderedJson j = OrderedJson::object();
  j["supervisors"] = OrderedJson::array();
  writeJSON(w, 200, j);
}

void Router::handleStatsDebug(Response& w, const Request& r) {
  if (std::string uri = r.Query("uri"); !uri.empty()) {
    OrderedJson j = OrderedJson::object();
    j["error"] = "debug URIs are resolved by the evaluation daemon, not the dashboard service";
    j["uri"] = std::move(uri);
    return writeJSON(w, 404, j);
  }
  if (r.Query("list") == "1") {
    OrderedJson j = OrderedJson::object();
    j["uris"] = OrderedJson::array();
    return writeJSON(w, 200, j);
  }
  writeError(w, 400, "missing ?uri parameter");
}

}  // namespace orv::server
