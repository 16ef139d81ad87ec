// The read-only resources behind the debug URIs: the daemon's counters, its
// frame ring (merged with frames another writer stored), the root-cause
// packs, the store's audit rows and rules. Objects that are maps list their
// keys in ascending order; records keep their declared order.
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "daemon/internal/daemon_impl.h"
#include "db/db.h"

namespace orv::daemon::detail {

namespace {

using base::json::Json;
using base::json::OrderedJson;
using debugframe::Frame;

constexpr int64_t kAuditDefaultLimit = 20;
constexpr int64_t kAuditMaxLimit = 200;
// Frame counts default to 256 for the recent timeline and 128 for one trace, and debugFrameLimit
// caps both at 5000; 5000 is also how many stored frames handleFrameByID scans for one trace.
constexpr int64_t kFramesRecentDefault = 256;
constexpr int64_t kFramesTraceDefault = 128;
constexpr int64_t kFramesMaxLimit = 5000;
constexpr std::string_view kDBUnavailable = "db unavailable";
constexpr std::string_view kNativeEngine = "goengine (in-process)";
constexpr std::string_view kNativeNote =
    "the native evaluation engine was removed; the in-process engine emits no native spans";
constexpr std::string_view kPercentilesNote =
    "not available: this daemon keeps an explicit-bucket histogram, not raw latency samples \u2014 "
    "use eval_latency_by_decision";

// The answer of a list resource without a store: {"count":0,"note",key:[]}.
OrderedJson unavailableList(std::string_view key) {
  OrderedJson j = OrderedJson::object();
  j["count"] = 0;
  j["note"] = kDBUnavailable;
  j[std::string(key)] = OrderedJson::array();
  return j;
}

OrderedJson framesValue(const std::vector<Frame>& frames) {
  OrderedJson list = OrderedJson::array();
  for (const Frame& f : frames) list.push_back(debugframe::FrameValue(f));
  return list;
}

// The row's input goes through the same credential masking as every preview.
OrderedJson maskedAuditRow(const db::AuditRow& row) {
  // The masked text replaces the "input" value that AuditRowValue produced, so unmasked input
  // never reaches the answer.
  OrderedJson j = db::AuditRowValue(row);
  j["input"] = debugframe::MaskSecrets(row.Input);
  return j;
}

OrderedJson ruleView(const db::Rule& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["decision"] = r.Decision;
  j["priority"] = r.Priority;
  j["target"] = r.Target;
  // Any nonzero Enabled reads as true; severity, message and source_file appear only when
  // non-empty, so absent and empty look alike to the client.
  j["enabled"] = r.Enabled != 0;
  if (!r.Severity.empty()) j["severity"] = r.Severity;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (r.SourceFile && !r.SourceFile->empty()) j["source_file"] = *r.SourceFile;
  return j;
}

// A request limit outranks the query: zero or negative gives def, anything else is capped at 5000.
// Without one, the query's "limit" goes through debugQueryInt, e.g. limit=9000 gives 5000,
// limit=-3 gives 1 and limit=0 gives def.
int64_t debugFrameLimit(const base::http::Query& q, std::optional<int64_t> limit, int64_t def) {
  if (!limit) return debugQueryInt(q, "limit", def, 1, kFramesMaxLimit);
  if (*limit <= 0) return def;
  return std::min(*limit, kFramesMaxLimit);
}

// Unlike limit, a zero or negative since_ms is kept as given; only an absent or non-numeric value
// turns the filter off.
std::optional<int64_t> debugSinceMs(const base::http::Query& q) {
  int64_t v = 0;
  const std::string raw = base::http::QueryValue(q, "since_ms");
  if (raw.empty() || !base::ParseInt(raw, &v)) return std::nullopt;
  return v;
}

std::vector<Frame> filterSinceMs(std::vector<Frame> frames, std::optional<int64_t> since) {
  if (!since) return frames;
  // A frame starting exactly at since is kept; only earlier starts are dropped.
  std::erase_if(frames, [&](const Frame& f) { return f.StartMs() < *since; });
  return frames;
}

// A stored row's error counts only when it decodes as an error object.
std::optional<debugframe::FrameError> rowError(const std::optional<std::string>& raw) {
  // Any of these gives no error: absent or empty text, text that does not parse, a non-object, or
  // a type, message or stack_preview field for which ReadOptionalString returns false.
  if (!raw || raw->empty()) return std::nullopt;
  auto doc = base::json::Parse(*raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  debugframe::FrameError e;
  if (!base::json::ReadOptionalString(*doc, "type", &e.Type) ||
      !base::json::ReadOptionalString(*doc, "message", &e.Message) ||
      !base::json::ReadOptionalString(*doc, "stack_preview", &e.StackPreview)) {
    return std::nullopt;
  }
  return e;
}

std::vector<Frame> framesFromRows(const std::vector<db::DebugFrameRow>& rows) {
  std::vector<Frame> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Frame f;
    f.FrameID = r.FrameID;
    f.TraceID = r.TraceID;
    f.Stage = r.Stage;
    f.Tool = r.Tool;
    f.TsStartNs = r.TsStartNs;
    f.TsEndNs = r.TsEndNs;
    f.Result = r.Result;
    f.SnapshotHash = r.SnapshotHash;
    // Nullable columns become empty strings, the form the ring's frames use for absent ids and
    // previews.
    f.ParentFrameID = r.ParentFrameID.value_or("");
    f.RuleID = r.RuleID.value_or("");
    f.InputPreview = r.InputPreview.value_or("");
    f.Error = rowError(r.ErrorJSON);
    out.push_back(std::move(f));
  }
  return out;
}

// Decimal texts compared as numbers: the shorter is smaller.
bool startsBefore(const Frame& a, const Frame& b) {
  // Comparing by length first orders "999" before "1000", which a plain text comparison would
  // reverse; this assumes neither text has leading zeros.
  if (a.TsStartNs.size() != b.TsStartNs.size()) return a.TsStartNs.size() < b.TsStartNs.size();
  return a.TsStartNs < b.TsStartNs;
}

// A frame held by both is taken from the ring; oldest first, the newest
// limit kept.
std::vector<Frame> mergeFrames(std::vector<Frame> persisted, const std::vector<Frame>& ring,
                               int64_t limit) {
  // The views point into ring's frames, which outlive this function call, so they stay valid after
  // persisted is modified.
  std::unordered_set<std::string_view> inRing;
  for (const Frame& f : ring) inRing.insert(f.FrameID);
  std::erase_if(persisted, [&](const Frame& f) { return inRing.contains(f.FrameID); });
  persisted.insert(persisted.end(), ring.begin(), ring.end());
  // stable_sort keeps stored frames ahead of ring frames that share a start time, each group in
  // the order it arrived.
  std::stable_sort(persisted.begin(), persisted.end(), startsBefore);
  if (limit > 0 && persisted.size() > size_t(limit)) {
    // Erasing from the front keeps the newest: with limit 3 and 5 merged frames, the 2 oldest go.
    // A limit of zero or less keeps everything.
    persisted.erase(persisted.begin(), persisted.end() - limit);
  }
  return persisted;
}

// Frames another writer stored; a failing store only means none.
std::vector<Frame> persistedFrames(db::DB* database, const std::string& traceID,
                                   std::optional<int64_t> since, int64_t limit) {
  // No store and a failed query both yield an empty list, which frameList reads as nothing to
  // merge.
  if (!database) return {};
  auto rows = database->QueryDebugFrames({traceID, since, int(limit)});
  if (!rows) return {};
  return framesFromRows(*rows);
}

// The frames of one trace (or of all, for an empty id): the ring first,
// the store consulted only when the ring holds fewer than limit.
std::vector<Frame> frameList(Daemon& d, const std::string& traceID, const base::http::Query& q,
                             std::optional<int64_t> requested, int64_t def) {
  const int64_t limit = debugFrameLimit(q, requested, def);
  const std::optional<int64_t> since = debugSinceMs(q);
  debugframe::Ring& ring = d.frameRing();
  std::vector<Frame> got = ring.Get(traceID, int(limit));
  // The count is taken before the since filter, so the store is asked only when the ring itself
  // came back short. With limit 256, a full ring and since_ms dropping 200 frames, 56 frames are
  // returned and the store is not asked.
  const size_t fromRing = got.size();
  got = filterSinceMs(std::move(got), since);
  if (fromRing < size_t(limit)) {
    std::vector<Frame> persisted = persistedFrames(d.database_.get(), traceID, since, limit);
    // Without stored frames the filtered ring frames go back unsorted and untrimmed by
    // mergeFrames.
    if (!persisted.empty()) return mergeFrames(std::move(persisted), got, limit);
  }
  return got;
}

}  // namespace

OrderedJson Daemon::handleDaemonState() const {
  auto [degraded, reason] = isDegradedWithReason("");
  const debugframe::Ring& ring = frameRing();
  // Built as Json and converted at the end, so the keys follow Json's own ordering rather than the
  // order they are set here.
  Json j = Json::object();
  j["uptime_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - startedAt_).count();
  j["pid"] = int64_t(getpid());
  j["version"] = version_;
  j["rules_loaded"] = rulesLoaded_.load();
  j["rules_enabled"] = rulesEnabled_.load();
  j["engine_available"] = eval_ != nullptr;
  j["audit_worker_ready"] = audit_ != nullptr;
  // Both the store object and its SQL handle must exist for the store to count as available.
  j["db_available"] = database_ && database_->SQLDB() != nullptr;
  j["degraded"] = degraded;
  j["degraded_reason"] = reason;
  j["frame_ring_size"] = ring.Count();
  j["frame_ring_dropped"] = ring.Dropped();
  j["frame_ring_cap"] = debugframe::kRingCapacity;
  j["rca_pack_count"] = rca_.count();
  j["evals_total"] = evals_.load();
  j["blocked_total"] = blocked_.load();
  j["forced_total"] = forced_.load();
  j["debug_enabled"] = debugframe::Enabled();
  return OrderedJson(j);
}

OrderedJson Daemon::handleDaemonMetrics() const {
  Json j = evalObservabilityJSON();
  // The eval observability object is reused without its "ok" flag, and the counters below
  // overwrite any keys of the same name.
  j.erase("ok");
  j["uptime_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - startedAt_).count();
  j["evals_total"] = evals_.load();
  j["blocked_total"] = blocked_.load();
  j["forced_total"] = forced_.load();
  j["latency_percentiles"] = nullptr;
  j["latency_percentiles_note"] = kPercentilesNote;
  return OrderedJson(j);
}

base::Result<OrderedJson> Daemon::handleAuditRecent(const base::http::Query& q,
                                                    std::optional<int64_t> limit) {
  int64_t n = debugQueryInt(q, "limit", kAuditDefaultLimit, 1, kAuditMaxLimit);
  // A request limit replaces the query's and is clamped to 1..200, so limit 0 gives 1 here,
  // whereas frames treat 0 as the default.
  if (limit) n = std::clamp<int64_t>(*limit, 1, kAuditMaxLimit);
  // A missing store is a successful empty list; a failing query is an error, which lets the
  // resolver fall back to a stale cached answer.
  if (!database_) return unavailableList("rows");
  OrderedJson j = OrderedJson::object();
  auto rows = database_->QueryAuditRecent(int(n));
  if (!rows) return base::Fail(rows.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& r : *rows) list.push_back(maskedAuditRow(r));
  j["count"] = list.size();
  j["rows"] = std::move(list);
  return j;
}

base::Result<OrderedJson> Daemon::handleAuditByID(const std::string& id) {
  OrderedJson j = OrderedJson::object();
  if (!database_) {
    j["note"] = kDBUnavailable;
    j["row"] = nullptr;
    return j;
  }
  auto row = database_->QueryAuditByID(id);
  if (!row) return base::Fail(row.error());
  // A lookup that succeeds but finds no row answers "row": null as a success, so nothing stale is
  // served for it.
  j["row"] = *row ? maskedAuditRow(**row) : OrderedJson();
  return j;
}

OrderedJson Daemon::handleFramesRecent(const base::http::Query& q, std::optional<int64_t> limit) {
  const std::vector<Frame> frames = frameList(*this, "", q, limit, kFramesRecentDefault);
  OrderedJson j = OrderedJson::object();
  j["count"] = frames.size();
  // The ring's dropped count is reported even when some frames came from the store.
  j["dropped"] = frameRing().Dropped();
  j["frames"] = framesValue(frames);
  return j;
}

OrderedJson Daemon::handleFramesForTrace(const std::string& traceID, const base::http::Query& q,
                                         std::optional<int64_t> limit) {
  const std::vector<Frame> frames = frameList(*this, traceID, q, limit, kFramesTraceDefault);
  OrderedJson j = OrderedJson::object();
  j["count"] = frames.size();
  j["frames"] = framesValue(frames);
  j["trace_id"] = traceID;
  return j;
}

OrderedJson Daemon::handleFrameByID(const std::string& traceID, const std::string& frameID) {
  OrderedJson j = OrderedJson::object();
  const debugframe::Ring& ring = frameRing();
  if (auto f = ring.GetByID(traceID, frameID)) {
    j["frame"] = debugframe::FrameValue(*f);
    return j;
  }
  // Only the first 5000 stored frames of the trace are scanned, so a frame beyond that cap answers
  // null.
  for (const Frame& f : persistedFrames(database_.get(), traceID, std::nullopt, kFramesMaxLimit)) {
    if (f.FrameID == frameID) {
      j["frame"] = debugframe::FrameValue(f);
      return j;
    }
  }
  j["frame"] = nullptr;
  return j;
}

base::Result<OrderedJson> Daemon::handleRulesList(const base::http::Query& q) {
  if (!database_) return unavailableList("rules");
  OrderedJson j = OrderedJson::object();
  auto rules = database_->ListRules();
  if (!rules) return base::Fail(rules.error());
  // The filter is a case-insensitive substring match on the rule ID only; an empty filter keeps
  // every rule.
  const std::string filter = base::ToLower(base::http::QueryValue(q, "filter"));
  OrderedJson list = OrderedJson::array();
  for (const auto& r : *rules) {
    if (!filter.empty() && base::ToLower(r.ID).find(filter) == std::string::npos) continue;
    list.push_back(ruleView(r));
  }
  j["count"] = list.size();
  j["rules"] = std::move(list);
  return j;
}

base::Result<OrderedJson> Daemon::handleRuleByID(const std::string& id) {
  OrderedJson j = OrderedJson::object();
  if (!database_) {
    j["note"] = kDBUnavailable;
    j["rule"] = nullptr;
    return j;
  }
  // The whole rule list is read and scanned for each lookup; the first exact, case-sensitive ID
  // match wins, and no match is a successful null.
  auto rules = database_->ListRules();
  if (!rules) return base::Fail(rules.error());
  j["rule"] = nullptr;
  for (const auto& r : *rules) {
    if (r.ID == id) {
      j["rule"] = ruleView(r);
      break;
    }
  }
  return j;
}

OrderedJson Daemon::handleRcaCurrent() const {
  auto pack = rca_.latest();
  return OrderedJson{{"pack", pack ? rcaPackValue(*pack) : OrderedJson()}};
}

OrderedJson Daemon::handleRcaByID(const std::string& id) const {
  // The trace id is tried first, so an id naming both a trace and a pack resolves to the trace's
  // pack.
  auto pack = rca_.byTraceID(id);
  if (!pack) pack = rca_.byID(id);
  return OrderedJson{{"pack", pack ? rcaPackValue(*pack) : OrderedJson()}};
}

// Always the same three constant fields; nothing here reads daemon state.
OrderedJson Daemon::handleNativeStats() const {
  OrderedJson j = OrderedJson::object();
  j["available"] = false;
  j["engine"] = kNativeEngine;
  j["note"] = kNativeNote;
  return j;
}

}  // namespace orv::daemon::detail
