// The audit and statistics routes inside a real `orv serve`: the feed and
// its filters, the tail, the counters and status routes, the rankings and
// the blocked view, over rows written into the service's store by a
// connection of the test's own. The helpers the families share are checked
// on their own first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "db/db.h"
#include "server/routes/audit.h"
#include "testing/serve.h"
#include "testing/shared_serve.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

// ---- shared helpers ----

TEST(AuditHelpers, ClampIntReadsOnlyABareNumber) {
  const struct {
    std::string_view text;
    int64_t want;
  } cases[] = {
      {"", 50},   {"0", 50},     {"0.4", 50}, {"-3", 1},  {"5000", 1000}, {"2.9", 2},
      {"1e3", 1000}, {" 5", 50}, {"5 ", 50},  {"x", 50},  {"NaN", 50},    {"inf", 50},
      {"1e300", 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(auditClampInt(c.text, 50, 1, 1000), c.want) << "'" << c.text << "'";
  EXPECT_EQ(auditClampInt64("-5", 0, 0, INT64_MAX), 0);
  EXPECT_EQ(auditClampInt64("9223372036854775807", 0, 0, INT64_MAX), INT64_MAX);
}

TEST(AuditHelpers, NumbersAreOnlyFiniteJSONNumbers) {
  const auto doc = base::json::Parse(R"({"i": 3, "f": 2.5, "s": "4", "b": true, "n": null})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(auditNumber(base::json::Field(*doc, "i")), 3.0);
  EXPECT_EQ(auditNumber(base::json::Field(*doc, "f")), 2.5);
  for (const char* k : {"s", "b", "n", "missing"}) EXPECT_FALSE(auditNumber(base::json::Field(*doc, k))) << k;
}

TEST(StatsHelpers, MaskSecretsKeepsTheBearerWordOnlyAfterOneSpace) {
  const std::string token20 = "abcdefghij0123456789";
  EXPECT_EQ(statsMaskSecrets("Authorization: Bearer " + token20), "Authorization: Bearer [REDACTED_SECRET]");
  EXPECT_EQ(statsMaskSecrets("Authorization: Bearer\t" + token20), "Authorization: [REDACTED_SECRET]");
  EXPECT_EQ(statsMaskSecrets("key=sk-ant-api03-" + token20 + " end"), "key=[REDACTED_SECRET] end");
  EXPECT_EQ(statsMaskSecrets("id AKIAABCDEFGHIJKLMNOP."), "id [REDACTED_SECRET].");
  EXPECT_EQ(statsMaskSecrets("ghp_" + std::string(36, 'a')), "[REDACTED_SECRET]");
  EXPECT_EQ(statsMaskSecrets("nothing secret here: sk-short"), "nothing secret here: sk-short");
}

TEST(StatsHelpers, IntegersSessionKeysAndLines) {
  EXPECT_EQ(statsParseIntDefault(" 0 ", 200), 200);
  EXPECT_EQ(statsParseIntDefault("-3", 200), -3);
  EXPECT_EQ(statsParseIntDefault("12ab", 200), 200);
  EXPECT_EQ(statsParseIntDefault("", 200), 200);
  EXPECT_EQ(statsAgentIDFromSessionID("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b");
  EXPECT_EQ(statsAgentIDFromSessionID("ab-cd"), "abcd");
  EXPECT_FALSE(statsParseSessionKey(":agent").ok);
  EXPECT_FALSE(statsParseSessionKey("client:").ok);
  EXPECT_FALSE(statsParseSessionKey("noColon").ok);
  const statsSessionKey k = statsParseSessionKey("codex:a:b");
  EXPECT_TRUE(k.ok);
  EXPECT_EQ(k.client, "codex");
  EXPECT_EQ(k.agentID, "a:b");
  EXPECT_EQ(auditNonEmptyLines("a\n\n b\r\n\n"), (std::vector<std::string>{"a", " b\r"}));
}

// ---- routes ----

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

class AuditServeTest : public testing::SharedServeTest {
 protected:
  static void SetUpTestSuite() {
    StartSharedServe([](testing::TestHome& home) {
      // The project's rules folder is the service's rules folder in force.
      home.dir().Write("project/.brindlecot/rules/main.rules",
                       "rule r-on {\n  DENY execution\n  IF command CONTAINS \"rm\"\n  MESSAGE \"no\"\n}\n"
                       "rule r-off {\n  DENY execution\n  IF command CONTAINS \"dd\"\n  enabled false\n"
                       "  MESSAGE \"off\"\n}\n"
                       "rule r-ask {\n  ASK execution\n  IF command CONTAINS \"curl\"\n  MESSAGE \"ask\"\n}\n");
      home.dir().Write("project/.brindlecot/rules/sub/deep.rules",
                       "rule r-deep {\n  DENY execution\n  IF command CONTAINS \"x\"\n  MESSAGE \"d\"\n}\n");
    });
  }
  void SetUp() override {
    SharedServeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store_->SQLDB()->Exec("DELETE FROM audit_log"));
  }

  static Reply get(const std::string& path) {
    auto res = serve_->Get(path);
    Reply r;
    if (!res) {
      ADD_FAILURE() << path << ": " << res.error().message();
      return r;
    }
    r.status = res->status;
    r.raw = res->body;
    r.body = nlohmann::json::parse(res->body, nullptr, false);
    return r;
  }

  // Inserts one row; ids are unique per test.
  void row(std::string decision, int64_t ts, std::optional<std::string> rule = std::nullopt,
           std::string tool = "Bash", std::string input = R"({"command":"ls"})",
           std::optional<std::string> source = std::nullopt) {
    db::AuditEntry e;
    e.ID = "row-" + std::to_string(++seq_);
    e.Tool = std::move(tool);
    e.Input = std::move(input);
    e.RuleID = std::move(rule);
    e.Decision = std::move(decision);
    e.Timestamp = ts;
    e.Source = std::move(source);
    ASSERT_TRUE(store_->LogAudit(e));
  }

  static int64_t now() { return base::UnixSeconds(base::Now()); }

  int seq_ = 0;
};

TEST_F(AuditServeTest, EmptyLogAnswersEmptyShapes) {
  EXPECT_EQ(get("/api/state/activity?envelope=1").raw,
            R"({"rows":[],"total":0,"limit":50,"offset":0,"nextOffset":null})");
  EXPECT_EQ(get("/api/state/activity").raw, "[]");
  EXPECT_EQ(get("/api/state/activity?envelope=true").raw, "[]");
  EXPECT_EQ(get("/api/state/activity-tail?after=7").raw, R"({"rows":[],"maxId":7})");
  EXPECT_EQ(get("/api/json/blocked").raw, "[]");
  const Reply counters = get("/api/state/counters-windows");
  for (const char* w : {"launch", "hour", "day", "week", "all"}) {
    EXPECT_EQ(counters.body[w]["total"], 0) << w;
    for (const char* d : {"block", "allow", "ask", "log", "shadow", "force"}) EXPECT_EQ(counters.body[w][d], 0);
  }
  EXPECT_EQ(counters.body["now_ms"].get<int64_t>() % 1000, 0);
  // The page size in force, as the feed reports it.
  const struct {
    const char* limit;
    int want;
  } limits[] = {{"-3", 1}, {"5000", 1000}, {"2.9", 2}, {"1e3", 1000}, {"%205", 50}};
  for (const auto& c : limits) {
    EXPECT_EQ(get(std::string("/api/state/activity?envelope=1&limit=") + c.limit).body["limit"], c.want)
        << c.limit;
  }
}

TEST_F(AuditServeTest, FeedFiltersPagesAndNamesRuleFiles) {
  const int64_t t = now() - 100;
  row("block", t, "r-on", "Bash", R"({"command":"curl -H 'Authorization: Bearer abcdefghij0123456789'"})");
  row("allow", t + 1);
  row("block", t + 2, "r-deep");
  row("ask", t + 3, "unknown-rule", "Read");
  row("allow", t + 4, std::nullopt, "__session", R"({"event":"start","cwd":"/p"})");
  row("allow", t + 5, std::nullopt, "_single");
  row("allow", t + 5, std::nullopt, "a__b");

  Reply all = get("/api/state/activity?envelope=1");
  ASSERT_EQ(all.body["total"], 6) << all.raw;  // the internal row stays out
  // Newest first; rows of the same second newest insert first.
  EXPECT_EQ(all.body["rows"][0]["tool"], "a__b");
  EXPECT_EQ(all.body["rows"][1]["tool"], "_single");
  EXPECT_EQ(get("/api/state/activity?envelope=1&include_internal=1").body["total"], 7);

  Reply blocks = get("/api/state/activity?decision=block");
  ASSERT_EQ(blocks.body.size(), 2u) << blocks.raw;
  EXPECT_EQ(blocks.body[0]["rule_id"], "r-deep");
  EXPECT_TRUE(blocks.body[0]["source_file"].is_null());  // a file of a sub-folder
  EXPECT_EQ(blocks.body[1]["source_file"], "main.rules");
  // Inputs come back with their credentials masked.
  EXPECT_NE(blocks.body[1]["input"].get<std::string>().find("Bearer [REDACTED_SECRET]"), std::string::npos);
  EXPECT_EQ(blocks.body[1]["input"].get<std::string>().find("abcdefghij"), std::string::npos);
  EXPECT_TRUE(blocks.body[1]["duration_ns"].is_null());
  for (const char* key : {"rules_evaluated", "client", "session_id", "adapter_version"}) {
    EXPECT_TRUE(blocks.body[1].contains(key)) << key;
  }

  EXPECT_EQ(get("/api/state/activity?decision=BLOCK").raw, "[]");
  EXPECT_EQ(get("/api/state/activity?decision=block%27%20OR%20%271%27%3D%271").raw, "[]");
  EXPECT_EQ(get("/api/state/activity?tool=Read").body.size(), 1u);
  EXPECT_EQ(get("/api/state/activity?before=").raw, "[]");
  EXPECT_EQ(get("/api/state/activity?before=abc").body.size(), 6u);
  EXPECT_EQ(get("/api/state/activity?before=" + std::to_string(t + 2) + ".9").body.size(), 2u);

  // Paging: nextOffset until the last matching row.
  Reply page1 = get("/api/state/activity?envelope=1&limit=4");
  EXPECT_EQ(page1.body["nextOffset"], 4);
  Reply page2 = get("/api/state/activity?envelope=1&limit=4&offset=4");
  EXPECT_EQ(page2.body["rows"].size(), 2u);
  EXPECT_TRUE(page2.body["nextOffset"].is_null());
  EXPECT_EQ(get("/api/state/activity?envelope=1&offset=10").body["rows"].size(), 0u);
}

TEST_F(AuditServeTest, TailReturnsTheNewestPastTheCursor) {
  const int64_t t = now();
  for (int i = 0; i < 60; ++i) row("allow", t, std::nullopt, "Bash", "{\"i\":" + std::to_string(i) + "}");
  auto newest = store_->SQLDB()->Query("SELECT MAX(rowid) FROM audit_log");
  ASSERT_TRUE(newest);
  const int64_t maxRow = std::get<int64_t>(newest->rows[0][0]);

  Reply tail = get("/api/state/activity-tail?after=-5&limit=50");
  ASSERT_EQ(tail.body["rows"].size(), 50u) << tail.raw;
  EXPECT_EQ(tail.body["maxId"], maxRow);
  EXPECT_EQ(tail.body["rows"][0]["rowid"], maxRow);
  EXPECT_EQ(tail.body["rows"][0]["input"], "{\"i\":59}");
  EXPECT_EQ(tail.body["rows"][49]["rowid"], maxRow - 49);
  EXPECT_EQ(tail.body["rows"][0]["duration_ns"], 0);

  Reply after = get("/api/state/activity-tail?after=" + std::to_string(maxRow - 3));
  EXPECT_EQ(after.body["rows"].size(), 3u);
  EXPECT_EQ(get("/api/state/activity-tail?after=" + std::to_string(maxRow + 10)).raw,
            R"({"rows":[],"maxId":)" + std::to_string(maxRow + 10) + "}");
}

TEST_F(AuditServeTest, CountersWindowsAndStatusRoutes) {
  const int64_t t = now();
  row("deny", t - 10);
  row("block", t - 10, std::nullopt, "Bash", "{}", "mcp");
  row("allow", t - 2 * 86400);
  row("allow", 0);

  Reply since = get("/api/state/counters?since_ms=1999");
  EXPECT_EQ(since.body["since_ms"], 1000);
  EXPECT_EQ(since.body["deny"], 1);
  EXPECT_EQ(since.body["allow"], 1);  // the row at second 0 is before the start
  for (const char* d : {"ask", "log", "shadow", "force"}) EXPECT_EQ(since.body[d], 0) << d;
  EXPECT_EQ(since.body["pending"], 0);
  EXPECT_EQ(get("/api/state/counters?since_ms=0").body["allow"], 2);
  Reply launch = get("/api/state/counters?since_ms=-5");
  EXPECT_GT(launch.body["since_ms"].get<int64_t>(), 0);
  EXPECT_EQ(launch.body["allow"], 0);

  Reply windows = get("/api/state/counters-windows");
  EXPECT_EQ(windows.body["hour"]["total"], 2) << windows.raw;
  EXPECT_EQ(windows.body["hour"]["deny"], 1);
  EXPECT_EQ(windows.body["week"]["total"], 3);
  EXPECT_EQ(windows.body["all"]["total"], 4);

  Reply mcp = get("/api/json/mcp-status");
  EXPECT_EQ(mcp.raw, R"({"status":"active","recentCount":1,"totalCount":1})");
  EXPECT_EQ(get("/api/json/supervisors").raw, R"({"supervisors":[]})");

  Reply missing = get("/api/json/debug");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.raw, R"({"error":"missing ?uri parameter"})");
  EXPECT_EQ(get("/api/json/debug?uri=x&list=1").status, 404);
  EXPECT_EQ(get("/api/json/debug?uri=x").body["uri"], "x");
  EXPECT_EQ(get("/api/json/debug?list=1").raw, R"({"uris":[]})");
  EXPECT_EQ(get("/api/json/debug?list=true").status, 400);

  Reply status = get("/api/json/daemon-status");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(status.body["hibernation"].is_null());
  EXPECT_TRUE(status.body["logTail"].is_array());
  EXPECT_LE(status.body["logTail"].size(), 5u);
  EXPECT_EQ(status.body["configGuard"]["supported"], true) << status.raw;
  EXPECT_TRUE(status.body["configGuard"].contains("threatsDetected"));
  EXPECT_TRUE(status.body["status"].is_string());
  EXPECT_EQ(get("/api/state/runtime").status, 200);
}

TEST_F(AuditServeTest, DegradedMarkerAndDaemonLog) {
  const std::string marker = serve_->dataHome() + "/audit-degraded.json";
  EXPECT_EQ(get("/api/state/activity-degraded").raw, R"({"degraded":false})");
  const struct {
    const char* text;
    bool degraded;
  } markers[] = {{"{}", true}, {"null", true}, {"[]", false}, {R"({"since":"x"})", false}, {"", false}};
  for (const auto& m : markers) {
    ASSERT_TRUE(base::WriteFile(marker, m.text));
    Reply r = get("/api/state/activity-degraded");
    EXPECT_EQ(r.body["degraded"], m.degraded) << m.text;
    if (m.degraded) {
      EXPECT_EQ(r.body["reason"], "audit-worker degraded");
      EXPECT_GT(r.body["since"].get<int64_t>(), 1'000'000'000'000);
    }
  }
  ASSERT_TRUE(base::WriteFile(marker, R"({"since":1700000000000,"reason":""})"));
  EXPECT_EQ(get("/api/state/activity-degraded").raw, R"({"degraded":true,"since":1700000000000,"reason":""})");
  ASSERT_TRUE(base::RemoveAll(marker));

  // The daemon's log: the last 200 non-empty lines, oldest first.
  Reply log = get("/api/json/evald-log");
  const std::string path = log.body["path"];
  ASSERT_FALSE(path.empty()) << log.raw;
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "line " + std::to_string(i) + "\n\n";
  ASSERT_TRUE(base::WriteFile(path, text));
  // The running daemon may append a line of its own meanwhile: the lines
  // written here must still come last but for those, in order.
  auto ours = [](const nlohmann::json& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.get<std::string>().starts_with("line ")) out.push_back(l);
    }
    return out;
  };
  log = get("/api/json/evald-log");
  ASSERT_EQ(log.body["lines"].size(), 200u);
  const std::vector<std::string> kept = ours(log.body["lines"]);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), "line 250");
  EXPECT_EQ(kept.front(), "line " + std::to_string(251 - kept.size()));
  EXPECT_GE(kept.size(), 195u);
  const Reply status = get("/api/json/daemon-status");
  ASSERT_EQ(status.body["logTail"].size(), 5u) << status.raw;
  const std::vector<std::string> tail = ours(status.body["logTail"]);
  ASSERT_FALSE(tail.empty()) << status.raw;
  EXPECT_EQ(tail.back(), "line 250");
}

TEST_F(AuditServeTest, RankingsGroupByRuleAndByCall) {
  const int64_t t = now() - 60;
  for (int i = 0; i < 30; ++i) row("block", t - i, "r-on");
  for (int i = 0; i < 5; ++i) row("ask", t, "r-on");
  row("block", t, std::nullopt, "Write");
  row("force", t, "r-force");
  row("allow", t - 40 * 86400, "r-old");

  Reply top = get("/api/json/audit/top-rules?window=1d");
  EXPECT_EQ(top.body["window"], "7d");
  EXPECT_EQ(top.body["limit"], 10);
  ASSERT_EQ(top.body["rows"].size(), 3u) << top.raw;
  EXPECT_EQ(top.body["rows"][0], (nlohmann::json{{"ruleId", "r-on"}, {"decision", "block"}, {"count", 30},
                                                 {"lastSeen", t}}));
  EXPECT_EQ(top.body["rows"][1]["count"], 5);
  EXPECT_EQ(get("/api/json/audit/top-rules?window=30d").body["rows"].size(), 3u);

  Reply blocks = get("/api/json/audit/top-blocks");
  ASSERT_EQ(blocks.body["rows"].size(), 2u) << blocks.raw;
  EXPECT_EQ(blocks.body["rows"][0]["count"], 35);
  EXPECT_EQ(blocks.body["rows"][0]["tool"], "Bash");
  EXPECT_TRUE(blocks.body["rows"][1]["ruleId"].is_null());

  const struct {
    const char* limit;
    int want;
  } limits[] = {{"0", 10}, {"100", 50}, {"-1", 1}};
  for (const auto& c : limits) {
    Reply r = get(std::string("/api/json/audit/top-rules?limit=") + c.limit);
    EXPECT_EQ(r.body["limit"], c.want) << c.limit;
    EXPECT_LE(r.body["rows"].size(), size_t(c.want));
  }
  Reply today = get("/api/json/audit/top-blocks?window=today");
  EXPECT_EQ(today.body["window"], "today");
  EXPECT_LE(today.body["sinceSec"].get<int64_t>(), now());
  EXPECT_GT(today.body["sinceSec"].get<int64_t>(), now() - 86400 - 3600);
}

TEST_F(AuditServeTest, BlockedViewFoldsRepeatsOfRulesThatStillBlock) {
  const int64_t t = now();
  const std::string call = R"({"command":"rm -rf / --token sk-ant-api03-abcdefghij0123456789"})";
  row("block", t - 3 * 3600, "r-on", "Bash", call);
  row("block", t - 2 * 3600, "r-on", "Bash", call);
  row("block", t - 3600, "r-on", "Bash", call);
  row("block", t - 9 * 3600, "r-on", "Bash", call);  // older than eight hours
  row("block", t - 60, "r-off", "Bash", R"({"command":"dd"})");  // disabled in its file
  row("block", t - 60, "r-ask", "Bash", R"({"command":"curl"})");  // now asks
  row("block", t - 60, "gone", "Bash", R"({"command":"gone"})");  // no rule defines it
  row("block", t - 30, std::nullopt, "Write", R"({"path":"/etc"})");
  row("allow", t - 30, "r-on");

  Reply blocked = get("/api/json/blocked");
  ASSERT_EQ(blocked.body.size(), 2u) << blocked.raw;
  EXPECT_EQ(blocked.body[0]["tool"], "Write");
  EXPECT_TRUE(blocked.body[0]["rule_id"].is_null());
  EXPECT_TRUE(blocked.body[0]["source_file"].is_null());
  EXPECT_EQ(blocked.body[0]["repeat_count"], 1);
  const auto& e = blocked.body[1];
  EXPECT_EQ(e["rule_id"], "r-on");
  EXPECT_EQ(e["repeat_count"], 3);
  EXPECT_EQ(e["timestamp"], t - 3600);
  EXPECT_EQ(e["source_file"], "main.rules");
  EXPECT_EQ(e["input"], R"({"command":"rm -rf / --token [REDACTED_SECRET]"})");
}

}  // namespace
}  // namespace orv::server
