// The read-only rule listings: every rule file with its rules (store rows
// in place of the blocks they were made from), per-rule hit statistics over
// a window, and today's evaluation performance.
#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "db/db.h"
#include "rules/rules.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/rule_files.h"
#include "server/routes/rule_stats.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

constexpr int64_t kDaySeconds = 86400;
// The number of most recent evaluations from today that the p95 is taken over.
constexpr int kP95Sample = 1000;

struct installedCounts {
  int64_t total = 0;
  int64_t active = 0;
  int64_t disabled = 0;
  int64_t invalid = 0;
};

// Over every rule file under dir, strictly parsed: a file that cannot be
// read or does not parse counts as invalid and adds no rules; ambient
// rules are not counted.
installedCounts rulesInstalledCountsFromDir(const std::string& dir) {
  installedCounts c;
  for (const std::string& rel : rulesScanFiles(dir)) {
    const std::string path = base::JoinPath(dir, rel);
    auto text = base::ReadFile(path);
    // Uses the strict parser, so any file it rejects or cannot read counts once in invalid and
    // adds no rules.
    auto parsed = text ? rules::ParseRulesTextStrict(*text, path) : rules::ParseResult();
    if (!text || !parsed) {
      ++c.invalid;
      continue;
    }
    for (const rules::ParsedRule& r : *parsed) {
      // Ambient rules are left out of every count.
      if (r.Ambient) continue;
      ++c.total;
      ++(r.Enabled ? c.active : c.disabled);
    }
  }
  return c;
}

}  // namespace

// Uses std::round, which rounds halves away from zero. For example, 0.125 to 2 decimals gives
// 12.5, then 13, then 0.13, and -0.125 gives -0.13.
double rulesRoundHalfAway(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// Nanoseconds to milliseconds with 2 decimals. For example, 1234567 ns gives 1.23. A missing value
// or zero gives 0.
double rulesNsToMs(std::optional<double> ns) {
  if (!ns || *ns == 0) return 0;
  return rulesRoundHalfAway(*ns / 1e6, 2);
}

// A double is truncated toward zero; a text or any other kind of value gives nullopt.
std::optional<int64_t> rulesValueInt(const db::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<double> rulesValueDouble(const db::Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::string> rulesValueText(const db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

void Router::handleJSONRules(Response& w, const Request&) {
  const std::string dir = rulesDir();
  const std::vector<std::string> files = rulesScanFiles(dir);
  std::map<std::string, std::vector<db::Rule>> byFile;
  if (auto rows = rulesListDB()) {
    for (db::Rule& row : *rows) {
      // A row whose source file does not map to a path under dir is dropped from the listing.
      std::string rel = rulesRelSourceFile(dir, row.SourceFile);
      if (!rel.empty()) byFile[rel].push_back(std::move(row));
    }
  }
  OrderedJson rulesets = OrderedJson::array();
  for (const std::string& rel : files) {
    const std::string path = base::JoinPath(dir, rel);
    const std::string content = base::ReadFile(path).value_or("");
    const auto stored = byFile.find(rel);
    OrderedJson list = OrderedJson::array();
    // For each block on disk, the store row with the same ID is shown if there is one; otherwise
    // the scanned block is shown. Rules only in the store and not in any file are never listed.
    for (const rulesObject& o : rulesScanFileObjects(content, path)) {
      const db::Rule* row = nullptr;
      if (stored != byFile.end()) {
        for (const db::Rule& candidate : stored->second) {
          if (candidate.ID == o.ID) {
            row = &candidate;
            break;
          }
        }
      }
      list.push_back(rulesObjectJSON(row != nullptr ? rulesObjectFromDB(*row) : o));
    }
    OrderedJson set = OrderedJson::object();  // keys in sorted order
    set["content"] = content;
    set["file"] = rel;
    set["rules"] = std::move(list);
    rulesets.push_back(std::move(set));
  }
  OrderedJson out = OrderedJson::object();
  out["files"] = files;
  out["rulesets"] = std::move(rulesets);
  writeJSON(w, 200, out);
}

void Router::handleJSONRulesStats(Response& w, const Request& r) {
  std::string window = base::ToLower(r.Query("window"));
  // Unknown window values, like the default, fall through to a 30-day window.
  if (window.empty()) window = "30d";
  const int64_t now = base::UnixSeconds(base::Now());
  int64_t since = now - 30 * kDaySeconds;
  if (window == "7d") since = now - 7 * kDaySeconds;
  if (window == "all") since = 0;
  if (window == "today") since = rulesStartOfDay();

  const installedCounts counts = rulesInstalledCountsFromDir(rulesDir());
  OrderedJson stats = OrderedJson::object();
  auto failed = [&](const base::Error& e) {
    Json out = Json::object();
    out["error"] = e.message();
    out["stats"] = Json::object();
    writeJSON(w, 500, out);
  };
  if (db_ && db_->SQLDB() != nullptr) {
    db::Conn& conn = *db_->SQLDB();
    // Each row's duration is duration_ns, or duration_ms scaled to nanoseconds when duration_ns is
    // null, before averaging.
    auto hits = conn.Query(
        "SELECT rule_id, COUNT(*), MAX(timestamp), AVG(COALESCE(duration_ns, duration_ms * 1000000)) "
        "FROM audit_log WHERE rule_id IS NOT NULL AND rule_id != '' AND timestamp >= ? "
        "GROUP BY rule_id",
        {since});
    if (!hits) return failed(hits.error());
    for (const auto& row : hits->rows) {
      auto id = rulesValueText(row[0]);
      auto n = rulesValueInt(row[1]);
      auto last = rulesValueInt(row[2]);
      // Rows with a missing or mistyped id, count or timestamp are skipped.
      if (!id || !n || !last) continue;
      OrderedJson e = OrderedJson::object();
      e["hits"] = *n;
      e["lastSeen"] = *last;
      e["avgDurationMs"] = rulesNsToMs(rulesValueDouble(row[3]));
      // Stays 0 unless the block/ask query below finds an entry for this rule.
      e["lastBlockAskSeen"] = 0;
      stats[*id] = std::move(e);
    }
    auto asks = conn.Query(
        "SELECT rule_id, MAX(timestamp) FROM audit_log WHERE rule_id IS NOT NULL AND rule_id != '' "
        "AND timestamp >= ? AND decision IN ('block', 'ask') GROUP BY rule_id",
        {since});
    if (!asks) return failed(asks.error());
    for (const auto& row : asks->rows) {
      auto id = rulesValueText(row[0]);
      auto last = rulesValueInt(row[1]);
      if (!id || !last) continue;
      // A rule with no entry from the first query still gets one here, with 0 hits and its
      // block/ask time as lastSeen.
      if (stats.contains(*id)) {
        stats[*id]["lastBlockAskSeen"] = *last;
        continue;
      }
      OrderedJson e = OrderedJson::object();
      e["hits"] = 0;
      e["lastSeen"] = *last;
      e["avgDurationMs"] = 0;
      e["lastBlockAskSeen"] = *last;
      stats[*id] = std::move(e);
    }
  }
  // Keys of the map in sorted order, each entry a record.
  OrderedJson sorted = OrderedJson::object();
  std::vector<std::string> ids;
  for (auto it = stats.begin(); it != stats.end(); ++it) ids.push_back(it.key());
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) sorted[id] = stats[id];

  OrderedJson out = OrderedJson::object();
  // Keys are written in alphabetical order, which OrderedJson keeps.
  out["activeRules"] = counts.active;
  out["disabledRules"] = counts.disabled;
  out["invalidFiles"] = counts.invalid;
  out["sinceSec"] = since;
  out["stats"] = std::move(sorted);
  out["totalRules"] = counts.total;
  out["window"] = window;
  writeJSON(w, 200, out);
}

void Router::handleJSONRulesPerformance(Response& w, const Request&) {
  // Rule counts come from the files on disk, not the store, so they are reported even without a
  // database.
  const std::vector<rulesOnDiskRule> list = rulesListAllOnDisk(rulesDir());
  const int64_t total = static_cast<int64_t>(list.size());
  const int64_t active = std::count_if(list.begin(), list.end(), [](const auto& b) { return b.enabled; });
  double avgMs = 0;
  double p95Ms = 0;
  int64_t today = 0;
  int64_t allTime = 0;
  if (db_ && db_->SQLDB() != nullptr) {
    db::Conn& conn = *db_->SQLDB();
    const int64_t start = rulesStartOfDay();
    if (auto q = conn.Query(
            "SELECT AVG(COALESCE(duration_ns, duration_ms * 1000000)), COUNT(*) FROM audit_log "
            "WHERE timestamp >= ?",
            {start});
        q && !q->rows.empty()) {
      avgMs = rulesNsToMs(rulesValueDouble(q->rows[0][0]));
      today = rulesValueInt(q->rows[0][1]).value_or(0);
    }
    // At most the newest 1000 evaluations from today; missing and non-positive durations are
    // dropped.
    if (auto q = conn.Query(
            "SELECT COALESCE(duration_ns, duration_ms * 1000000) FROM audit_log WHERE timestamp >= ? "
            "ORDER BY timestamp DESC LIMIT ?",
            {start, kP95Sample})) {
      std::vector<double> durations;
      for (const auto& row : q->rows) {
        if (auto d = rulesValueDouble(row[0]); d && *d > 0) durations.push_back(*d);
      }
      if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        const size_t n = durations.size();
        // The index is floor(n * 0.95), clamped to the last element. For example, n=100 gives 95,
        // n=20 gives 19 (the largest), and n=1 gives 0.
        const size_t at = std::min(n - 1, static_cast<size_t>(std::floor(static_cast<double>(n) * 0.95)));
        p95Ms = rulesRoundHalfAway(durations[at] / 1e6, 2);
      }
    }
    // Counts every audit row, with no time filter.
    if (auto q = conn.Query("SELECT COUNT(*) FROM audit_log"); q && !q->rows.empty()) {
      allTime = rulesValueInt(q->rows[0][0]).value_or(0);
    }
  }
  Json out = Json::object();
  out["totalRules"] = total;
  out["activeRules"] = active;
  out["disabledRules"] = total - active;
  out["avgEvalMs"] = avgMs;
  out["p95EvalMs"] = p95Ms;
  // Today's average divided evenly over the active rules, to 3 decimals. For example, 1.5 ms over
  // 6 active rules gives 0.25; with no active rules it is 0.
  out["perRuleMs"] = active > 0 ? rulesRoundHalfAway(avgMs / static_cast<double>(active), 3) : 0.0;
  out["evalsToday"] = today;
  out["evalsAllTime"] = allTime;
  writeJSON(w, 200, out);
}

}  // namespace orv::server
