// The audit family: the paged activity feed, the live tail by row number,
// the degraded marker, the daemon's log, and the helpers the audit and
// statistics families share. Settings and prune (audit_config.cpp), log
// sinks (audit_sinks.cpp, audit_delivery.cpp) and rankings
// (audit_rankings.cpp) register here too. Read routes answer 200 whenever
// they can: a missing store or a failed query gives empty lists.
#include "server/routes/audit.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"
#include "debugframe/debugframe.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/rulefiles.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

constexpr int64_t kFeedDefaultLimit = 50;
constexpr int64_t kFeedMaxLimit = 1000;
// The offset cap is the largest signed 32-bit value, so a huge requested offset is clamped to it.
constexpr int64_t kFeedMaxOffset = 2'147'483'647;
constexpr int64_t kTailDefaultLimit = 50;
constexpr int64_t kTailMaxLimit = 200;
constexpr size_t kEvaldLogLines = 200;
// Five seconds in nanoseconds: the unsupported-project warning is printed at most once per this
// window across all requests.
constexpr int64_t kProjectWarnEveryNs = 5'000'000'000;
// An agent ID is this many characters of the session ID after its hyphens are removed.
constexpr size_t kAgentIDRunes = 8;

// Nanosecond time of the last printed project warning, shared by all threads; starting at 0 lets
// the first warning through.
std::atomic<int64_t> gLastProjectWarnNs{0};

// A parsed number as a whole number, rounded down; nullopt for NaN and the
// infinities. Out-of-range values saturate.
std::optional<int64_t> floorToInt64(double v) {
  // Floors, then saturates: 2^63 is exactly representable as a double, so anything at or above it
  // cannot be cast and becomes the maximum. For example, 1e20 gives INT64_MAX and -2.5 gives -3.
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  const double f = std::floor(v);
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// A missing column value becomes JSON null rather than an empty string or 0.
OrderedJson optText(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); }
OrderedJson optInt(const std::optional<int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(); }

// The columns of one feed row, as stored, in the order the page query
// selects them.
constexpr std::string_view kFeedColumns =
    "id, tool, input, rule_id, decision, timestamp, duration_ns, duration_ms, rules_evaluated, "
    "source, client, session_id, user_id, client_ip, rule_source, rule_source_file, "
    "shadowed_rule_ids, adapter_version";

// One row of the feed as its record, without "source_file" (added later);
// nullopt when a column does not read as its type.
std::optional<OrderedJson> feedRow(const db::Row& row) {
  OrderedJson o = OrderedJson::object();
  o["id"] = row.Text(0);
  o["tool"] = row.Text(1);
  o["input"] = statsMaskSecrets(row.Text(2));
  o["rule_id"] = optText(row.OptText(3));
  o["decision"] = row.Text(4);
  o["timestamp"] = row.Int(5);
  // When duration_ns is NULL, duration_ms is scaled up instead, so 12 ms reads as 12000000 ns;
  // with both NULL the field is null.
  std::optional<int64_t> ns = row.OptInt(6);
  if (!ns) {
    if (auto ms = row.OptInt(7)) ns = *ms * 1'000'000;
  }
  o["duration_ns"] = optInt(ns);
  o["rules_evaluated"] = optInt(row.OptInt(8));
  o["source"] = optText(row.OptText(9));
  o["client"] = optText(row.OptText(10));
  o["session_id"] = optText(row.OptText(11));
  o["user_id"] = optText(row.OptText(12));
  o["client_ip"] = optText(row.OptText(13));
  o["rule_source"] = optText(row.OptText(14));
  o["rule_source_file"] = optText(row.OptText(15));
  o["shadowed_rule_ids"] = optText(row.OptText(16));
  o["adapter_version"] = optText(row.OptText(17));
  // Reads record their failures in the row, so checking once after every column drops the whole
  // row instead of sending a half-filled record.
  if (!row.ok()) return std::nullopt;
  return o;
}

void auditActivityRespond(Response& w, bool envelope, OrderedJson rows, int64_t total, int64_t limit,
                          int64_t offset) {
  // A non-array is replaced so the reply is always a list, with or without the envelope.
  if (!rows.is_array()) rows = OrderedJson::array();
  if (!envelope) {
    writeJSON(w, 200, rows);
    return;
  }
  // With offset 50, 50 rows and total 120, next is 100 and is sent; with offset 100, 20 rows and
  // total 120, next is 120, which is not below total, so nextOffset is null and paging ends.
  const int64_t next = offset + static_cast<int64_t>(rows.size());
  OrderedJson o = OrderedJson::object();
  o["rows"] = std::move(rows);
  o["total"] = total;
  o["limit"] = limit;
  o["offset"] = offset;
  o["nextOffset"] = next < total ? OrderedJson(next) : OrderedJson();
  writeJSON(w, 200, o);
}

}  // namespace

// ---- shared helpers ----

int64_t auditClampInt64(std::string_view text, int64_t def, int64_t min, int64_t max) {
  // Empty, unparseable, NaN, infinite or zero input all give def; otherwise the value is floored
  // and clamped. For limit, "2.9" gives 2, "0.5" floors to 0 and gives 50, "5000" gives 1000 and
  // "-3" gives 1.
  if (text.empty()) return def;
  double v = 0;
  if (!base::ParseFloat(text, &v)) return def;
  const std::optional<int64_t> n = floorToInt64(v);
  if (!n || *n == 0) return def;
  return std::clamp(*n, min, max);
}

int64_t auditClampInt(std::string_view text, int64_t def, int64_t min, int64_t max) {
  return auditClampInt64(text, def, min, max);
}

// Accepts only JSON numbers, integers included, read as double; a numeric string such as "5" is
// rejected.
std::optional<double> auditNumber(const OrderedJson* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  return v;
}

// evald.log in the config directory is used only when the primary log is absent and that file
// exists; otherwise the primary path is returned even if it does not exist.
std::string auditEvaldLogPath() {
  const std::string primary = config::DaemonLogPath();
  if (!base::StatPath(primary).exists) {
    const std::string legacy = config::Path("evald.log");
    if (base::PathExists(legacy)) return legacy;
  }
  return primary;
}

// The loop runs while start equals the size too, so a last line without a newline is kept; blank
// segments are dropped, so "a\n\nb" gives ["a", "b"].
std::vector<std::string> auditNonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void warnUnsupportedProjectFilter(std::string_view caller, std::string_view project) {
  if (project.empty() || project == "all") return;
  const int64_t now = base::UnixNanos(base::Now());
  int64_t last = gLastProjectWarnNs.load();
  // A clock that went backwards also gives a difference under the window and suppresses the
  // warning.
  if (now - last < kProjectWarnEveryNs) return;
  // The compare-exchange fails when another thread updated the time since the load, so of racing
  // callers only one prints.
  if (!gLastProjectWarnNs.compare_exchange_strong(last, now)) return;
  const std::string line = fmt::format(
      "[orv] {}: ?project={} is not applied: the daemon keeps no session-projects table yet, so the "
      "results are unscoped (all projects); see the migration notes\n",
      caller, base::Quote(project));
  std::fputs(line.c_str(), stderr);
}

std::string statsMaskSecrets(std::string_view text) { return debugframe::MaskSecretsKeepingBearer(text); }

// Only whole integers after trimming are accepted; an explicit 0 also falls back to def.
int64_t statsParseIntDefault(std::string_view text, int64_t def) {
  if (text.empty()) return def;
  int64_t v = 0;
  if (!base::ParseInt(base::TrimSpace(text), &v) || v == 0) return def;
  return v;
}

std::string statsAgentIDFromSessionID(std::string_view sessionID) {
  // Characters, not bytes: a byte cut could split a character, and the
  // session filter's substr() in SQL counts characters.
  return std::string(base::FirstRunes(base::ReplaceAll(sessionID, "-", ""), kAgentIDRunes));
}

statsSessionKey statsParseSessionKey(std::string_view key) {
  const size_t colon = key.find(':');
  // The key splits at its first colon, so "a:b:c" gives "a" and "b:c"; a missing colon or an empty
  // half gives the default key.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size()) return {};
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1)), true};
}

// ---- routes ----

void Router::registerAudit() {
  handle("GET /api/state/activity", &Router::handleAuditActivity);
  handle("GET /api/state/activity-tail", &Router::handleAuditActivityTail);
  handle("GET /api/state/activity-degraded", &Router::handleAuditActivityDegraded);
  handle("GET /api/json/audit-config", &Router::handleAuditConfigGet);
  handle("POST /api/json/audit-config", &Router::handleAuditConfigPost);
  handle("GET /api/json/audit-sinks", &Router::handleAuditSinksGet);
  handle("POST /api/json/audit-sinks", &Router::handleAuditSinksPost);
  handle("DELETE /api/json/audit-sinks", &Router::handleAuditSinksDelete);
  handle("POST /api/json/audit-sinks/test", &Router::handleAuditSinksTest);
  handle("POST /api/json/audit/prune", &Router::handleAuditPrune);
  handle("GET /api/json/audit/top-rules", &Router::handleAuditTopRules);
  handle("GET /api/json/audit/top-blocks", &Router::handleAuditTopBlocks);
  handle("GET /api/json/blocked", &Router::handleAuditBlocked);
  handle("GET /api/json/evald-log", &Router::handleAuditEvaldLog);
}

// Null when the router has no store; every read route treats that as an empty answer.
db::Conn* Router::storeConn() const { return db_ ? db_->SQLDB() : nullptr; }

void Router::handleAuditActivity(Response& w, const Request& r) {
  const bool envelope = r.Query("envelope") == "1";
  warnUnsupportedProjectFilter("handleAuditActivity", r.Query("project"));
  const int64_t limit = auditClampInt(r.Query("limit"), kFeedDefaultLimit, 1, kFeedMaxLimit);
  // An offset of "0" maps to the default 0, so the zero rule does no harm here.
  const int64_t offset = auditClampInt(r.Query("offset"), 0, 0, kFeedMaxOffset);

  // Every value is bound; only the fixed column names go into the text.
  std::vector<std::string> values;
  std::string where;
  auto add = [&](std::string_view cond) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  };
  // Each non-empty filter adds one equality condition and one bound value in this order, and the
  // placeholders in the text follow the same order.
  for (const char* col : {"rule_id", "decision", "tool", "source", "client", "session_id", "client_ip"}) {
    std::string v = r.Query(col);
    if (v.empty()) continue;
    add(fmt::format("{} = ?", col));
    values.push_back(std::move(v));
  }
  std::optional<int64_t> before;
  // A present but blank before gives 0, which filters to timestamps below 0; a value that does not
  // parse, or parses to NaN or an infinity, adds no condition.
  if (r.HasQuery("before")) {
    const std::string given = r.Query("before");
    const std::string_view raw = base::TrimSpace(given);
    double v = 0;
    if (raw.empty()) {
      before = 0;
    } else if (base::ParseFloat(raw, &v)) {
      before = floorToInt64(v);
    }
    if (before) add("timestamp < ?");
  }
  // Tools whose names begin with two underscores are hidden; the underscores are escaped because
  // an underscore is a LIKE wildcard.
  if (r.Query("include_internal") != "1") add(R"(tool NOT LIKE '\_\_%' ESCAPE '\')");

  db::Conn* conn = storeConn();
  if (conn == nullptr) return auditActivityRespond(w, envelope, OrderedJson::array(), 0, limit, offset);
  // The count query binds only the filter values and before; limit and offset are appended after
  // it, matching the page query's two trailing placeholders.
  std::vector<db::Arg> args(values.begin(), values.end());
  if (before) args.emplace_back(*before);

  const auto cancel = requestCancellation(w);
  auto count = conn->Query(cancel.get(), "SELECT COUNT(*) FROM audit_log" + where, args);
  int64_t total = 0;
  // The count must come back as exactly one integer row; anything else answers an empty page with
  // total 0.
  const int64_t* n = count && count->rows.size() == 1 ? std::get_if<int64_t>(&count->rows[0][0]) : nullptr;
  if (n == nullptr) return auditActivityRespond(w, envelope, OrderedJson::array(), 0, limit, offset);
  total = *n;

  args.emplace_back(limit);
  args.emplace_back(offset);
  OrderedJson rows = OrderedJson::array();
  std::vector<std::string> ruleIDs;
  auto page = conn->QueryEach(
      cancel.get(),
      fmt::format("SELECT {} FROM audit_log{} ORDER BY timestamp DESC, rowid DESC LIMIT ? OFFSET ?",
                  kFeedColumns, where),
      args, [&](const db::Row& row) -> base::Status {
        if (auto o = feedRow(row)) rows.push_back(std::move(*o));
        return base::Ok();
      });
  // A failed page query still reports the counted total, with no rows.
  if (!page) return auditActivityRespond(w, envelope, OrderedJson::array(), total, limit, offset);

  // A row gets a source_file only when its rule_id is a non-empty string found in the rules
  // directory with a non-empty file name; otherwise null.
  const std::map<std::string, std::string> files = rulesFileMap(rulesDir());
  for (OrderedJson& row : rows) {
    OrderedJson file;
    if (const auto& id = row["rule_id"]; id.is_string() && !id.get_ref<const std::string&>().empty()) {
      auto it = files.find(id.get<std::string>());
      if (it != files.end() && !it->second.empty()) file = it->second;
    }
    row["source_file"] = std::move(file);
  }
  auditActivityRespond(w, envelope, std::move(rows), total, limit, offset);
}

void Router::handleAuditActivityTail(Response& w, const Request& r) {
  // A zero or unusable after means start from the beginning.
  const int64_t after =
      auditClampInt64(r.Query("after"), 0, 0, std::numeric_limits<int64_t>::max());
  const int64_t limit = auditClampInt(r.Query("limit"), kTailDefaultLimit, 1, kTailMaxLimit);
  auto reply = [&](OrderedJson rows, int64_t maxId) {
    OrderedJson o = OrderedJson::object();
    o["rows"] = std::move(rows);
    o["maxId"] = maxId;
    writeJSON(w, 200, o);
  };
  db::Conn* conn = storeConn();
  // Answering with after as maxId leaves the client's cursor where it was.
  if (conn == nullptr) return reply(OrderedJson::array(), after);
  const auto cancel = requestCancellation(w);
  OrderedJson rows = OrderedJson::array();
  int64_t maxId = after;
  auto st = conn->QueryEach(
      cancel.get(),
      "SELECT rowid, id, tool, input, decision, rule_id, timestamp, duration_ns, client FROM audit_log "
      "WHERE rowid > ? ORDER BY rowid DESC LIMIT ?",
      {after, limit}, [&](const db::Row& row) -> base::Status {
        OrderedJson o = OrderedJson::object();
        const int64_t rowid = row.Int(0);
        o["rowid"] = rowid;
        o["id"] = row.Text(1);
        o["tool"] = row.Text(2);
        const std::optional<std::string> input = row.OptText(3);
        o["input"] = input ? OrderedJson(statsMaskSecrets(*input)) : OrderedJson();
        o["decision"] = row.Text(4);
        o["rule_id"] = optText(row.OptText(5));
        o["timestamp"] = row.Int(6);
        // A NULL duration is sent as 0 here, whereas the paged feed sends null.
        o["duration_ns"] = row.OptInt(7).value_or(0);
        o["client"] = optText(row.OptText(8));
        // A row that fails to read is skipped and does not advance maxId.
        if (!row.ok()) return base::Ok();
        maxId = std::max(maxId, rowid);
        rows.push_back(std::move(o));
        return base::Ok();
      });
  if (!st) return reply(OrderedJson::array(), after);
  reply(std::move(rows), maxId);
}

void Router::handleAuditActivityDegraded(Response& w, const Request&) {
  OrderedJson notDegraded = OrderedJson::object();
  notDegraded["degraded"] = false;
  // The marker file's presence means degraded; an unreadable or malformed file, or a field of the
  // wrong kind, reads as not degraded.
  auto text = base::ReadFile(config::Path("audit-degraded.json"));
  if (!text) return writeJSON(w, 200, notDegraded);
  auto doc = base::json::Parse(*text);
  if (!doc || !(doc->is_object() || doc->is_null())) return writeJSON(w, 200, notDegraded);
  OrderedJson since, reason;
  if (doc->is_object()) {
    if (const OrderedJson* s = base::json::Field(*doc, "since"); s && !s->is_null()) {
      if (!s->is_number()) return writeJSON(w, 200, notDegraded);
      since = *s;
    }
    if (const OrderedJson* s = base::json::Field(*doc, "reason"); s && !s->is_null()) {
      if (!s->is_string()) return writeJSON(w, 200, notDegraded);
      reason = *s;
    }
  }
  OrderedJson o = OrderedJson::object();
  o["degraded"] = true;
  // A missing since is filled with the current time in milliseconds, so it moves on every poll.
  o["since"] = since.is_null() ? OrderedJson(base::UnixMillis(base::Now())) : since;
  o["reason"] = reason.is_null() ? OrderedJson("audit-worker degraded") : reason;
  writeJSON(w, 200, o);
}

void Router::handleAuditEvaldLog(Response& w, const Request&) {
  const std::string path = auditEvaldLogPath();
  OrderedJson o = OrderedJson::object();
  auto text = base::ReadFile(path);
  if (!text) {
    o["lines"] = OrderedJson::array();
    // A missing log still reports its path with no error; any other read failure sends an empty
    // path and the error message.
    if (base::Is(text.error(), base::kNotExist)) {
      o["path"] = path;
    } else {
      o["path"] = "";
      o["error"] = text.error().message();
    }
    return writeJSON(w, 200, o);
  }
  std::vector<std::string> lines = auditNonEmptyLines(*text);
  // Keeps the last 200 non-empty lines, oldest first; with 250 lines, from is 50.
  const size_t from = lines.size() > kEvaldLogLines ? lines.size() - kEvaldLogLines : 0;
  OrderedJson list = OrderedJson::array();
  for (size_t i = from; i < lines.size(); ++i) list.push_back(std::move(lines[i]));
  o["lines"] = std::move(list);
  o["path"] = path;
  writeJSON(w, 200, o);
}

}  // namespace orv::server
