/*
 * Builds OTLP/HTTP JSON metric payloads from a Metrics snapshot and posts them to the endpoint
 * from ORV_OTEL_ENDPOINT on a background thread. buildPayload turns the counters into cumulative
 * monotonic sums, the flags into gauges, the latency table into a histogram, and the rule outcomes
 * into a sum with rule_id and decision attributes, all under one resource and one scope.
 * Exporter::Start launches loop, which calls safeTick at each interval; tick then runs exportOnce,
 * which snapshots, builds, posts and counts the result in exported_, dropped_ or rejected_. Close
 * stops and joins the loop, then runs one last export. sending_ lets only one export run at a
 * time.
 */
#include "server/otel_exporter.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"

namespace orv::server::otel {

namespace {

using base::json::OrderedJson;

constexpr std::string_view kScopeName = "orv/server/otel";
constexpr std::string_view kCumulative = "AGGREGATION_TEMPORALITY_CUMULATIVE";

// An OTLP KeyValue with a typed value; boolAttr is the same with boolValue.
OrderedJson stringAttr(std::string_view key, std::string_view value) {
  OrderedJson v = OrderedJson::object();
  v["stringValue"] = value;
  OrderedJson kv = OrderedJson::object();
  kv["key"] = key;
  kv["value"] = std::move(v);
  return kv;
}

OrderedJson boolAttr(std::string_view key, bool value) {
  OrderedJson v = OrderedJson::object();
  v["boolValue"] = value;
  OrderedJson kv = OrderedJson::object();
  kv["key"] = key;
  kv["value"] = std::move(v);
  return kv;
}

// OTLP's JSON mapping writes 64-bit integers as decimal strings.
OrderedJson intPoint(const std::string& t, int64_t value, OrderedJson attrs = nullptr) {
  // Attributes are written only when given a non-empty array; the nullptr default leaves them out.
  // A value of 42 is written as "42".
  OrderedJson p = OrderedJson::object();
  if (attrs.is_array() && !attrs.empty()) p["attributes"] = std::move(attrs);
  p["timeUnixNano"] = t;
  p["asInt"] = std::to_string(value);
  return p;
}

// Cumulative and monotonic: each point is a running total since start, not the change since the
// last export.
OrderedJson sumMetric(std::string_view name, OrderedJson points) {
  OrderedJson sum = OrderedJson::object();
  sum["dataPoints"] = std::move(points);
  sum["aggregationTemporality"] = kCumulative;
  sum["isMonotonic"] = true;
  OrderedJson m = OrderedJson::object();
  m["name"] = name;
  m["sum"] = std::move(sum);
  return m;
}

// A gauge is a current value and carries no temporality.
OrderedJson gaugeMetric(std::string_view name, OrderedJson points) {
  OrderedJson g = OrderedJson::object();
  g["dataPoints"] = std::move(points);
  OrderedJson m = OrderedJson::object();
  m["name"] = name;
  m["gauge"] = std::move(g);
  return m;
}

OrderedJson one(OrderedJson point) {
  OrderedJson list = OrderedJson::array();
  list.push_back(std::move(point));
  return list;
}

// One point per decision (in byte order) whose buckets fit the bounds;
// none when no decision fits. bad is set for a figure that is not finite.
std::optional<OrderedJson> latencyHistogramMetric(const std::vector<double>& bounds,
                                                  const std::map<std::string, LatencyHistogram>& table,
                                                  const std::string& t, bool* bad) {
  // Each decision needs exactly one more bucket than there are bounds, the last bucket counting
  // values above the highest bound. With bounds {5,10,50} that is 4 buckets; a decision with any
  // other size is skipped. The std::map gives byte order of decision names.
  if (bounds.empty() || table.empty()) return std::nullopt;
  OrderedJson points = OrderedJson::array();
  for (const auto& [decision, h] : table) {
    if (h.Buckets.size() != bounds.size() + 1) continue;
    if (!std::isfinite(h.SumMs)) *bad = true;
    OrderedJson attrs = OrderedJson::array();
    attrs.push_back(stringAttr("decision", decision));
    OrderedJson counts = OrderedJson::array();
    for (const uint64_t n : h.Buckets) counts.push_back(std::to_string(n));
    OrderedJson p = OrderedJson::object();
    p["attributes"] = std::move(attrs);
    p["timeUnixNano"] = t;
    p["count"] = std::to_string(h.Count);
    p["sum"] = h.SumMs;
    p["bucketCounts"] = std::move(counts);
    p["explicitBounds"] = bounds;
    points.push_back(std::move(p));
  }
  if (points.empty()) return std::nullopt;
  for (const double b : bounds) {
    if (!std::isfinite(b)) *bad = true;
  }
  OrderedJson hist = OrderedJson::object();
  hist["dataPoints"] = std::move(points);
  hist["aggregationTemporality"] = kCumulative;
  OrderedJson m = OrderedJson::object();
  m["name"] = "eval_latency_ms";
  m["histogram"] = std::move(hist);
  return m;
}

// One point per rule and decision pair, ordered by rule and then by decision.
std::optional<OrderedJson> ruleOutcomeMetric(
    const std::map<std::string, std::map<std::string, int64_t>>& table, const std::string& t) {
  OrderedJson points = OrderedJson::array();
  for (const auto& [rule, decisions] : table) {
    for (const auto& [decision, n] : decisions) {
      OrderedJson attrs = OrderedJson::array();
      attrs.push_back(stringAttr("rule_id", rule));
      attrs.push_back(stringAttr("decision", decision));
      points.push_back(intPoint(t, n, std::move(attrs)));
    }
  }
  if (points.empty()) return std::nullopt;
  return sumMetric("rule_outcomes", std::move(points));
}

}  // namespace

std::optional<std::string> buildPayload(const std::string& version, const std::string& hostname,
                                        int64_t timeUnixNano, const Metrics& m) {
  // Every point shares this one timestamp.
  const std::string t = std::to_string(timeUnixNano);
  OrderedJson attrs = OrderedJson::array();
  attrs.push_back(stringAttr("service.name", "orv-serve"));
  if (!version.empty()) attrs.push_back(stringAttr("service.version", version));
  if (!hostname.empty()) attrs.push_back(stringAttr("host.name", hostname));
  attrs.push_back(boolAttr("orv.native_engine", m.Native));

  bool bad = false;
  OrderedJson metrics = OrderedJson::array();
  metrics.push_back(sumMetric("evals", one(intPoint(t, m.Evals))));
  metrics.push_back(sumMetric("blocked", one(intPoint(t, m.Blocked))));
  metrics.push_back(sumMetric("forced", one(intPoint(t, m.Forced))));
  metrics.push_back(gaugeMetric("degraded", one(intPoint(t, m.Degraded ? 1 : 0))));
  metrics.push_back(gaugeMetric("uptime_ms", one(intPoint(t, m.UptimeMs))));
  if (auto h = latencyHistogramMetric(m.LatencyBoundsMs, m.LatencyByDecision, t, &bad)) {
    metrics.push_back(std::move(*h));
  }
  if (auto r = ruleOutcomeMetric(m.RuleOutcomes, t)) metrics.push_back(std::move(*r));
  // JSON has no form for NaN or the infinities.
  if (bad) return std::nullopt;

  OrderedJson scope = OrderedJson::object();
  scope["name"] = kScopeName;
  if (!version.empty()) scope["version"] = version;
  OrderedJson scopeMetrics = OrderedJson::object();
  scopeMetrics["scope"] = std::move(scope);
  scopeMetrics["metrics"] = std::move(metrics);
  OrderedJson resource = OrderedJson::object();
  resource["attributes"] = std::move(attrs);
  OrderedJson rm = OrderedJson::object();
  rm["resource"] = std::move(resource);
  rm["scopeMetrics"] = one(std::move(scopeMetrics));
  OrderedJson req = OrderedJson::object();
  req["resourceMetrics"] = one(std::move(rm));
  return base::json::Write(req);
}

// A blank or unset endpoint gives an Exporter with empty options, which enabled() reports as off,
// so Start and Close do nothing. Trailing slashes are stripped so that appending "/v1/metrics"
// never doubles the slash.
std::unique_ptr<Exporter> Exporter::NewFromEnv(const std::string& version, SnapshotFunc snapshot) {
  Options o;
  o.endpoint = std::string(base::TrimSpace(base::Getenv("ORV_OTEL_ENDPOINT")));
  if (o.endpoint.empty()) return std::make_unique<Exporter>(Options{});
  while (o.endpoint.ends_with('/')) o.endpoint.pop_back();
  o.version = version;
  o.hostname = base::Hostname();
  o.snapshot = std::move(snapshot);
  return std::make_unique<Exporter>(std::move(o));
}

Exporter::Exporter(Options opts) : opts_(std::move(opts)) {}

// Destruction only stops the loop; the final export happens only through Close.
Exporter::~Exporter() { stopLoop(); }

bool Exporter::enabled() const { return !opts_.endpoint.empty() && opts_.snapshot != nullptr; }

// Starts at most one thread, and never again once stop_ has been set by Close or stopLoop.
void Exporter::Start() {
  if (!enabled()) return;
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { loop(); });
}

// The thread is taken out under the lock but joined outside it, because loop must take mu_ to see
// stop_. A second call finds nothing to join.
void Exporter::stopLoop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void Exporter::Close() {
  if (!enabled()) return;
  stopLoop();
  // Runs after the loop is joined, so the last metrics are still sent at shutdown.
  safeTick();
}

// Waits on a deadline rather than sleeping, so a stop wakes it at once, even in the middle of an
// interval.
void Exporter::loop() {
  auto due = std::chrono::steady_clock::now() + opts_.interval;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, due, [this] { return stop_; })) return;
    }
    safeTick();
    // A ticker drops the ticks a slow export overran.
    due += opts_.interval;
    const auto now = std::chrono::steady_clock::now();
    while (due <= now) due += opts_.interval;
  }
}

// tick never reaches its own reset of sending_ when it throws, so the flag is cleared here;
// otherwise every later tick would skip.
void Exporter::safeTick() {
  try {
    tick();
  } catch (...) {
    // One failed export must not end the loop; the next tick tries afresh.
    sending_.store(false);
  }
}

void Exporter::tick() {
  bool idle = false;
  // A tick that finds an export already running skips instead of waiting.
  if (!sending_.compare_exchange_strong(idle, true)) return;
  exportOnce();
  sending_.store(false);
}

void Exporter::exportOnce() {
  // A snapshot that is not Ok counts as neither exported nor dropped.
  const Metrics m = opts_.snapshot();
  if (!m.Ok) return;
  auto body = buildPayload(opts_.version, opts_.hostname, base::UnixNanos(base::Now()), m);
  // A payload that cannot be built or is over the size limit is dropped, as is a transport failure
  // or a reply outside 2xx.
  if (!body || body->size() > kMaxExportBytes) {
    dropped_.fetch_add(1);
    return;
  }
  base::http::Request req;
  req.method = "POST";
  req.url = opts_.endpoint + "/v1/metrics";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  req.timeout = kExportTimeout;
  req.max_body = kMaxReplyBytes;
  req.stop_at_max_body = true;
  auto res = base::http::Do(req);
  if (!res) {
    dropped_.fetch_add(1);
    return;
  }
  if (res->status < 200 || res->status > 299) {
    dropped_.fetch_add(1);
    return;
  }
  // Counted as exported before the reply is read; a missing or malformed partialSuccess changes
  // nothing.
  exported_.fetch_add(1);
  if (res->body.empty()) return;
  auto doc = base::json::Parse(res->body);
  if (!doc || !doc->is_object()) return;
  auto ps = doc->find("partialSuccess");
  if (ps == doc->end() || !ps->is_object()) return;
  auto n = ps->find("rejectedDataPoints");
  if (n == ps->end() || !n->is_string()) return;
  int64_t rejected = 0;
  // OTLP JSON writes rejectedDataPoints as a decimal string; only positive counts are added to
  // rejected_.
  if (base::ParseInt(n->get_ref<const std::string&>(), &rejected) && rejected > 0) {
    rejected_.fetch_add(static_cast<uint64_t>(rejected));
  }
}

}  // namespace orv::server::otel
