// The live session graph's routes besides the event stream: the backfill
// that rebuilds a window's evaluations and lifecycle events from the audit
// log, one session's audit rows, and the close action, which writes a
// close row for every session still open in the last hour and announces
// the closes as "session-lifecycle".
#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "db/db.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"
#include "server/routes/sessions.h"
#include "server/token.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// One hour in milliseconds: the default backfill window before until_ms.
constexpr int64_t kBackfillWindowMs = 3'600'000;
constexpr int64_t kBackfillDefaultLimit = 200;
constexpr int64_t kBackfillMaxLimit = 2000;
constexpr int64_t kSessionAuditDefaultLimit = 200;
constexpr int64_t kSessionAuditMaxLimit = 500;
constexpr size_t kPreviewRunes = 160;
constexpr size_t kMessageRunes = 120;
// Only the first 32 keys of a close request are used.
constexpr size_t kCloseMaxKeys = 32;
// A session counts as open for the close action only if it made a call within this many seconds.
constexpr int64_t kCloseWindowSeconds = 3600;
// The close events are stamped just past now, so that a graph that drew
// the session's last call this millisecond still puts the close after it.
constexpr int64_t kCloseStampAheadMs = 50;
// This object's "event":"close" is what the sessions list (isCloseMarker) and the detail's close
// count recognise.
constexpr std::string_view kCloseInput = R"({"event":"close","cwd":"dashboard"})";

// Decisions outside this list, such as "close" or an empty text, are reported as "allow" by
// statsCoerceDecision.
constexpr std::string_view kKnownDecisions[] = {"allow", "block", "ask", "log", "force", "shadow"};


std::string statsCoerceDecision(std::string_view d) {
  for (std::string_view k : kKnownDecisions) {
    if (d == k) return std::string(d);
  }
  return "allow";
}

// A quarter token per character, halves rounded up: (n + 2) / 4 in whole
// numbers, which keeps the math library out of the program.
int64_t statsEstimateTokens(std::string_view s) {
  // For example, 5 runes give 7 / 4 = 1, while 0 or 1 rune gives 0. The backfill then omits
  // input_tokens.
  return (static_cast<int64_t>(base::RuneCount(s)) + 2) / 4;
}

// Backfilled bursts carry all-zero counters. OrderedJson keeps insertion order, so the keys come
// out in this order.
OrderedJson statsBackfillZeroCounters() {
  OrderedJson c = OrderedJson::object();
  for (const char* k : {"allow", "ask", "block", "force", "log", "shadow", "total"}) c[k] = 0;
  return c;
}

// An absent or unparsable value gives nullopt. The caller then uses its default instead of
// rejecting the request.
std::optional<int64_t> parseMillis(const Request& r, std::string_view name) {
  if (!r.HasQuery(name)) return std::nullopt;
  int64_t v = 0;
  if (!base::ParseInt(r.Query(name), &v)) return std::nullopt;
  return v;
}

// session_id becomes JSON null when absent and agent_id is left out when empty. The key still
// names the agent, so client "x" with no session id gives "x:solo".
OrderedJson lifecyclePayload(std::string event, int64_t tsMs, const std::string& client,
                             const std::optional<std::string>& sessionID) {
  const std::string agent = sessionID ? statsAgentIDFromSessionID(*sessionID) : std::string();
  OrderedJson p = OrderedJson::object();
  p["event"] = std::move(event);
  p["ts_ms"] = tsMs;
  p["client"] = client;
  p["session_id"] = sessionID ? OrderedJson(*sessionID) : OrderedJson();
  if (!agent.empty()) p["agent_id"] = agent;
  p["session_key"] = statsMakeSessionKey(client, agent);
  return p;
}

void handleStatsGraphBackfill(Router& router, Response& w, const Request& r) {
  const int64_t nowMs = base::UnixMillis(base::Now());
  const int64_t until = parseMillis(r, "until_ms").value_or(nowMs);
  // An until within an hour of the lowest number has no hour before it
  // (the subtraction would overflow): that window starts before 1970.
  const int64_t since = parseMillis(r, "since_ms")
                            .value_or(until < std::numeric_limits<int64_t>::min() + kBackfillWindowMs
                                          ? -1
                                          : until - kBackfillWindowMs);
  // This also rejects an explicit negative since_ms and the -1 fallback above.
  if (since < 0 || until < since) return writeError(w, 400, "invalid since_ms/until_ms");
  // A missing or bad limit becomes 200, and any value is clamped to 1..2000.
  const int64_t limit = std::clamp<int64_t>(statsParseIntDefault(r.Query("limit"), kBackfillDefaultLimit), 1,
                                            kBackfillMaxLimit);
  const std::string client = r.Query("client");

  OrderedJson bursts = OrderedJson::array();
  OrderedJson lifecycle = OrderedJson::array();
  // Without a store connection the response is still 200, with empty bursts and lifecycle.
  if (db::Conn* conn = router.storeConn()) {
    struct graphRow {
      std::string id, tool;
      std::optional<std::string> input, ruleID;
      std::string decision;
      int64_t ts = 0;
      std::optional<int64_t> durationNs;
      std::optional<std::string> client, sessionID, ruleMessage;
      std::optional<int64_t> linesAdded, linesRemoved;
    };
    std::vector<graphRow> rows;
    // The audit log stores seconds, so the millisecond bounds are divided down with truncation.
    // For example, since_ms 1500 becomes second 1, and rows at second 1 are included.
    std::vector<db::Arg> args{since / 1000, until / 1000};
    std::string sql =
        "SELECT a.id, a.tool, a.input, a.rule_id, a.decision, a.timestamp, "
        "COALESCE(a.duration_ns, a.duration_ms * 1000000), a.client, a.session_id, r.message, "
        "a.lines_added, a.lines_removed FROM audit_log a LEFT JOIN rules r ON r.id = a.rule_id "
        "WHERE a.timestamp >= ? AND a.timestamp <= ?";
    if (!client.empty()) {
      sql += " AND a.client = ?";
      args.emplace_back(client);
    }
    // Newest first, so LIMIT keeps the latest rows of the window. They are reversed to
    // oldest-first below.
    sql += " ORDER BY a.timestamp DESC, a.rowid DESC LIMIT ?";
    args.emplace_back(limit);
    const auto cancel = requestCancellation(w);
    auto st = conn->QueryEach(cancel.get(), sql, args, [&](const db::Row& row) -> base::Status {
      graphRow g{.id = row.Text(0),
                 .tool = row.Text(1),
                 .input = row.OptText(2),
                 .ruleID = row.OptText(3),
                 .decision = row.Text(4),
                 .ts = row.Int(5),
                 .durationNs = row.OptInt(6),
                 .client = row.OptText(7),
                 .sessionID = row.OptText(8),
                 .ruleMessage = row.OptText(9),
                 .linesAdded = row.OptInt(10),
                 .linesRemoved = row.OptInt(11)};
      if (row.ok()) rows.push_back(std::move(g));
      return base::Ok();
    });
    // A failed query drops even the rows already read, so the reply is empty rather than partial.
    if (!st) rows.clear();
    std::reverse(rows.begin(), rows.end());

    for (const graphRow& g : rows) {
      const std::string clientName = g.client && !g.client->empty() ? *g.client : "generic";
      // Lifecycle rows go only to the lifecycle array. A row whose input is not an object with a
      // non-empty string "event" is dropped entirely.
      if (g.tool == kSessionLifecycleTool) {
        auto doc = base::json::Parse(g.input.value_or(""));
        if (!doc || !doc->is_object()) continue;
        auto ev = doc->find("event");
        if (ev == doc->end() || !ev->is_string() || ev->get_ref<const std::string&>().empty()) continue;
        lifecycle.push_back(lifecyclePayload(ev->get<std::string>(), g.ts * 1000, clientName, g.sessionID));
        continue;
      }
      const std::string input = g.input.value_or("");
      OrderedJson b = OrderedJson::object();
      b["ts_ms"] = g.ts * 1000;
      b["decision"] = statsCoerceDecision(g.decision);
      b["rule_id"] = g.ruleID ? OrderedJson(*g.ruleID) : OrderedJson();
      b["tool"] = g.tool;
      b["duration_ns"] = g.durationNs.value_or(0);
      b["client"] = clientName;
      b["counters"] = statsBackfillZeroCounters();
      // Secrets are masked over the whole input first, and the masked text is then cut to 160
      // runes.
      b["input_preview"] = sessionsMaskThenCut(input, kPreviewRunes);
      if (std::string agent = g.sessionID ? statsAgentIDFromSessionID(*g.sessionID) : ""; !agent.empty()) {
        b["agent_id"] = std::move(agent);
      }
      b["audit_id"] = g.id;
      // The token estimate uses the unmasked input. A zero estimate leaves the field out.
      if (int64_t tokens = statsEstimateTokens(input); tokens != 0) b["input_tokens"] = tokens;
      if (g.ruleMessage && !g.ruleMessage->empty()) b["message"] = statsTruncRunes(*g.ruleMessage, kMessageRunes);
      if (g.linesAdded) b["lines_added"] = *g.linesAdded;
      if (g.linesRemoved) b["lines_removed"] = *g.linesRemoved;
      bursts.push_back(std::move(b));
    }
  }

  OrderedJson o = OrderedJson::object();
  o["arch"] = base::kMachineArch;
  o["bursts"] = std::move(bursts);
  o["historical"] = true;
  o["host"] = base::Hostname();
  o["lifecycle"] = std::move(lifecycle);
  o["os"] = "linux";
  // since and until are echoed in milliseconds, as resolved from the query or the defaults.
  o["since"] = since;
  o["until"] = until;
  writeJSON(w, 200, o);
}

void handleStatsGraphSessionAudit(Router& router, Response& w, const Request& r) {
  const std::string keyText = r.Query("session_key");
  // The limit is clamped to 1..500. If no session id matches the key, the filter is not built and
  // the reply is an empty row list with 200, unlike the detail route's 404.
  if (keyText.empty()) return writeError(w, 400, "session_key required");
  const statsSessionKey key = statsParseSessionKey(keyText);
  if (!key.ok) return writeError(w, 400, "invalid session_key");
  const int64_t limit = std::clamp<int64_t>(statsParseIntDefault(r.Query("limit"), kSessionAuditDefaultLimit), 1,
                                            kSessionAuditMaxLimit);
  OrderedJson rows = OrderedJson::array();
  if (db::Conn* conn = router.storeConn()) {
    const auto cancel = requestCancellation(w);
    if (auto filter = SessionFilter::Build(*conn, cancel.get(), key.client, key.agentID)) {
      rows = statsSessionAuditRows(conn, cancel.get(), *filter, limit);
    }
  }
  OrderedJson o = OrderedJson::object();
  o["rows"] = std::move(rows);
  o["session_key"] = keyText;
  writeJSON(w, 200, o);
}

void handleStatsGraphCloseSessions(Router& router, Response& w, const Request& r) {
  // No usable key list means every open session.
  std::set<std::string> wanted;
  // A list holding any non-string entry is ignored as a whole, which closes every open session.
  // Duplicate keys collapse in the set.
  if (auto body = readJSONBody(r); body && body->is_object()) {
    if (const OrderedJson* keys = base::json::Field(*body, "session_keys"); keys && keys->is_array()) {
      bool allText = true;
      for (const auto& k : *keys) allText = allText && k.is_string();
      if (allText) {
        for (size_t i = 0; i < keys->size() && i < kCloseMaxKeys; ++i) {
          wanted.insert((*keys)[i].get<std::string>());
        }
      }
    }
  }
  auto reply = [&](OrderedJson events) {
    OrderedJson o = OrderedJson::object();
    // The closed count is the number of close rows actually written and announced.
    o["closed"] = events.size();
    o["events"] = std::move(events);
    writeJSON(w, 200, o);
  };
  db::DB* store = router.db();
  db::Conn* conn = router.storeConn();
  // With no database, the reply is 200 with closed 0.
  if (store == nullptr || conn == nullptr) return reply(OrderedJson::array());

  struct openGroup {
    std::optional<std::string> client, sessionID;
    int64_t last = 0;
  };
  std::vector<openGroup> groups;
  const int64_t now = base::UnixSeconds(base::Now());
  const auto cancel = requestCancellation(w);
  (void)conn->QueryEach(cancel.get(),
                        "SELECT client, session_id, MAX(timestamp) FROM audit_log "
                        "WHERE tool != '__session' AND timestamp >= ? GROUP BY client, session_id",
                        {now - kCloseWindowSeconds}, [&](const db::Row& row) -> base::Status {
                          openGroup g{row.OptText(0), row.OptText(1), row.Int(2)};
                          if (row.ok()) groups.push_back(std::move(g));
                          return base::Ok();
                        });

  // A lifecycle row at or after the last call (any client's) settles the
  // session id: it was ended or closed already.
  std::set<std::string> settled;
  for (const openGroup& g : groups) {
    if (!g.sessionID || g.sessionID->empty()) continue;
    // A failed lookup leaves the session unsettled, so it may still get a close row.
    auto hit = conn->Query(cancel.get(),
                           "SELECT 1 FROM audit_log WHERE session_id = ? AND tool = '__session' "
                           "AND timestamp >= ? LIMIT 1",
                           {*g.sessionID, g.last});
    if (hit && !hit->rows.empty()) settled.insert(*g.sessionID);
  }

  // All closes of one request share this one millisecond stamp. The rows themselves store whole
  // seconds.
  const int64_t tsMs = base::UnixMillis(base::Now()) + kCloseStampAheadMs;
  std::set<std::string> done;
  OrderedJson events = OrderedJson::array();
  for (const openGroup& g : groups) {
    // Groups without a client or session id are never closed here, so solo sessions stay as they
    // are.
    if (!g.client || g.client->empty() || !g.sessionID || g.sessionID->empty()) continue;
    if (settled.contains(*g.sessionID)) continue;
    const std::string agent = statsAgentIDFromSessionID(*g.sessionID);
    const std::string key = statsMakeSessionKey(*g.client, agent);
    if (!wanted.empty() && !wanted.contains(key)) continue;
    // One close per key. Two session ids of one client that map to the same agent id share a key,
    // so only the first group met gets a row.
    if (!done.insert(key).second) continue;
    db::AuditEntry e;
    e.ID = randomUUID();
    e.Tool = std::string(kSessionLifecycleTool);
    e.Input = statsMaskSecrets(kCloseInput);
    e.Decision = "allow";
    e.Timestamp = base::UnixSeconds(base::Now());
    e.DurationNS = 0;
    e.RulesEvaluated = 0;
    e.Source = "daemon";
    e.Client = g.client;
    e.SessionID = g.sessionID;
    // A close that is not in the log did not happen: announcing it would
    // show a session as closed that the list and later backfills still
    // find open.
    if (auto st = store->LogAudit(e); !st) {
      std::fprintf(stderr, "graph close-sessions: persist close row for %s failed, not closed: %s\n",
                   key.c_str(), st.error().message().c_str());
      continue;
    }
    // The announced payload has the same shape as the backfill's lifecycle entries.
    events.push_back(lifecyclePayload("close", tsMs, *g.client, g.sessionID));
  }
  // Nothing is broadcast when no close was written.
  if (!events.empty()) {
    OrderedJson payload = OrderedJson::object();
    payload["events"] = events;
    router.broadcast("session-lifecycle", payload);
  }
  reply(std::move(events));
}

}  // namespace

void Router::registerSessionGraph() {
  handle("GET /api/json/graph/backfill",
         [this](Response& w, const Request& r) { handleStatsGraphBackfill(*this, w, r); });
  handle("GET /api/json/graph/session-audit",
         [this](Response& w, const Request& r) { handleStatsGraphSessionAudit(*this, w, r); });
  handle("POST /api/json/graph/close-sessions",
         [this](Response& w, const Request& r) { handleStatsGraphCloseSessions(*this, w, r); });
}

}  // namespace orv::server
