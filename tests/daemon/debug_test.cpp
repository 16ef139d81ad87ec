// The debug URI resolver and the resources behind it, driven in process:
// URI grammar and dispatch, envelopes with their hash and the unchanged
// answer, the stale cache, and each resource's data.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon_testutil.h"
#include "debugframe/debugframe.h"

namespace orv::daemon {
namespace {

using base::json::OrderedJson;
using debugframe::Frame;
using testutil::DaemonEnv;
using testutil::FakeClock;
using testutil::FakeEngine;
using testutil::MakeRule;
using testutil::TestDeps;
using namespace std::chrono_literals;

const std::string kHint =
    " \u2014 no such source/path in this daemon; try orv://daemon/state, orv://audit/recent, "
    "orv://frames/recent, orv://rules/list or orv://rca/current";

class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<detail::Daemon>(TestDeps(engine_, &clock_));
    ASSERT_TRUE(d_->openStoreAndLoad());
  }

  // The raw answer line of a debug command.
  std::string Raw(const std::string& uri, const std::string& since = "",
                  const std::string& lens = "", std::optional<int64_t> limit = std::nullopt) {
    OrderedJson req = {{"__cmd", "debug"}, {"uri", uri}};
    if (!since.empty()) req["since"] = since;
    if (!lens.empty()) req["lens"] = lens;
    if (limit) req["limit"] = *limit;
    return d_->answerFor(req.dump() + "\n");
  }
  OrderedJson Debug(const std::string& uri, const std::string& lens = "",
                    std::optional<int64_t> limit = std::nullopt) {
    const std::string raw = Raw(uri, "", lens, limit);
    auto v = base::json::Parse(raw);
    EXPECT_TRUE(v) << raw;
    return v ? *v : OrderedJson();
  }
  OrderedJson Data(const std::string& uri, std::optional<int64_t> limit = std::nullopt) {
    OrderedJson env = Debug(uri, "", limit);
    EXPECT_EQ(env["ok"], true) << uri << " " << env.dump();
    return env["data"];
  }

  // A frame of trace, starting at startNs.
  static Frame At(const std::string& trace, const std::string& id, int64_t startNs,
                  const std::string& preview = "") {
    return debugframe::MakeFrame(trace, id, "", debugframe::kStageMatch, "Bash", startNs,
                                 startNs + 10, "", "", debugframe::kResultOK, std::nullopt,
                                 preview, "");
  }
  void Store(const Frame& f, std::optional<std::string> errorJSON = std::nullopt) {
    db::DebugFrameRow row;
    row.FrameID = f.FrameID;
    row.TraceID = f.TraceID;
    row.Stage = f.Stage;
    row.Tool = f.Tool;
    row.TsStartNs = f.TsStartNs;
    row.TsEndNs = f.TsEndNs;
    row.TimestampMs = f.StartMs();
    row.Result = f.Result;
    row.ErrorJSON = std::move(errorJSON);
    row.InputPreview = "stored";
    row.SnapshotHash = f.SnapshotHash;
    ASSERT_TRUE(env_.store().InsertDebugFrame(row));
  }
  static std::vector<std::string> IDs(const OrderedJson& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["frame_id"]);
    return out;
  }

  DaemonEnv env_;
  FakeClock clock_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::unique_ptr<detail::Daemon> d_;
};

TEST_F(DebugTest, UriGrammarAndErrors) {
  EXPECT_EQ(Raw("ORV://daemon/state"),
            R"({"ok":false,"uri":"ORV://daemon/state","error":"expected orv:// URI, got ORV://daemon/state"})");
  struct {
    std::string uri, error;
  } cases[] = {
      {"orv://", "URI missing source: orv://"},
      {"orv://?lens=x", "URI missing source: orv://?lens=x"},
      {"orv:///state", "URI missing source: orv:///state"},
      {"orv://daemon/nope", "unsupported: orv://daemon/nope" + kHint},
      {"orv://daemon", "unsupported: orv://daemon/" + kHint},
      {"orv://nothing/a/b?x=1", "unsupported: orv://nothing/a/b" + kHint},
      {"orv://audit", "unsupported: orv://audit/" + kHint},
      {"orv://audit/a/b", "unsupported: orv://audit/a/b" + kHint},
      {"orv://frames/", "unsupported: orv://frames/" + kHint},
      {"orv://native/other", "unsupported: orv://native/other" + kHint},
      {"orv://desktop/other", "unresolvable URI: orv://desktop/other"},
  };
  for (const auto& c : cases) {
    const OrderedJson env = Debug(c.uri);
    EXPECT_EQ(env.dump(), OrderedJson({{"ok", false}, {"uri", c.uri}, {"error", c.error}}).dump());
  }
  // Routing that only looks at the first segment.
  EXPECT_EQ(Debug("orv://daemon/state/extra")["data"]["frame_ring_cap"], 1024);
  EXPECT_EQ(Debug("orv://frames/T1/")["lens"], "timeline");
  EXPECT_EQ(Debug("orv://frames/T1/")["data"]["trace_id"], "T1");
}

TEST_F(DebugTest, RulesEnvelopeHashAndUnchanged) {
  env_.Upsert(MakeRule("R-Block-1", "Bash", "block", 30, "no"));
  env_.Upsert(MakeRule("r-block-2", "Write", "block", 20));
  env_.Upsert(MakeRule("other", "Read", "allow", 10, "block everything"));

  const std::string raw = Raw("orv://rules/list");
  ASSERT_TRUE(raw.starts_with(R"({"ok":true,"uri":"orv://rules/list","fetched_at_ms":1700000000000,"snapshot_hash":")"))
      << raw;
  OrderedJson env = *base::json::Parse(raw);
  std::vector<std::string> keys;
  for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "uri", "fetched_at_ms", "snapshot_hash", "lens",
                                            "data"}));
  EXPECT_EQ(env["lens"], "json");
  EXPECT_EQ(env["snapshot_hash"], debugframe::FastHash(env["data"]));
  EXPECT_EQ(env["data"]["count"], 3);
  EXPECT_EQ(env["data"]["rules"][0].dump(),
            R"({"id":"R-Block-1","decision":"block","priority":30,"target":"Bash","enabled":true,"severity":"error","message":"no"})");

  const std::string hash = env["snapshot_hash"];
  EXPECT_EQ(Raw("orv://rules/list", hash),
            R"({"ok":true,"uri":"orv://rules/list","fetched_at_ms":1700000000000,"snapshot_hash":")" +
                hash + R"(","lens":"json","data":null,"unchanged":true})");
  EXPECT_EQ(Raw("orv://rules/list", "0123"), raw);
  EXPECT_EQ(Data("orv://rules"), env["data"]);
  EXPECT_EQ(Data("orv://rules/"), env["data"]);

  // The filter is a case-insensitive substring of the id only.
  const OrderedJson filtered = Data("orv://rules/list?filter=BLOCK");
  EXPECT_EQ(filtered["count"], 2);
  EXPECT_EQ(filtered["rules"][1]["id"], "r-block-2");
  // One rule: exact and case-sensitive.
  const OrderedJson one = Debug("orv://rules/r-block-2");
  EXPECT_EQ(one["lens"], "rule-source");
  EXPECT_EQ(one["data"]["rule"]["target"], "Write");
  EXPECT_EQ(Data("orv://rules/R-BLOCK-2")["rule"], nullptr);
}

TEST_F(DebugTest, LensChoice) {
  EXPECT_EQ(Debug("orv://audit/recent?lens=table")["lens"], "table");
  EXPECT_EQ(Debug("orv://audit/recent?lens=table", "raw")["lens"], "raw");
  EXPECT_EQ(Debug("orv://audit/recent")["lens"], "json");
  EXPECT_EQ(Debug("orv://frames/recent?lens=table")["lens"], "timeline");
  EXPECT_EQ(Debug("orv://daemon/metrics", "raw")["lens"], "gauges");
  EXPECT_EQ(Debug("orv://native/stats")["lens"], "gauges");
  EXPECT_EQ(Debug("orv://rca")["lens"], "rca-pack");
  EXPECT_EQ(Debug("orv://daemon/state?lens=x")["lens"], "x");
}

TEST_F(DebugTest, StaleAnswerWhileTheResourceFails) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  const OrderedJson good = Debug("orv://rules/list");
  ASSERT_EQ(good["ok"], true);
  ASSERT_TRUE(env_.store().SQLDB()->Exec("DROP TABLE rules"));

  clock_.Advance(10s);
  OrderedJson stale = Debug("orv://rules/list");
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["age_ms"], 10000);
  EXPECT_EQ(stale["data"], good["data"]);
  EXPECT_EQ(stale["fetched_at_ms"], good["fetched_at_ms"]);
  // The unchanged rule does not apply to a stale answer.
  EXPECT_EQ(*base::json::Parse(Raw("orv://rules/list", good["snapshot_hash"])), stale);
  // Only the identical URI text is served from the cache.
  const OrderedJson other = Debug("orv://rules");
  EXPECT_EQ(other["ok"], false);
  EXPECT_NE(other["error"].get<std::string>().find("rules"), std::string::npos) << other.dump();

  clock_.Advance(20s);
  EXPECT_EQ(Debug("orv://rules/list")["age_ms"], 30000);  // 30 s still serves
  clock_.Advance(1s);
  const OrderedJson gone = Debug("orv://rules/list");
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["error"], other["error"]);
}

TEST_F(DebugTest, WithoutAStoreTheResourcesSaySo) {
  d_ = std::make_unique<detail::Daemon>(TestDeps(engine_, &clock_));  // never opened
  EXPECT_EQ(Data("orv://audit/recent").dump(), R"({"count":0,"note":"db unavailable","rows":[]})");
  EXPECT_EQ(Data("orv://audit/x").dump(), R"({"note":"db unavailable","row":null})");
  EXPECT_EQ(Data("orv://rules").dump(), R"({"count":0,"note":"db unavailable","rules":[]})");
  EXPECT_EQ(Data("orv://rules/x").dump(), R"({"note":"db unavailable","rule":null})");
  EXPECT_EQ(Data("orv://frames/T/F").dump(), R"({"frame":null})");
  EXPECT_EQ(Data("orv://daemon/state")["db_available"], false);
}

TEST(DebugCache, KeepsThe256NewestURIs) {
  detail::debugCache cache;
  const base::TimePoint t0 = base::FromUnixSeconds(1000);
  detail::debugEnvelope env;
  for (int i = 0; i < 257; ++i) {
    env.URI = "orv://u/" + std::to_string(i);
    cache.set(env.URI, env, t0);
    if (i == 10) cache.set("orv://u/0", env, t0);  // stored again: newest once more
  }
  EXPECT_TRUE(cache.get("orv://u/0", t0));
  EXPECT_FALSE(cache.get("orv://u/1", t0));
  EXPECT_TRUE(cache.get("orv://u/2", t0));
  EXPECT_TRUE(cache.get("orv://u/256", t0 + 30s));
  EXPECT_FALSE(cache.get("orv://u/256", t0 + 30s + 1ns));
  EXPECT_EQ(cache.get("orv://u/256", t0 + 1500ms)->AgeMs, 1500);
}

TEST(DebugQueryInt, DefaultsAndBounds) {
  struct {
    std::string query;
    int64_t want;
  } cases[] = {
      {"", 20},           {"limit=0", 20},    {"limit=abc", 20},   {"limit=-5", 1},
      {"limit=99999", 200}, {"limit=7", 7},   {"limit=7&limit=9", 7}, {"other=3", 20},
  };
  for (const auto& c : cases) {
    auto q = base::http::ParseQuery(c.query);
    ASSERT_TRUE(q);
    EXPECT_EQ(detail::debugQueryInt(*q, "limit", 20, 1, 200), c.want) << c.query;
  }
  // A default taken for a missing value is not clamped.
  EXPECT_EQ(detail::debugQueryInt({}, "limit", 500, 1, 200), 500);
}

TEST_F(DebugTest, AuditRowsAreLimitedAndMasked) {
  std::vector<db::AuditEntry> rows;
  for (int i = 0; i < 205; ++i) {
    db::AuditEntry e;
    e.ID = "row-" + std::to_string(i);
    e.Tool = "Bash";
    e.Input = R"({"command":"ls"})";
    e.Decision = "allow";
    e.Timestamp = 1'700'000'000 + i;
    rows.push_back(e);
  }
  const std::string token = "abcdefghijklmnopqrstuvwx";
  rows.back().ID = "secret";
  rows.back().Input = R"({"command":"curl -H 'Authorization: Bearer )" + token +
                      R"(' https://x","key":"sk-ant-api03-)" + token + R"("})";
  ASSERT_TRUE(env_.store().LogAuditBatch(rows));

  EXPECT_EQ(Data("orv://audit/recent", 0)["count"], 1);
  EXPECT_EQ(Data("orv://audit/recent?limit=0")["count"], 20);
  EXPECT_EQ(Data("orv://audit/recent?limit=500")["count"], 200);
  EXPECT_EQ(Data("orv://audit/recent?limit=3", 500)["count"], 200);

  const std::string masked =
      R"({"command":"curl -H 'Authorization: Bearer [REDACTED_SECRET]' https://x","key":"[REDACTED_SECRET]"})";
  const OrderedJson recent = Data("orv://audit/recent?limit=1");
  EXPECT_EQ(recent["rows"][0]["id"], "secret");
  EXPECT_EQ(recent["rows"][0]["input"], masked);
  const OrderedJson one = Data("orv://audit/secret");
  EXPECT_EQ(one["row"]["input"], masked);
  EXPECT_EQ(one["row"]["rule_id"], nullptr);
  EXPECT_EQ(Data("orv://audit/missing").dump(), R"({"row":null})");
}

TEST_F(DebugTest, FrameListsFromTheRing) {
  std::vector<Frame> frames;
  for (int i = 0; i < 1030; ++i) {
    frames.push_back(At("T" + std::to_string(i % 3), "F" + std::to_string(i), (i + 1) * 1'000'000));
  }
  d_->frames_->PushAll(frames);

  const OrderedJson recent = Data("orv://frames/recent");
  EXPECT_EQ(recent["count"], 256);
  EXPECT_EQ(recent["dropped"], 6);
  EXPECT_EQ(recent["frames"][0]["frame_id"], "F774");
  EXPECT_EQ(recent["frames"][255]["frame_id"], "F1029");
  EXPECT_EQ(Data("orv://frames/recent?limit=2")["count"], 2);
  EXPECT_EQ(Data("orv://frames/recent", 0)["count"], 256);
  EXPECT_EQ(Data("orv://frames/recent", 9000)["count"], 1024);

  // Frame i starts at (i + 1) ms.
  const OrderedJson since = Data("orv://frames/recent?since_ms=1028");
  EXPECT_EQ(IDs(since["frames"]), (std::vector<std::string>{"F1027", "F1028", "F1029"}));

  const OrderedJson trace = Data("orv://frames/T2");
  EXPECT_EQ(trace["trace_id"], "T2");
  EXPECT_EQ(trace["count"], 128);
  EXPECT_EQ(trace["frames"][127]["frame_id"], "F1028");

  EXPECT_EQ(Data("orv://frames/T2/F1028")["frame"]["frame_id"], "F1028");
  EXPECT_EQ(Data("orv://frames/T1/F1028")["frame"], nullptr);
}

TEST_F(DebugTest, FrameListsMergeStoredFrames) {
  d_->frames_->PushAll(std::vector<Frame>{At("T", "A", 1'000'000), At("T", "C", 3'000'000, "ring"),
                                          At("U", "X", 4'000'000)});
  Store(At("T", "B", 2'000'000), R"({"type":"EvalError","message":"m"})");
  Store(At("T", "C", 3'000'000));  // also in the ring: listed once, as the ring holds it
  Store(At("T", "D", 10'000'000), "not json");
  Store(At("T", "X", 5'000'000));

  const OrderedJson trace = Data("orv://frames/T");
  EXPECT_EQ(IDs(trace["frames"]), (std::vector<std::string>{"A", "B", "C", "X", "D"}));
  EXPECT_EQ(trace["frames"][1]["error"]["type"], "EvalError");
  EXPECT_EQ(trace["frames"][2]["input_preview"], "ring");
  EXPECT_FALSE(trace["frames"][4].contains("error"));
  EXPECT_EQ(IDs(Data("orv://frames/T?since_ms=3")["frames"]),
            (std::vector<std::string>{"C", "X", "D"}));
  // A ring that fills the limit is not completed from the store.
  EXPECT_EQ(IDs(Data("orv://frames/T?limit=2")["frames"]), (std::vector<std::string>{"A", "C"}));
  // Frames are told apart by frame id alone: the ring's X hides the stored one.
  EXPECT_EQ(IDs(Data("orv://frames/recent")["frames"]),
            (std::vector<std::string>{"A", "B", "C", "X", "D"}));

  // A frame of another trace in the ring is not the frame asked for; the
  // store's row of this trace is.
  EXPECT_EQ(Data("orv://frames/T/X")["frame"]["input_preview"], "stored");
  EXPECT_EQ(Data("orv://frames/U/X")["frame"]["tool"], "Bash");
  EXPECT_EQ(Data("orv://frames/V/X")["frame"], nullptr);
}

TEST_F(DebugTest, StateMetricsNativeAndPacks) {
  const OrderedJson state = Data("orv://daemon/state");
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "audit_worker_ready", "blocked_total", "db_available", "debug_enabled",
                      "degraded", "degraded_reason", "engine_available", "evals_total",
                      "forced_total", "frame_ring_cap", "frame_ring_dropped", "frame_ring_size",
                      "pid", "rca_pack_count", "rules_enabled", "rules_loaded", "uptime_ms",
                      "version"}));
  EXPECT_EQ(state["db_available"], true);

  const OrderedJson metrics = Data("orv://daemon/metrics");
  EXPECT_FALSE(metrics.contains("ok"));
  EXPECT_TRUE(metrics.contains("eval_latency_by_decision"));
  EXPECT_EQ(metrics["latency_percentiles"], nullptr);
  EXPECT_EQ(metrics["evals_total"], 0);
  EXPECT_EQ(Data("orv://native/stats")["available"], false);

  EXPECT_EQ(Data("orv://rca/current").dump(), R"({"pack":null})");
  const std::vector<Frame> frames = {At("T", "A", 1)};
  auto first = detail::composeRcaPack(d_->rca_, frames, "T", {}, 1);
  auto second = detail::composeRcaPack(d_->rca_, frames, "T", {}, 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Data("orv://rca")["pack"]["id"], second->ID);
  EXPECT_EQ(Data("orv://rca/T")["pack"]["id"], second->ID);
  EXPECT_EQ(Data("orv://rca/" + first->ID)["pack"]["id"], first->ID);
  EXPECT_EQ(Data("orv://rca/none")["pack"], nullptr);
  EXPECT_EQ(Data("orv://daemon/state")["rca_pack_count"], 2);
}

}  // namespace
}  // namespace orv::daemon
