// The metrics exporter: the export request's shape for a snapshot, the
// loop and the final export against a local receiver, the tallies of
// accepted, failed and partly rejected exports, and one export from a real
// `orv serve` when it stops.
#include "server/otel_exporter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "server/otel_source.h"
#include "testing/http_server.h"
#include "testing/serve.h"
#include "testing/testing.h"

namespace orv::server::otel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds a snapshot that reaches the payload's edge cases. The uptime needs more than 32 bits, and
// two latency bounds mean a fitting bucket list has three entries. Rule outcomes are given with
// "b" before "a", yet the expected output lists rule "a" first.
Metrics sample() {
  Metrics m;
  m.Ok = true;
  m.UptimeMs = 9'000'000'000;
  m.Evals = 12;
  m.Blocked = 3;
  m.Forced = 1;
  m.Degraded = true;
  m.Native = false;
  m.LatencyBoundsMs = {0.25, 0.5};
  // Each bucket list must have one entry more than the bounds (2 + 1 = 3). "ask" has two entries,
  // so it is the decision the histogram leaves out.
  m.LatencyByDecision = {{"block", {.Count = 2, .SumMs = 0.75, .Buckets = {1, 1, 0}}},
                         {"allow", {.Count = 5, .SumMs = 2.5, .Buckets = {5, 0, 0}}},
                         {"ask", {.Count = 1, .SumMs = 1, .Buckets = {1, 0}}}};
  m.RuleOutcomes = {{"b", {{"block", 2}, {"allow", 0}}}, {"a", {{"block", 1}, {"allow", 4}}}};
  return m;
}

// Builds the payload with a fixed timestamp, so every timeUnixNano is known in advance. A failed
// build records a test failure and yields a null JSON value instead of parsed text.
json payload(const Metrics& m, const std::string& version = "1.2.3", const std::string& host = "box") {
  auto text = buildPayload(version, host, 1'700'000'000'123'456'789, m);
  EXPECT_TRUE(text);
  return text ? json::parse(*text) : json();
}

// Integers such as the eval count ("12") and the 9000000000 uptime are sent as decimal strings,
// while sums and bounds stay JSON numbers. Every data point carries the fixed timestamp from
// payload as a string too.
TEST(OtelPayload, MetricsInOrderWithIntegersAsDecimalStrings) {
  const json p = payload(sample());
  const json& rm = p["resourceMetrics"][0];
  EXPECT_EQ(rm["resource"]["attributes"],
            json::parse(R"([{"key":"service.name","value":{"stringValue":"orv-serve"}},
                            {"key":"service.version","value":{"stringValue":"1.2.3"}},
                            {"key":"host.name","value":{"stringValue":"box"}},
                            {"key":"orv.native_engine","value":{"boolValue":false}}])"));
  const json& sm = rm["scopeMetrics"][0];
  EXPECT_EQ(sm["scope"]["version"], "1.2.3");
  EXPECT_FALSE(sm["scope"]["name"].get<std::string>().empty());
  std::vector<std::string> names;
  for (const auto& m : sm["metrics"]) names.push_back(m["name"]);
  // The expected order is the three counters, then the two gauges, then the histogram, then the
  // rule outcomes.
  EXPECT_EQ(names, (std::vector<std::string>{"evals", "blocked", "forced", "degraded", "uptime_ms",
                                             "eval_latency_ms", "rule_outcomes"}));
  const json& evals = sm["metrics"][0];
  EXPECT_EQ(evals["sum"]["aggregationTemporality"], "AGGREGATION_TEMPORALITY_CUMULATIVE");
  EXPECT_EQ(evals["sum"]["isMonotonic"], true);
  EXPECT_EQ(evals["sum"]["dataPoints"][0],
            json::parse(R"({"timeUnixNano":"1700000000123456789","asInt":"12"})"));
  EXPECT_FALSE(evals.contains("gauge"));
  // The degraded flag is a gauge, and true is sent as the integer "1".
  EXPECT_EQ(sm["metrics"][3]["gauge"]["dataPoints"][0]["asInt"], "1");
  EXPECT_EQ(sm["metrics"][4]["gauge"]["dataPoints"][0]["asInt"], "9000000000");

  // The decision whose bucket list does not fit the bounds is left out.
  const json& hist = sm["metrics"][5]["histogram"];
  // Three decisions go in and two come out, because "ask" is dropped. The remaining points come in
  // decision-name order, "allow" before "block".
  ASSERT_EQ(hist["dataPoints"].size(), 2u);
  EXPECT_EQ(hist["dataPoints"][0],
            json::parse(R"({"attributes":[{"key":"decision","value":{"stringValue":"allow"}}],
                            "timeUnixNano":"1700000000123456789","count":"5","sum":2.5,
                            "bucketCounts":["5","0","0"],"explicitBounds":[0.25,0.5]})"));
  EXPECT_EQ(hist["dataPoints"][1]["attributes"][0]["value"]["stringValue"], "block");

  // Each outcome point carries the rule as its first attribute and the decision as its second.
  // Joining them as "rule/decision=count" checks the whole order at once, and shows that zero
  // counts such as b/allow are still sent.
  std::vector<std::string> outcomes;
  for (const auto& pt : sm["metrics"][6]["sum"]["dataPoints"]) {
    outcomes.push_back(pt["attributes"][0]["value"]["stringValue"].get<std::string>() + "/" +
                       pt["attributes"][1]["value"]["stringValue"].get<std::string>() + "=" +
                       pt["asInt"].get<std::string>());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"a/allow=4", "a/block=1", "b/allow=0", "b/block=2"}));
}

// Empty version and host remove service.version and host.name, leaving two attributes, the second
// being the native flag, now true. Empty bounds remove the histogram and empty outcomes remove
// rule_outcomes, so seven metrics become five.
TEST(OtelPayload, OptionalPartsAreLeftOut) {
  Metrics m = sample();
  m.LatencyBoundsMs.clear();
  m.RuleOutcomes.clear();
  m.Native = true;
  const json p = payload(m, "", "");
  const json& rm = p["resourceMetrics"][0];
  EXPECT_EQ(rm["resource"]["attributes"].size(), 2u);
  EXPECT_EQ(rm["resource"]["attributes"][1]["value"]["boolValue"], true);
  EXPECT_FALSE(rm["scopeMetrics"][0]["scope"].contains("version"));
  EXPECT_EQ(rm["scopeMetrics"][0]["metrics"].size(), 5u);

  // Only ill-fitting histograms: no latency metric at all.
  m = sample();
  // With one bucket each, no decision fits the two bounds. Only the latency metric disappears,
  // leaving six metrics.
  for (auto& [d, h] : m.LatencyByDecision) h.Buckets = {1};
  EXPECT_EQ(payload(m)["resourceMetrics"][0]["scopeMetrics"][0]["metrics"].size(), 6u);

  m = sample();
  // A NaN sum makes the whole build fail, so no payload text is returned.
  m.LatencyByDecision["allow"].SumMs = std::nan("");
  EXPECT_FALSE(buildPayload("v", "h", 1, m));
}

// The daemon's JSON is read field by field, and a field of the wrong type keeps its default while
// well-typed siblings are still read. For example, block's "x" gives an empty bucket list and its
// missing count gives 0, and "allow":"n" gives 0.
TEST(OtelSource, DaemonAnswerBecomesHistogramsAndOutcomes) {
  Metrics m;
  otelEvalObservability(m, base::json::OrderedJson::parse(R"({"ok":true,
      "eval_latency_bounds_ms":[0.25,1],
      "eval_latency_by_decision":{"allow":{"count":3,"sum_ms":1.5,"bucket_counts":[1,2,0]},
                                  "block":{"bucket_counts":"x"}},
      "rule_outcomes":{"r1":{"block":2,"allow":"n"}}})"));
  EXPECT_EQ(m.LatencyBoundsMs, (std::vector<double>{0.25, 1}));
  EXPECT_EQ(m.LatencyByDecision["allow"].Buckets, (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(m.LatencyByDecision["allow"].SumMs, 1.5);
  EXPECT_TRUE(m.LatencyByDecision["block"].Buckets.empty());
  EXPECT_EQ(m.LatencyByDecision["block"].Count, 0);
  EXPECT_EQ(m.RuleOutcomes["r1"]["block"], 2);
  EXPECT_EQ(m.RuleOutcomes["r1"]["allow"], 0);
}

// A receiver answering what the test sets.
struct Receiver {
  // The handler runs on the server's thread and reads status atomically, so each reply carries the
  // status and body the test set last.
  std::atomic<int> status{200};
  std::string body;
  testing::LocalHttpServer srv{[this](const testing::HttpExchange&) {
    return testing::HttpReply{.status = status.load(), .body = body};
  }};
};

// Empty and whitespace-only endpoints both count as unset. The exporter is then disabled, Start
// and Close do nothing, and the snapshot function is never called.
TEST(OtelExporter, InertWithoutAnEndpoint) {
  for (const char* value : {"", "   "}) {
    testing::ScopedEnv env("ORV_OTEL_ENDPOINT", value);
    std::atomic<int> calls{0};
    auto e = Exporter::NewFromEnv("v", [&] {
      ++calls;
      return sample();
    });
    EXPECT_FALSE(e->enabled());
    e->Start();
    e->Close();
    EXPECT_EQ(calls.load(), 0);
  }
}

TEST(OtelExporter, EndpointIsTrimmedAndEveryIntervalExportsThenCloseOnceMore) {
  Receiver rx;
  // Surrounding spaces and trailing slashes are stripped, so the endpoint equals the bare server
  // URL.
  testing::ScopedEnv env("ORV_OTEL_ENDPOINT", "  " + rx.srv.url() + "///  ");
  auto fromEnv = Exporter::NewFromEnv("9.9", sample);
  EXPECT_EQ(fromEnv->endpoint(), rx.srv.url());

  // A 300 ms interval keeps the test short, and waiting for two requests shows the loop repeats.
  Exporter e({.endpoint = fromEnv->endpoint(), .version = "9.9", .snapshot = sample, .interval = 300ms});
  e.Start();
  EXPECT_EQ(rx.srv.requests().size(), 0u);  // the first export waits an interval
  ASSERT_TRUE(rx.srv.WaitForRequests(2, 5s));
  // Close adds one final export after the loop's own, so at least three requests arrive.
  e.Close();
  const size_t n = rx.srv.requests().size();
  EXPECT_GE(n, 3u);
  // Sleeping longer than one interval after Close, with no new request arriving, shows the loop
  // thread has stopped.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rx.srv.requests().size(), n);  // the loop has ended
  const auto last = rx.srv.requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, "/v1/metrics");
  EXPECT_EQ(last.headers.at("content-type"), "application/json");
  EXPECT_EQ(last.headers.count("authorization"), 0u);
  EXPECT_EQ(json::parse(last.body)["resourceMetrics"][0]["scopeMetrics"][0]["scope"]["version"], "9.9");
  // Every request got a 200, so every one of the n requests counts as exported.
  EXPECT_EQ(e.exported(), n);
}

// Each step sets the reply, makes one export and checks the tallies. rejectedDataPoints adds only
// when it is a positive integer string: "3" adds 3, while "0", "-2" and "many" add nothing but
// still count as accepted. A 204 with no body is accepted, and a 503 counts as dropped, leaving
// the exported count at 5.
TEST(OtelExporter, TalliesAcceptedFailedAndRejected) {
  Receiver rx;
  Exporter e({.endpoint = rx.srv.url(), .snapshot = sample});
  const struct {
    int status;
    std::string body;
    uint64_t exported, dropped, rejected;
  } steps[] = {
      {200, R"({"partialSuccess":{"rejectedDataPoints":"3"}})", 1, 0, 3},
      {200, R"({"partialSuccess":{"rejectedDataPoints":"0"}})", 2, 0, 3},
      {200, R"({"partialSuccess":{"rejectedDataPoints":"-2"}})", 3, 0, 3},
      {200, R"({"partialSuccess":{"rejectedDataPoints":"many"}})", 4, 0, 3},
      {204, "", 5, 0, 3},
      {503, "", 5, 1, 3},
  };
  for (const auto& s : steps) {
    rx.status = s.status;
    rx.body = s.body;
    // This exporter is never started, yet each Close still makes one export, so Close can be
    // called again and again.
    e.Close();  // each Close makes one export
    EXPECT_EQ(e.exported(), s.exported) << s.status << " " << s.body;
    EXPECT_EQ(e.dropped(), s.dropped) << s.status;
    EXPECT_EQ(e.rejected(), s.rejected) << s.body;
  }

  // No snapshot: nothing sent, nothing counted.
  Exporter idle({.endpoint = rx.srv.url(), .snapshot = [] { return Metrics{}; }});
  const size_t before = rx.srv.requests().size();
  idle.Close();
  EXPECT_EQ(rx.srv.requests().size(), before);
  EXPECT_EQ(idle.exported() + idle.dropped(), 0u);

  // An endpoint that is no URL, and one where nobody listens.
  for (const std::string& endpoint : {std::string("collector:4318"),
                                     "http://127.0.0.1:" + std::to_string(testing::ClosedPort())}) {
    Exporter bad({.endpoint = endpoint, .snapshot = sample});
    bad.Close();
    EXPECT_EQ(bad.dropped(), 1u) << endpoint;
  }
}

// The real server exports nothing while it runs, then exactly once during shutdown. The endpoint
// is given with a trailing slash, yet the target is still /v1/metrics.
TEST(OtelExporterServe, OneExportWhenTheServiceStops) {
  testing::TestHome home;
  Receiver rx;
  auto serve = testing::StartServe(home, {.env = {"ORV_OTEL_ENDPOINT=" + rx.srv.url() + "/"}});
  ASSERT_TRUE(serve->ready()) << serve->Err();
  // The export needs the poller's view of the daemon.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto r = serve->Get("/api/state/runtime");
        return r && r->status == 200 && r->body.find("uptime_ms") != std::string::npos;
      },
      20s))
      << serve->Err();
  EXPECT_EQ(rx.srv.requests().size(), 0u);
  EXPECT_EQ(serve->Stop(), 0);
  const auto seen = rx.srv.requests();
  ASSERT_EQ(seen.size(), 1u) << serve->Err();
  EXPECT_EQ(seen[0].target, "/v1/metrics");
  const json p = json::parse(seen[0].body);
  const json& metrics = p["resourceMetrics"][0]["scopeMetrics"][0]["metrics"];
  EXPECT_EQ(metrics[0]["name"], "evals");
  EXPECT_EQ(metrics[4]["name"], "uptime_ms");
  // A positive uptime shows the exported snapshot came from the running daemon.
  EXPECT_GT(std::stoll(metrics[4]["gauge"]["dataPoints"][0]["asInt"].get<std::string>()), 0);
}

}  // namespace
}  // namespace orv::server::otel
