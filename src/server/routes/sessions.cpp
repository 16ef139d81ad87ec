// The agents' sessions: the audit rows grouped by client and session id,
// listed with their counts, top tool and rule, and described one at a time
// (tools, rules, latency buckets, the newest audit rows); and the machine's
// fingerprint. Read-only: nothing here writes the store.
//
// The list reads the log once and groups it here rather than in SQL: the
// grouped queries sort the whole log in a temporary tree, several times the
// cost of one pass. The detail narrows its rows on the session-id index
// before any of its queries run (see SessionFilter).
#include "server/routes/sessions.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/text.h"
#include "base/time.h"
#include "config/telemetry.h"
#include "db/db.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// The list's page size defaults to 100 and is clamped to 1..500.
constexpr int64_t kListDefaultLimit = 100;
constexpr int64_t kListMaxLimit = 500;
constexpr int64_t kAuditDefaultLimit = 200;
constexpr int64_t kAuditMaxLimit = 500;
constexpr size_t kDetailTopTools = 10;
constexpr int64_t kDetailTopRules = 10;
// The agent text used for a session with no session id or an empty one. It appears in both the
// keys and the filters.
constexpr std::string_view kAgentSolo = "solo";

OrderedJson optText(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); }
OrderedJson optInt(const std::optional<int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(); }

// Whether a lifecycle row closes its session: the decision says so, or its
// input is an object whose "event" is "close" (what the close action and
// the hooks write).
bool isCloseMarker(std::string_view decision, const std::optional<std::string>& input) {
  // A "close" decision ends the check. The substring test then avoids parsing most inputs, which
  // cannot match without that text.
  if (decision == "close") return true;
  if (!input || input->find("close") == std::string::npos) return false;
  auto doc = base::json::Parse(*input);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("event");
  // The event must equal "close" exactly. Other events, or a non-string event, do not close the
  // session.
  return it != doc->end() && it->is_string() && it->get_ref<const std::string&>() == "close";
}

// Tool names and rule ids, numbered as they are first met, so that a
// group counts them in a small flat list instead of a tree of texts.
class nameTable {
 public:
  // Ids are handed out in first-seen order: "Bash", "Read", "Bash" get 0, 1, 0. names_ points at
  // the map's keys, and those stay put when the map rehashes.
  int id(std::string&& name) {
    auto [it, fresh] = ids_.try_emplace(std::move(name), static_cast<int>(names_.size()));
    if (fresh) names_.push_back(&it->first);
    return it->second;
  }
  // The id must have come from id() on this same table.
  const std::string& name(int id) const { return *names_[static_cast<size_t>(id)]; }

 private:
  std::unordered_map<std::string, int> ids_;
  std::vector<const std::string*> names_;
};

using hitList = std::vector<std::pair<int, int64_t>>;  // name id, hits

// A linear scan that appends a new id with one hit. Entries stay in first-hit order.
void countHit(hitList& hits, int id) {
  for (auto& [i, n] : hits) {
    if (i == id) {
      ++n;
      return;
    }
  }
  hits.emplace_back(id, 1);
}

// One (client, session id) group of the list.
struct sessionGroup {
  std::string client;
  std::optional<std::string> sessionID;
  // The sentinels give way to the first row's timestamp, since every grouped row updates started
  // and ended.
  int64_t started = std::numeric_limits<int64_t>::max();
  int64_t ended = std::numeric_limits<int64_t>::min();
  // Stays empty for a group that has only lifecycle rows. The list's closed test then needs only a
  // close marker.
  std::optional<int64_t> lastCall;  // the latest non-lifecycle row
  int64_t evals = 0, allowed = 0, blocked = 0, asked = 0, forced = 0;
  hitList tools, rules;
};

// An absent session id and an empty one give the same text, so both solo groups of a client merge
// here. For example, client "c" gives "c\0" in both cases.
std::string mergedKey(std::string_view client, const std::optional<std::string>& sid) {
  std::string k(client);
  k.push_back('\0');
  if (sid) k += *sid;
  return k;
}

// The name with the most hits over the lists; among equal counts the
// first by name, as a grouped query sorted by name would return them.
std::optional<std::string> topOf(const std::vector<const hitList*>& lists, const nameTable& names) {
  std::optional<std::string> best;
  int64_t bestHits = 0;
  for (const hitList* l : lists) {
    std::vector<std::pair<const std::string*, int64_t>> sorted;
    for (const auto& [id, n] : *l) sorted.emplace_back(&names.name(id), n);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [name, n] : sorted) {
      if (!best || n > bestHits) {
        best = *name;
        bestHits = n;
      }
    }
  }
  return best;
}

// total counts every group before paging.
OrderedJson pageEnvelope(OrderedJson sessions, int64_t total, int64_t limit, int64_t offset) {
  OrderedJson o = OrderedJson::object();
  o["limit"] = limit;
  o["offset"] = offset;
  o["sessions"] = std::move(sessions);
  o["total"] = total;
  return o;
}

OrderedJson notFound(std::string_view key) {
  OrderedJson o = OrderedJson::object();
  o["error"] = "session not found";
  o["session_key"] = key;
  return o;
}

std::string latencyBucketOf(const std::optional<int64_t>& ns) {
  // A row with no duration is counted as slowest. The bounds are exclusive: exactly 1,000,000 ns
  // is "1-10ms".
  if (!ns) return ">1s";
  if (*ns < 1'000'000) return "<1ms";
  if (*ns < 10'000'000) return "1-10ms";
  if (*ns < 100'000'000) return "10-100ms";
  if (*ns < 1'000'000'000) return "100ms-1s";
  return ">1s";
}

void handleStatsFingerprint(Response& w, const Request&) {
  OrderedJson o = OrderedJson::object();
  o["fingerprint"] = config::MachineFingerprint();
  writeJSON(w, 200, o);
}

void handleStatsSessionsList(Router& router, Response& w, const Request& r) {
  // The project filter is only warned about and never applied.
  if (std::string project = r.Query("project"); !project.empty()) {
    warnUnsupportedProjectFilter("handleStatsSessionsList", project);
  }
  const int64_t limit =
      std::clamp<int64_t>(statsParseIntDefault(r.Query("limit"), kListDefaultLimit), 1, kListMaxLimit);
  // A negative offset becomes 0.
  const int64_t offset = std::max<int64_t>(statsParseIntDefault(r.Query("offset"), 0), 0);
  db::Conn* conn = router.storeConn();
  // Without a connection the reply is an empty page with total 0 and status 200.
  if (conn == nullptr) return writeJSON(w, 200, pageEnvelope(OrderedJson::array(), 0, limit, offset));

  std::vector<sessionGroup> groups;
  std::unordered_map<std::string, size_t> index;
  std::unordered_map<std::string, int64_t> lastClose;  // merged key -> newest closed marker
  nameTable tools, rules;
  std::string key;
  // last is reassigned right after every push_back, so it never points into a buffer that groups
  // has since reallocated.
  sessionGroup* last = nullptr;  // rows of one session tend to come in runs
  const auto cancel = requestCancellation(w);
  // The decision and the lifecycle test come as small numbers, so a row
  // costs four texts at most.
  auto st = conn->QueryEach(
      cancel.get(),
      "SELECT client, session_id, tool, rule_id, timestamp, "
      "CASE decision WHEN 'allow' THEN 1 WHEN 'block' THEN 2 WHEN 'ask' THEN 3 WHEN 'force' THEN 4 "
      "WHEN 'close' THEN 5 ELSE 0 END, "
      "CASE WHEN tool = '__session' THEN input END FROM audit_log "
      "WHERE client IS NOT NULL AND client != ''",
      {}, [&](const db::Row& row) -> base::Status {
        std::string client = row.Text(0);
        std::optional<std::string> sid = row.OptText(1);
        const int64_t ts = row.Int(4);
        const int64_t decision = row.Int(5);
        // Rows that fail to read are skipped, not counted.
        if (!row.ok()) return base::Ok();
        sessionGroup* g = last;
        if (g == nullptr || g->client != client || g->sessionID != sid) {
          // This key marks a present id with '\1', unlike mergedKey. An absent id and an empty one
          // therefore stay separate groups here: "c\0" versus "c\0\1".
          key.assign(client);
          key.push_back('\0');
          if (sid) {
            key.push_back('\1');
            key += *sid;
          }
          auto it = index.find(key);
          if (it == index.end()) {
            it = index.emplace(key, groups.size()).first;
            groups.push_back({.client = std::move(client), .sessionID = std::move(sid)});
          }
          g = last = &groups[it->second];
        }
        // Lifecycle rows widen started and ended too, so a close row can be a session's latest
        // activity.
        g->started = std::min(g->started, ts);
        g->ended = std::max(g->ended, ts);
        std::optional<std::string> input = row.OptText(6);
        if (input) {  // a lifecycle row
          if (isCloseMarker(decision == 5 ? "close" : "", input)) {
            // Closes are stored under the merged key, so a close seen in either solo group applies
            // to both.
            int64_t& at = lastClose.try_emplace(mergedKey(g->client, g->sessionID),
                                                std::numeric_limits<int64_t>::min())
                              .first->second;
            at = std::max(at, ts);
          }
          return base::Ok();
        }
        std::string tool = row.Text(2);
        std::optional<std::string> rule = row.OptText(3);
        if (!row.ok()) return base::Ok();
        g->lastCall = std::max(g->lastCall.value_or(ts), ts);
        ++g->evals;
        // Close and unknown decisions count as evals only, under none of the four outcomes.
        switch (decision) {
          case 1: ++g->allowed; break;
          case 2: ++g->blocked; break;
          case 3: ++g->asked; break;
          case 4: ++g->forced; break;
          default: break;
        }
        countHit(g->tools, tools.id(std::move(tool)));
        // Empty rule ids are not counted toward the top rule.
        if (rule && !rule->empty()) countHit(g->rules, rules.id(std::move(*rule)));
        return base::Ok();
      });
  // A failed scan returns 500 with an error, not a partial list.
  if (!st) {
    OrderedJson o = OrderedJson::object();
    o["error"] = "sessions list failed";
    o["sessions"] = OrderedJson::array();
    o["total"] = 0;
    return writeJSON(w, 500, o);
  }

  // Newest activity first; equal times in a fixed order so pages hold.
  std::vector<const sessionGroup*> order;
  order.reserve(groups.size());
  for (const sessionGroup& g : groups) order.push_back(&g);
  // std::optional sorts an absent value before any present one, so a client's no-id group comes
  // first among equals.
  std::sort(order.begin(), order.end(), [](const sessionGroup* a, const sessionGroup* b) {
    if (a->ended != b->ended) return a->ended > b->ended;
    if (a->client != b->client) return a->client < b->client;
    return a->sessionID < b->sessionID;  // no session id first
  });

  // The top tool and rule are looked up per client and session id with a
  // missing id read as the empty one, so the two "solo" groups of a client
  // share them: the first met of the two wins a tie.
  std::unordered_map<std::string, std::vector<const sessionGroup*>> merged;
  for (const sessionGroup& g : groups) merged[mergedKey(g.client, g.sessionID)].push_back(&g);
  for (auto& [k, list] : merged) {
    // Putting the absent-id group first makes its hits win the ties in topOf.
    std::sort(list.begin(), list.end(),
              [](const sessionGroup* a, const sessionGroup* b) { return a->sessionID < b->sessionID; });
  }

  const int64_t now = base::UnixSeconds(base::Now());
  const int64_t total = static_cast<int64_t>(order.size());
  // For example, with 7 groups, offset 5 and limit 100, the page holds groups 5 and 6. An offset
  // of 7 or more gives an empty page.
  const int64_t from = std::min(offset, total);
  const int64_t to = std::min(total, from + limit);
  OrderedJson page = OrderedJson::array();
  for (int64_t i = from; i < to; ++i) {
    const sessionGroup& g = *order[static_cast<size_t>(i)];
    const std::string mk = mergedKey(g.client, g.sessionID);
    std::vector<const hitList*> toolHits, ruleHits;
    for (const sessionGroup* m : merged[mk]) {
      toolHits.push_back(&m->tools);
      ruleHits.push_back(&m->rules);
    }
    bool closed = false;
    // Closed when a close exists and there was no call, or the newest close is no earlier than the
    // last call. For example, a last call at 100 and a close at 100 count as closed, while a call
    // at 101 reopens the session.
    if (auto c = lastClose.find(mk); c != lastClose.end()) closed = !g.lastCall || c->second >= *g.lastCall;
    const std::string agent =
        g.sessionID && !g.sessionID->empty() ? statsAgentIDFromSessionID(*g.sessionID) : std::string(kAgentSolo);
    OrderedJson e = OrderedJson::object();
    e["session_key"] = g.client + ":" + agent;
    e["session_id"] = optText(g.sessionID);
    e["client"] = g.client;
    e["agent_id"] = agent;
    e["started_at"] = g.started;
    e["ended_at"] = g.ended;
    e["duration_s"] = std::max<int64_t>(g.ended - g.started, 0);
    e["evals"] = g.evals;
    e["allowed"] = g.allowed;
    e["blocked"] = g.blocked;
    e["asked"] = g.asked;
    e["forced"] = g.forced;
    e["top_tool"] = optText(topOf(toolHits, tools));
    e["top_rule"] = optText(topOf(ruleHits, rules));
    // The session is active only if it is not closed and its latest row, lifecycle rows included,
    // is newer than kSessionActiveSeconds.
    e["is_active"] = !closed && now - g.ended < kSessionActiveSeconds;
    e["project_id"] = "__unspecified__";
    e["project_label"] = "Unspecified";
    page.push_back(std::move(e));
  }
  writeJSON(w, 200, pageEnvelope(std::move(page), total, limit, offset));
}

void handleStatsSessionsDetail(Router& router, Response& w, const Request& r) {
  const std::string keyText = r.Query("session_key");
  if (keyText.empty()) return writeError(w, 400, "session_key required");
  const statsSessionKey key = statsParseSessionKey(keyText);
  if (!key.ok) return writeError(w, 400, "invalid session_key");
  const int64_t auditLimit =
      std::clamp<int64_t>(statsParseIntDefault(r.Query("audit_limit"), kAuditDefaultLimit), 1, kAuditMaxLimit);
  db::Conn* conn = router.storeConn();
  // A missing connection, or a key that matches no session id, gives 404, as does a session with
  // no calls.
  if (conn == nullptr) return writeJSON(w, 404, notFound(keyText));
  const auto cancel = requestCancellation(w);
  const std::optional<SessionFilter> filter = SessionFilter::Build(*conn, cancel.get(), key.client, key.agentID);
  if (!filter) return writeJSON(w, 404, notFound(keyText));
  // The filter's SQL refers to the table as "a", so every query below uses that alias and passes
  // filter->args() first.
  const std::string& where = filter->sql();

  // Summary: a matching row must exist and at least one must be a call.
  std::optional<std::string> sessionID;
  int64_t started = 0, ended = 0, evals = 0, allowed = 0, blocked = 0, asked = 0, forced = 0, lastCall = 0;
  bool found = false;
  (void)conn->QueryEach(
      cancel.get(),
      "SELECT MIN(a.session_id), MIN(a.timestamp), MAX(a.timestamp), "
      "TOTAL(a.tool != '__session'), TOTAL(a.tool != '__session' AND a.decision = 'allow'), "
      "TOTAL(a.tool != '__session' AND a.decision = 'block'), "
      "TOTAL(a.tool != '__session' AND a.decision = 'ask'), "
      "TOTAL(a.tool != '__session' AND a.decision = 'force'), "
      "MAX(CASE WHEN a.tool != '__session' THEN a.timestamp END) FROM audit_log a WHERE " + where,
      filter->args(), [&](const db::Row& row) -> base::Status {
        sessionID = row.OptText(0);
        started = row.Int(1);
        ended = row.Int(2);
        // SQLite's TOTAL returns a floating-point sum, so the counts are read as doubles and
        // converted.
        evals = static_cast<int64_t>(row.Double(3));
        allowed = static_cast<int64_t>(row.Double(4));
        blocked = static_cast<int64_t>(row.Double(5));
        asked = static_cast<int64_t>(row.Double(6));
        forced = static_cast<int64_t>(row.Double(7));
        // With no calls this stays 0, but such a session was already turned away as not found.
        lastCall = row.OptInt(8).value_or(0);
        found = row.ok();
        return base::Ok();
      });
  if (!found || evals == 0) return writeJSON(w, 404, notFound(keyText));

  // Tools, highest count first; past the tenth they are summed as "other".
  OrderedJson top = OrderedJson::array();
  int64_t other = 0;
  size_t toolCount = 0;
  (void)conn->QueryEach(cancel.get(),
                        "SELECT a.tool, COUNT(*) AS n FROM audit_log a WHERE " + where +
                            " AND a.tool != '__session' GROUP BY a.tool ORDER BY n DESC, a.tool",
                        filter->args(), [&](const db::Row& row) -> base::Status {
                          std::string tool = row.Text(0);
                          const int64_t hits = row.Int(1);
                          if (!row.ok()) return base::Ok();
                          // Only the first ten tools are listed. For example, 13 tools give 10
                          // entries, with the other 3 summed into "other".
                          if (toolCount++ < kDetailTopTools) {
                            OrderedJson t = OrderedJson::object();
                            t["tool"] = std::move(tool);
                            t["hits"] = hits;
                            top.push_back(std::move(t));
                          } else {
                            other += hits;
                          }
                          return base::Ok();
                        });

  OrderedJson rules = OrderedJson::array();
  (void)conn->QueryEach(
      cancel.get(),
      "SELECT a.rule_id, COUNT(*) AS n, (SELECT message FROM rules WHERE id = a.rule_id LIMIT 1) "
      "FROM audit_log a WHERE " + where +
          " AND a.tool != '__session' AND a.rule_id IS NOT NULL AND a.rule_id != '' "
          "GROUP BY a.rule_id ORDER BY n DESC, a.rule_id LIMIT ?",
      filter->args({kDetailTopRules}), [&](const db::Row& row) -> base::Status {
        OrderedJson h = OrderedJson::object();
        h["rule_id"] = row.Text(0);
        h["rule_message"] = optText(row.OptText(2));
        h["hits"] = row.Int(1);
        if (row.ok()) rules.push_back(std::move(h));
        return base::Ok();
      });

  // std::map orders the buckets by bytes: "1-10ms", "10-100ms", "100ms-1s", "<1ms", ">1s". Buckets
  // with no hits are left out.
  std::map<std::string, int64_t> buckets;
  (void)conn->QueryEach(cancel.get(),
                        "SELECT COALESCE(a.duration_ns, a.duration_ms * 1000000) FROM audit_log a WHERE " +
                            where + " AND a.tool != '__session'",
                        filter->args(), [&](const db::Row& row) -> base::Status {
                          const std::optional<int64_t> ns = row.OptInt(0);
                          if (row.ok()) ++buckets[latencyBucketOf(ns)];
                          return base::Ok();
                        });
  OrderedJson latency = OrderedJson::array();
  for (const auto& [bucket, hits] : buckets) {
    OrderedJson b = OrderedJson::object();
    b["bucket"] = bucket;
    b["hits"] = hits;
    latency.push_back(std::move(b));
  }

  OrderedJson audit = statsSessionAuditRows(conn, cancel.get(), *filter, auditLimit);

  // A close at or after the last call ends the session; calls after it
  // open it again.
  int64_t closes = 0;
  (void)conn->QueryEach(
      cancel.get(),
      "SELECT COUNT(*) FROM audit_log a WHERE " + where +
          " AND a.tool = '__session' AND a.timestamp >= ? AND (a.decision = 'close' OR "
          "CASE WHEN json_valid(a.input) THEN json_extract(a.input, '$.event') END = 'close')",
      filter->args({lastCall}), [&](const db::Row& row) -> base::Status {
        closes = row.Int(0);
        // A read error counts as no close, which leaves the session eligible to be active.
        if (!row.ok()) closes = 0;
        return base::Ok();
      });

  const int64_t now = base::UnixSeconds(base::Now());
  OrderedJson summary = OrderedJson::object();
  // The agent and client come from the parsed key, not from the rows.
  summary["agent_id"] = key.agentID;
  summary["allowed"] = allowed;
  summary["asked"] = asked;
  summary["blocked"] = blocked;
  summary["client"] = key.client;
  summary["duration_s"] = std::max<int64_t>(ended - started, 0);
  summary["ended_at"] = ended;
  summary["evals"] = evals;
  summary["forced"] = forced;
  summary["is_active"] = closes == 0 && now - ended < kSessionActiveSeconds;
  summary["session_id"] = optText(sessionID);
  summary["session_key"] = keyText;
  summary["started_at"] = started;

  OrderedJson tools = OrderedJson::object();
  tools["other"] = other;
  tools["top"] = std::move(top);

  OrderedJson o = OrderedJson::object();
  o["audit"] = std::move(audit);
  o["latency"] = std::move(latency);
  o["rules"] = std::move(rules);
  o["session_key"] = keyText;
  o["summary"] = std::move(summary);
  o["tools"] = std::move(tools);
  writeJSON(w, 200, o);
}

}  // namespace

std::string statsMakeSessionKey(std::string_view client, std::string_view agentID) {
  std::string k(client);
  k.push_back(':');
  // An empty agent id becomes "solo": ("c", "") gives "c:solo".
  k += agentID.empty() ? kAgentSolo : agentID;
  return k;
}

std::string statsTruncRunes(std::string_view s, size_t n) {
  // The ellipsis is added only when something is cut, so the result has n+1 runes. For example,
  // "abcdef" with n=3 gives "abc…".
  if (base::RuneCount(s) <= n) return std::string(s);
  std::string out(base::FirstRunes(s, n));
  out += "\xE2\x80\xA6";  // …
  return out;
}

std::string sessionsMaskThenCut(std::string_view input, size_t n) {
  return statsTruncRunes(statsMaskSecrets(input), n);
}

std::optional<SessionFilter> SessionFilter::Build(db::Conn& conn, const base::Cancellation* cancel,
                                                  std::string_view client, std::string_view agentID) {
  SessionFilter f;
  f.text_.emplace_back(client);
  // The solo filter runs no query and is always built. It matches a NULL or empty session id for
  // the client.
  if (agentID == kAgentSolo) {
    f.solo_ = true;
    f.sql_ = "a.client = ? AND (a.session_id IS NULL OR a.session_id = '')";
    return f;
  }
  // A session id whose hyphen-free form begins with the agent id begins
  // with the agent id's first character or with a hyphen: two ranges of
  // the session-id index hold every candidate.
  std::vector<std::string> ids;
  auto collect = [&](std::string_view sql, db::Args args) {
    return conn.QueryEach(cancel, sql, args, [&](const db::Row& row) -> base::Status {
      std::optional<std::string> sid = row.OptText(0);
      // The range queries only find candidates. The agent-id test here decides which ids are kept.
      if (row.ok() && sid && statsAgentIDFromSessionID(*sid) == agentID) ids.push_back(std::move(*sid));
      return base::Ok();
    });
  };
  // front() needs a non-empty agentID.
  const unsigned char first = static_cast<unsigned char>(agentID.front());
  const std::string lo(1, static_cast<char>(first));
  base::Status st = base::Ok();
  // A 0xFF first byte has no next byte to stop at, so its range stays open-ended.
  if (first == 0xFF) {
    st = collect("SELECT DISTINCT session_id FROM audit_log WHERE session_id >= ?", {lo});
  } else {
    // For example, an agent id starting with 'a' scans ids in ["a", "b").
    const std::string hi(1, static_cast<char>(first + 1));
    st = collect("SELECT DISTINCT session_id FROM audit_log WHERE session_id >= ? AND session_id < ?",
                 {lo, hi});
  }
  // Ids that begin with '-' fall in ["-", "."). That range is skipped when the first range already
  // covers it.
  if (st && first != '-') {
    st = collect("SELECT DISTINCT session_id FROM audit_log WHERE session_id >= '-' AND session_id < '.'",
                 {});
  }
  // A failed scan or no match gives nullopt, which the callers treat as not found.
  if (!st || ids.empty()) return std::nullopt;
  OrderedJson list = OrderedJson::array();
  for (std::string& id : ids) list.push_back(std::move(id));
  // The ids travel as one JSON array text, expanded by json_each. The statement therefore binds a
  // single parameter however many ids there are.
  f.text_.push_back(base::json::Write(list, {.escape_html = false, .escape_line_terminators = false}));
  f.text_.emplace_back(agentID);
  // The last test is the definition itself; the IN list only lets the
  // index pick the rows.
  f.sql_ =
      "a.client = ? AND a.session_id IN (SELECT value FROM json_each(?)) "
      "AND substr(replace(a.session_id, '-', ''), 1, 8) = ?";
  return f;
}

std::vector<db::Arg> SessionFilter::args(std::initializer_list<db::Arg> extra) const {
  // The text arguments come first: the client, then the id list and agent id unless solo. extra
  // must match placeholders that follow the filter's SQL.
  std::vector<db::Arg> out(text_.begin(), text_.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

OrderedJson statsSessionAuditRows(db::Conn* conn, const base::Cancellation* cancel, const SessionFilter& filter,
                                  int64_t limit) {
  OrderedJson rows = OrderedJson::array();
  if (conn == nullptr) return rows;
  auto st = conn->QueryEach(
      cancel,
      "SELECT a.id, a.timestamp, a.decision, a.tool, a.rule_id, a.input, a.duration_ns, a.duration_ms, "
      "r.message, a.client, a.rule_source_file, a.rules_evaluated FROM audit_log a "
      "LEFT JOIN rules r ON r.id = a.rule_id WHERE " + filter.sql() +
          " AND a.tool != '__session' ORDER BY a.timestamp DESC, a.rowid DESC LIMIT ?",
      filter.args({limit}), [&](const db::Row& row) -> base::Status {
        OrderedJson o = OrderedJson::object();
        o["id"] = row.Text(0);
        o["ts_ms"] = row.Int(1) * 1000;
        o["decision"] = row.Text(2);
        o["tool"] = row.Text(3);
        o["rule_id"] = optText(row.OptText(4));
        o["input"] = sessionsMaskThenCut(row.OptText(5).value_or(""), kSessionAuditInputRunes);
        std::optional<int64_t> ns = row.OptInt(6);
        if (!ns) {
          // An older row with only duration_ms is converted to nanoseconds.
          if (auto ms = row.OptInt(7)) ns = *ms * 1'000'000;
        }
        o["duration_ns"] = optInt(ns);
        o["rule_message"] = optText(row.OptText(8));
        o["client"] = optText(row.OptText(9));
        o["source_file"] = optText(row.OptText(10));
        o["rules_evaluated"] = optInt(row.OptInt(11));
        if (row.ok()) rows.push_back(std::move(o));
        return base::Ok();
      });
  // A failed query returns an empty array, discarding the rows already read.
  if (!st) return OrderedJson::array();
  std::reverse(rows.begin(), rows.end());
  return rows;
}

void Router::registerSessions() {
  handle("GET /api/fingerprint", handleStatsFingerprint);
  handle("GET /api/json/sessions/list",
         [this](Response& w, const Request& r) { handleStatsSessionsList(*this, w, r); });
  handle("GET /api/json/sessions/detail",
         [this](Response& w, const Request& r) { handleStatsSessionsDetail(*this, w, r); });
}

}  // namespace orv::server
