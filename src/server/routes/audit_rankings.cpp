// The audit family's summaries for the overview: the rules that fired most
// in a window, the tools and rules that blocked or asked most, and the
// recent blocks folded into distinct calls, kept only while their rule
// still blocks.
#include <nlohmann/json.hpp>

#include <unordered_map>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/time.h"
#include "db/db.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"
#include "server/rulefiles.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

constexpr int64_t kRankingDefaultLimit = 10;
constexpr int64_t kRankingMaxLimit = 50;
constexpr int64_t kBlockedWindowSeconds = 8 * 3600;
constexpr int64_t kBlockedScanRows = 2500;
constexpr size_t kBlockedMaxEntries = 50;

struct ruleStatus {
  bool enabled = false;
  std::string decision;
  std::optional<std::string> sourceFile;
};

OrderedJson optText(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); }

}  // namespace

// "7d" (and every other value), "30d" or "today": the window's start.
int64_t auditWindowSinceSec(std::string_view window) {
  const int64_t now = base::UnixSeconds(base::Now());
  if (window == "30d") return now - 2'592'000;
  if (window == "today") return base::LocalMidnightUnix(now);
  return now - 604'800;
}

void Router::handleAuditTopRules(Response& w, const Request& r) { auditRanking(w, r, false); }
void Router::handleAuditTopBlocks(Response& w, const Request& r) { auditRanking(w, r, true); }

void Router::auditRanking(Response& w, const Request& r, bool blocks) {
  std::string window = r.Query("window");
  if (window != "7d" && window != "30d" && window != "today") window = "7d";
  const int64_t limit = auditClampInt(r.Query("limit"), kRankingDefaultLimit, 1, kRankingMaxLimit);
  const int64_t since = auditWindowSinceSec(window);
  auto reply = [&](OrderedJson rows) {
    OrderedJson o = OrderedJson::object();
    o["window"] = window;
    o["sinceSec"] = since;
    o["limit"] = limit;
    o["rows"] = std::move(rows);
    writeJSON(w, 200, o);
  };
  db::Conn* conn = storeConn();
  if (conn == nullptr) return reply(OrderedJson::array());

  // The timestamp range picks the rows. For blocks it is the range of
  // idx_audit_ts_decision, whose decision column leaves out the allows
  // before any table row is read; left to itself the planner walks
  // idx_audit_tool for the grouping and reads every row of the log.
  const std::string_view sql =
      blocks ? "SELECT tool, rule_id, COUNT(*) AS n, MAX(timestamp) AS last FROM audit_log "
               "INDEXED BY idx_audit_ts_decision WHERE decision IN ('block', 'ask') AND timestamp >= ? "
               "GROUP BY tool, rule_id ORDER BY n DESC, last DESC LIMIT ?"
             : "SELECT rule_id, decision, COUNT(*) AS n, MAX(timestamp) AS last FROM audit_log "
               "WHERE rule_id IS NOT NULL AND rule_id != '' AND timestamp >= ? "
               "GROUP BY rule_id, decision ORDER BY n DESC, last DESC LIMIT ?";
  const auto cancel = requestCancellation(w);
  OrderedJson rows = OrderedJson::array();
  auto st = conn->QueryEach(cancel.get(), sql, {since, limit}, [&](const db::Row& row) -> base::Status {
    OrderedJson o = OrderedJson::object();
    if (blocks) {
      o["tool"] = row.Text(0);
      o["ruleId"] = optText(row.OptText(1));
    } else {
      o["ruleId"] = row.Text(0);
      o["decision"] = row.Text(1);
    }
    o["count"] = row.Int(2);
    o["lastSeen"] = row.Int(3);
    if (row.ok()) rows.push_back(std::move(o));
    return base::Ok();
  });
  if (!st) {
    OrderedJson o = OrderedJson::object();
    o["error"] = st.error().message();
    o["rows"] = OrderedJson::array();
    return writeJSON(w, 500, o);
  }
  reply(std::move(rows));
}

void Router::handleAuditBlocked(Response& w, const Request&) {
  db::Conn* conn = storeConn();
  if (conn == nullptr) return writeJSON(w, 200, OrderedJson::array());
  const int64_t now = base::UnixSeconds(base::Now());
  const auto cancel = requestCancellation(w);

  // Rule status: the files first (the first block of an id wins), then the
  // store's rows for ids no file defines.
  const std::string dir = rulesDir();
  const std::map<std::string, std::string> files = rulesFileMap(dir);
  std::unordered_map<std::string, ruleStatus> status;
  for (const rulesOnDiskRule& rule : rulesListAllOnDisk(dir)) {
    if (status.contains(rule.ruleID)) continue;
    ruleStatus s{rule.enabled, rule.decision, std::nullopt};
    if (auto it = files.find(rule.ruleID); it != files.end() && !it->second.empty()) s.sourceFile = it->second;
    status.emplace(rule.ruleID, std::move(s));
  }
  (void)conn->QueryEach(cancel.get(), "SELECT id, enabled, decision, source_file FROM rules", {},
                        [&](const db::Row& row) -> base::Status {
                          std::string id = row.Text(0);
                          const int64_t enabled = row.Int(1);
                          std::string decision = row.Text(2);
                          const std::optional<std::string> file = row.OptText(3);
                          if (!row.ok() || status.contains(id)) return base::Ok();
                          ruleStatus s{enabled != 0, std::move(decision), std::nullopt};
                          if (file && !file->empty()) s.sourceFile = base::BaseName(*file);
                          status.emplace(std::move(id), std::move(s));
                          return base::Ok();
                        });

  struct entry {
    OrderedJson row;
    int64_t repeats = 1;
  };
  std::vector<entry> entries;
  std::unordered_map<std::string, size_t> byKey;
  // The eight-hour range of idx_audit_ts_decision picks the rows, not
  // idx_audit_decision (every block and force of the log); its decision
  // column leaves out the allows before their table rows are read.
  auto st = conn->QueryEach(
      cancel.get(),
      "SELECT tool, input, rule_id, decision, timestamp, duration_ns, duration_ms, rules_evaluated "
      "FROM audit_log INDEXED BY idx_audit_ts_decision WHERE decision IN ('block', 'force') AND timestamp >= ? "
      "ORDER BY timestamp DESC, rowid DESC LIMIT ?",
      {now - kBlockedWindowSeconds, kBlockedScanRows}, [&](const db::Row& row) -> base::Status {
        std::string tool = row.Text(0);
        std::string input = row.Text(1);
        const std::optional<std::string> ruleID = row.OptText(2);
        std::string decision = row.Text(3);
        const int64_t ts = row.Int(4);
        std::optional<int64_t> ns = row.OptInt(5);
        const std::optional<int64_t> ms = row.OptInt(6);
        const std::optional<int64_t> evaluated = row.OptInt(7);
        if (!row.ok()) return base::Ok();
        const ruleStatus* rs = nullptr;
        if (ruleID && !ruleID->empty()) {
          auto it = status.find(*ruleID);
          if (it == status.end() || !it->second.enabled ||
              (it->second.decision != "block" && it->second.decision != "force")) {
            return base::Ok();
          }
          rs = &it->second;
        }
        std::string key = decision;
        key += '\0';
        key += ruleID.value_or("");
        key += '\0';
        key += tool;
        key += '\0';
        key += input;
        if (auto it = byKey.find(key); it != byKey.end()) {
          ++entries[it->second].repeats;
          return base::Ok();
        }
        if (entries.size() >= kBlockedMaxEntries) return base::Ok();
        if (!ns && ms) ns = *ms * 1'000'000;
        OrderedJson o = OrderedJson::object();
        o["tool"] = std::move(tool);
        o["input"] = statsMaskSecrets(input);
        o["rule_id"] = optText(ruleID);
        o["decision"] = std::move(decision);
        o["timestamp"] = ts;
        o["duration_ns"] = ns ? OrderedJson(*ns) : OrderedJson();
        o["rules_evaluated"] = evaluated ? OrderedJson(*evaluated) : OrderedJson();
        o["repeat_count"] = 1;
        o["source_file"] = rs ? optText(rs->sourceFile) : OrderedJson();
        byKey.emplace(std::move(key), entries.size());
        entries.push_back({std::move(o), 1});
        return base::Ok();
      });
  if (!st) return writeJSON(w, 200, OrderedJson::array());
  OrderedJson list = OrderedJson::array();
  for (entry& e : entries) {
    e.row["repeat_count"] = e.repeats;
    list.push_back(std::move(e.row));
  }
  writeJSON(w, 200, list);
}

}  // namespace orv::server
