// The observability report: the health of the local installation in one
// answer, computed afresh on every request. The store (journal settings,
// sizes, a passive checkpoint of the write-ahead log, row counts), the audit
// log's fill against its nominal size, the drift between the rule files and
// the store's rules, this process, the daemon's log as a flight recorder and
// whether the daemon answers. Always 200: what cannot be measured falls back
// to a fixed default.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"
#include "rules/rules.h"
#include "server/daemonlink.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"

namespace orv::server {

namespace {

using base::json::Json;

// The audit log's nominal size: the store's rotation starts pruning rows
// older than a day above it.
constexpr int64_t kObservabilityMaxAuditRows = 50'000;
// A daemon log line is about this long, for the flight recorder's estimate.
constexpr int64_t kFlightRecorderBytesPerEntry = 200;
constexpr std::string_view kRuleFileSuffix = ".rules";
constexpr const char* kCountedTables[] = {"rules", "audit_log", "pending_approvals"};

double roundTo(double v, double scale) { return std::round(v * scale) / scale; }

// The one value of a query's first row as an integer; none on any failure
// or when it is NULL.
std::optional<int64_t> queryInt(db::Conn* conn, const base::Cancellation* cancel, std::string_view sql) {
  auto rows = conn->Query(cancel, sql);
  if (!rows || rows->rows.empty() || rows->rows[0].empty()) return std::nullopt;
  const int64_t* n = std::get_if<int64_t>(&rows->rows[0][0]);
  if (n == nullptr) return std::nullopt;
  return *n;
}

std::string synchronousName(int64_t v) {
  switch (v) {
    case 0: return "OFF";
    case 1: return "NORMAL";
    case 2: return "FULL";
    case 3: return "EXTRA";
    default: return std::to_string(v);
  }
}

int64_t fileSize(const std::string& path) {
  const base::FileStat st = base::StatPath(path);
  return st.exists ? st.size : 0;
}

// The toolchain the service was built with, named the short lower-case way.
constexpr std::string_view kRuntimeName =
#if defined(__clang__)
    "clang";
#elif defined(__GNUC__)
    "gcc";
#else
    "unknown";
#endif

std::string runtimeVersion() {
#if defined(__clang__)
  return std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// The processor architecture under the names the rest of the ecosystem's
// reports use ("amd64", "arm64").
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

Json storeReport(db::Conn* conn, const base::Cancellation* cancel, int64_t* auditRows) {
  Json d = Json::object();
  d["path"] = config::DBPath();
  std::string journal;
  if (auto rows = conn->Query(cancel, "PRAGMA journal_mode"); rows && !rows->rows.empty() &&
                                                               !rows->rows[0].empty()) {
    if (const auto* t = std::get_if<std::string>(&rows->rows[0][0])) journal = *t;
  }
  const int64_t synchronous = queryInt(conn, cancel, "PRAGMA synchronous").value_or(-1);
  const int64_t cacheSize = queryInt(conn, cancel, "PRAGMA cache_size").value_or(0);
  const int64_t pageSize = queryInt(conn, cancel, "PRAGMA page_size").value_or(4096);
  const int64_t pageCount = queryInt(conn, cancel, "PRAGMA page_count").value_or(0);

  // PASSIVE never calls the busy handler: it copies what it can without
  // waiting for the daemon's or the hooks' readers and writers, so a busy
  // store costs this request nothing but a partial checkpoint.
  Json checkpoint = nullptr;
  if (auto rows = conn->Query(cancel, "PRAGMA wal_checkpoint(PASSIVE)");
      rows && rows->rows.size() == 1 && rows->rows[0].size() == 3) {
    const auto& r = rows->rows[0];
    const int64_t* busy = std::get_if<int64_t>(&r[0]);
    const int64_t* log = std::get_if<int64_t>(&r[1]);
    const int64_t* done = std::get_if<int64_t>(&r[2]);
    if (busy && log && done) checkpoint = Json{{"busy", *busy}, {"log", *log}, {"checkpointed", *done}};
  }

  Json tables = Json::array();
  for (const char* name : kCountedTables) {
    const int64_t n = queryInt(conn, cancel, std::string("SELECT COUNT(*) AS cnt FROM ") + name).value_or(-1);
    if (std::string_view(name) == "audit_log") *auditRows = n;
    tables.push_back(Json{{"name", name}, {"row_count", n}});
  }

  d["file_size_bytes"] = fileSize(config::DBPath());
  d["journal_mode"] = journal.empty() ? "unknown" : journal;
  d["synchronous"] = synchronousName(synchronous);
  d["cache_size_kb"] = std::llabs(cacheSize);
  d["page_size"] = pageSize;
  d["page_count"] = pageCount;
  d["allocated_bytes"] = pageSize * pageCount;
  d["wal_checkpoint"] = std::move(checkpoint);
  d["tables"] = std::move(tables);
  return d;
}

Json auditReport(db::Conn* conn, const base::Cancellation* cancel, int64_t counted) {
  // The table's count was just taken for "db"; counting a million rows
  // twice in one report would only double the cost.
  const int64_t total = counted >= 0 ? counted : 0;
  Json a = Json::object();
  a["total_rows"] = total;
  a["max_rows"] = kObservabilityMaxAuditRows;
  a["utilization_pct"] = roundTo(static_cast<double>(total) / kObservabilityMaxAuditRows * 100, 10);
  const auto oldest = queryInt(conn, cancel, "SELECT MIN(timestamp) FROM audit_log");
  const auto newest = queryInt(conn, cancel, "SELECT MAX(timestamp) FROM audit_log");
  a["oldest_timestamp"] = oldest ? Json(*oldest) : Json(nullptr);
  a["newest_timestamp"] = newest ? Json(*newest) : Json(nullptr);
  return a;
}

Json rulesReport(db::Conn* conn, const base::Cancellation* cancel, const std::string& dir) {
  std::vector<std::string> dbIDs;
  int64_t enabled = 0;
  auto st = conn->QueryEach(cancel, "SELECT id, enabled FROM rules", {}, [&](const db::Row& row) -> base::Status {
    std::string id = row.Text(0);
    const int64_t on = row.Int(1);
    if (!row.ok()) return base::Ok();  // e.g. a NULL enabled: the row is skipped
    dbIDs.push_back(std::move(id));
    if (on != 0) ++enabled;
    return base::Ok();
  });
  if (!st) dbIDs.clear(), enabled = 0;

  int64_t files = 0;
  std::vector<std::string> fileIDs;
  if (!dir.empty()) {
    if (auto names = base::ListDir(dir)) {
      for (const std::string& name : *names) {
        if (!name.ends_with(kRuleFileSuffix)) continue;
        const std::string path = base::JoinPath(dir, name);
        if (base::StatPath(path).is_dir) continue;
        ++files;
        auto text = base::ReadFile(path);
        if (!text) continue;
        auto parsed = rules::ParseRulesText(*text, name);
        if (!parsed) continue;
        for (const rules::ParsedRule& r : *parsed) fileIDs.push_back(r.ID);
      }
    }
  }

  const std::unordered_set<std::string> inDB(dbIDs.begin(), dbIDs.end());
  const std::unordered_set<std::string> inFiles(fileIDs.begin(), fileIDs.end());
  Json onlyFiles = Json::array(), onlyDB = Json::array();
  for (const std::string& id : fileIDs) {
    if (!inDB.contains(id)) onlyFiles.push_back(id);
  }
  for (const std::string& id : dbIDs) {
    if (!inFiles.contains(id)) onlyDB.push_back(id);
  }
  Json r = Json::object();
  r["last_reload_at"] = nullptr;
  r["file_count"] = files;
  r["file_rule_count"] = static_cast<int64_t>(fileIDs.size());
  r["db_rule_count"] = static_cast<int64_t>(dbIDs.size());
  r["db_enabled_count"] = enabled;
  r["drift_detected"] = !onlyFiles.empty() || !onlyDB.empty();
  r["drift_details"] = Json{{"only_in_files", std::move(onlyFiles)}, {"only_in_db", std::move(onlyDB)}};
  r["rules_dir"] = dir;
  return r;
}

// The memory this process holds, in MiB with two decimals: the resident set
// from /proc/self/status (0 when it cannot be read).
double statsRSSMB() {
  auto text = base::ReadFile("/proc/self/status");
  if (!text) return 0;
  for (const std::string& line : statsNonEmptyLines(*text)) {
    std::string_view l = line;
    if (!l.starts_with("VmRSS:")) continue;
    l = base::TrimSpace(l.substr(6));
    if (l.ends_with("kB")) l = base::TrimSpace(l.substr(0, l.size() - 2));
    int64_t kb = 0;
    if (!base::ParseInt(l, &kb) || kb < 0) return 0;
    return roundTo(static_cast<double>(kb) * 1024 / (1024.0 * 1024.0), 100);
  }
  return 0;
}

}  // namespace

void Router::handleStatsObservability(Response& w, const Request&) {
  const auto cancel = requestCancellation(w);
  Json j = Json::object();
  if (db::Conn* conn = storeConn(); conn != nullptr) {
    int64_t auditRows = -1;
    j["db"] = storeReport(conn, cancel.get(), &auditRows);
    j["audit"] = auditReport(conn, cancel.get(), auditRows);
    j["rules"] = rulesReport(conn, cancel.get(), store_.RulesDir());
  } else {
    j["db"] = Json{{"path", config::DBPath()}, {"error", "database unavailable"}};
  }

  const std::string runtime(kRuntimeName);
  const std::string version = runtimeVersion();
  Json p = Json::object();
  p["pid"] = static_cast<int64_t>(::getpid());
  p["uptime_ms"] = base::UnixMillis(base::Now()) - serverStartTimeMs();
  p["memory_rss_mb"] = statsRSSMB();
  p["runtime"] = runtime;
  p["runtime_version"] = version;
  p["bun_version"] = "unknown";
  p["node_version"] = runtime + "/" + version;
  p["platform"] = "linux";
  p["arch"] = kArch;
  j["process"] = std::move(p);

  const std::string logPath = auditEvaldLogPath();
  const int64_t logSize = fileSize(logPath);
  j["flight_recorder"] = Json{{"path", logPath},
                              {"file_size_bytes", logSize},
                              {"approx_entries", static_cast<int64_t>(std::round(
                                                     static_cast<double>(logSize) / kFlightRecorderBytesPerEntry))}};

  std::string stored = store_.DaemonStatus();
  if (stored.empty()) stored = "starting";
  j["daemon"] = resolveDaemonStatus(stored) == "running" ? "connected" : "disconnected";
  writeJSON(w, 200, j);
}

}  // namespace orv::server
