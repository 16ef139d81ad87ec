// The debug URI resolver: orv:// URIs parsed, dispatched to the debug
// resources, and answered in an envelope that carries the data's hash. A
// client holding that hash sends it back as "since" and gets a short
// "unchanged" answer; a failing resource is answered from the cache of good
// answers, marked stale, for kDebugStaleFor.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "daemon/internal/daemon_impl.h"

namespace orv::daemon::detail {

namespace {

using base::json::OrderedJson;

constexpr std::string_view kUnsupportedHint =
    "no such source/path in this daemon; try orv://daemon/state, orv://audit/recent, "
    "orv://frames/recent, orv://rules/list or orv://rca/current";

struct freshAnswer {
  OrderedJson data;
  std::string lens;
};

base::Error unsupported(const debugURI& u) {
  std::string canonical = std::string(kDebugScheme) + u.source + "/" + base::Join(u.segments, "/");
  return base::Error(fmt::format("unsupported: {} \u2014 {}", canonical, kUnsupportedHint));
}

base::Result<freshAnswer> fromResult(base::Result<OrderedJson> r, std::string lens) {
  if (!r) return base::Fail(r.error());
  return freshAnswer{std::move(*r), std::move(lens)};
}

// The dispatch table: rows tried top to bottom within a source, looking at
// the first segment only (and the segment count for the identifier forms).
base::Result<freshAnswer> resolveFresh(Daemon& d, const debugURI& u, const std::string& lens,
                                       std::optional<int64_t> limit) {
  const std::string_view first = u.first();
  const std::string second = u.segments.size() > 1 ? u.segments[1] : "";
  if (u.source == "daemon") {
    if (first == "state") return freshAnswer{d.handleDaemonState(), lens};
    if (first == "metrics") return freshAnswer{d.handleDaemonMetrics(), "gauges"};
  } else if (u.source == "audit") {
    if (first == "recent") return fromResult(d.handleAuditRecent(u.query, limit), lens);
    if (u.segments.size() == 1 && !first.empty()) {
      return fromResult(d.handleAuditByID(std::string(first)), lens);
    }
  } else if (u.source == "frames") {
    if (first == "recent") return freshAnswer{d.handleFramesRecent(u.query, limit), "timeline"};
    if (!first.empty() && !second.empty()) {
      return freshAnswer{d.handleFrameByID(std::string(first), second), lens};
    }
    if (!first.empty()) {
      return freshAnswer{d.handleFramesForTrace(std::string(first), u.query, limit), "timeline"};
    }
  } else if (u.source == "rules") {
    if (first.empty() || first == "list") return fromResult(d.handleRulesList(u.query), lens);
    return fromResult(d.handleRuleByID(std::string(first)), "rule-source");
  } else if (u.source == "rca") {
    if (first.empty() || first == "current") return freshAnswer{d.handleRcaCurrent(), "rca-pack"};
    return freshAnswer{d.handleRcaByID(std::string(first)), "rca-pack"};
  } else if (u.source == "native") {
    if (first == "stats") return freshAnswer{d.handleNativeStats(), "gauges"};
  }
  return base::Fail(unsupported(u));
}

// The request's lens, else the query's, else "json".
std::string chooseLens(std::string_view requested, const debugURI& u) {
  if (!requested.empty()) return std::string(requested);
  std::string q = base::http::QueryValue(u.query, "lens");
  return q.empty() ? "json" : q;
}

// The envelope as answered: unchanged (no data) when the client already
// holds this hash.
std::string answer(debugEnvelope env, std::string_view since) {
  if (!since.empty() && since == env.SnapshotHash) {
    env.Data = "null";
    env.Unchanged = true;
  }
  return env.JSON();
}

}  // namespace

base::Result<debugURI> parseDebugURI(std::string_view uri) {
  if (!uri.starts_with(kDebugScheme)) return base::Failf("expected orv:// URI, got {}", uri);
  std::string_view rest = uri.substr(kDebugScheme.size());
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty()) return base::Failf("URI missing source: {}", uri);
  debugURI u;
  std::vector<std::string> pieces = base::Split(rest, "/");
  u.source = pieces.front();
  if (u.source.empty()) return base::Failf("URI missing source: {}", uri);
  u.segments.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  // A query that does not decode counts as none.
  if (auto q = base::http::ParseQuery(query)) u.query = std::move(*q);
  return u;
}

std::string debugEnvelope::JSON() const {
  std::string out = "{\"ok\":true,\"uri\":";
  base::json::AppendQuoted(out, URI);
  out += ",\"fetched_at_ms\":" + std::to_string(FetchedAtMs) + ",\"snapshot_hash\":";
  base::json::AppendQuoted(out, SnapshotHash);
  out += ",\"lens\":";
  base::json::AppendQuoted(out, Lens);
  out += ",\"data\":";
  out += Data.empty() ? std::string_view("null") : std::string_view(Data);
  if (Stale) out += ",\"stale\":true";
  if (AgeMs != 0) out += ",\"age_ms\":" + std::to_string(AgeMs);
  if (Unchanged) out += ",\"unchanged\":true";
  out.push_back('}');
  return out;
}

std::string debugErrorEnvelope(std::string_view uri, std::string_view error) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = false;
  if (!uri.empty()) j["uri"] = std::string(uri);
  j["error"] = std::string(error);
  return base::json::Write(j);
}

void debugCache::set(const std::string& key, const debugEnvelope& env, base::TimePoint at) {
  std::lock_guard l(mu_);
  if (entries_.empty()) entries_.reserve(kDebugCacheCap);
  if (entries_.contains(key)) {
    std::erase(order_, key);  // appended again below
  } else if (order_.size() >= kDebugCacheCap) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_[key] = entry{env, at};
  order_.push_back(key);
}

std::optional<debugEnvelope> debugCache::get(const std::string& key, base::TimePoint now) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.at > kDebugStaleFor) return std::nullopt;
  debugEnvelope env = it->second.env;
  env.Stale = true;
  env.AgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.at).count();
  return env;
}

int64_t debugQueryInt(const base::http::Query& q, std::string_view key, int64_t def, int64_t min,
                      int64_t max) {
  const std::string v = base::http::QueryValue(q, key);
  if (v.empty()) return def;
  int64_t n = 0;
  if (!base::ParseInt(v, &n) || n == 0) n = def;
  return std::min(std::max(n, min), max);
}

std::string Daemon::resolveDebugURI(const std::string& uri, std::string_view since,
                                    std::string_view lens, std::optional<int64_t> limit) {
  // One reading of the clock: the fetched time, the cache time and a stale
  // answer's age agree.
  const base::TimePoint now = clock_->Now();
  auto parsed = parseDebugURI(uri);
  if (!parsed) return debugErrorEnvelope(uri, parsed.error().message());
  const std::string chosen = chooseLens(lens, *parsed);

  debugEnvelope env;
  env.URI = uri;
  env.FetchedAtMs = base::UnixMillis(now);
  if (parsed->source == "desktop") {
    if (parsed->first() != "screenshot") return debugErrorEnvelope(uri, "unresolvable URI: " + uri);
    // Screenshots are never cached: each one is a new picture.
    auto shot = resolveDesktopScreenshot(parsed->query);
    if (!shot) return debugErrorEnvelope(uri, shot.error().message());
    env.SnapshotHash = debugframe::FastHash(*shot);
    env.Lens = chosen;
    env.Data = base::json::Write(*shot);
    return answer(std::move(env), since);
  }

  auto fresh = resolveFresh(*this, *parsed, chosen, limit);
  if (!fresh) {
    // A stale answer is served as it was stored; "since" does not apply.
    if (auto cached = debugCache_.get(uri, now)) return cached->JSON();
    return debugErrorEnvelope(uri, fresh.error().message());
  }
  env.SnapshotHash = debugframe::FastHash(fresh->data);
  env.Lens = std::move(fresh->lens);
  env.Data = base::json::Write(fresh->data);
  debugCache_.set(uri, env, now);
  return answer(std::move(env), since);
}

bool Daemon::answerMayBlock(std::string_view raw) const {
  if (raw.find("desktop") == std::string_view::npos) return false;
  auto req = DecodeRequest(stripLineEnd(raw));
  return req && req->Cmd == "debug" && req->URI.starts_with("orv://desktop/");
}

}  // namespace orv::daemon::detail
