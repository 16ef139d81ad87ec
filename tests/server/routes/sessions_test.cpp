// The sessions routes, the session graph and the close action inside a
// real `orv serve`, over audit rows written into its store by a connection
// of the test's own; the event stream is read from a raw connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "../server_testutil.h"
#include "base/http.h"
#include "base/text.h"
#include "base/time.h"
#include "db/db.h"
#include "testing/serve.h"
#include "testing/shared_serve.h"
#include "testing/serve_json.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSid = "3f2a9c1b-0d4e-4f6a-8b7c-112233445566";
constexpr const char* kKey = "claude-code:3f2a9c1b";

// One audit row as the test writes it; every column the routes read.
struct Seed {
  int64_t ts = 0;
  std::string tool = "Bash";
  std::string decision = "allow";
  std::optional<std::string> client = "claude-code";
  std::optional<std::string> sid = kSid;
  std::optional<std::string> rule;
  std::string input = R"({"command":"ls"})";
  std::optional<int64_t> ns = 500'000;
  std::optional<int64_t> ms;
};

class SessionsServeTest : public testing::SharedServeTest {
 protected:
  void SetUp() override {
    SharedServeTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* sql : {"DELETE FROM audit_log", "DELETE FROM rules", "DELETE FROM pending_approvals",
                            "DROP TRIGGER IF EXISTS refuse_lifecycle"}) {
      ASSERT_TRUE(store_->SQLDB()->Exec(sql)) << sql;
    }
  }

  void add(const Seed& s) {
    auto r = store_->SQLDB()->Exec(
        "INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp, duration_ns, duration_ms, "
        "client, session_id, rules_evaluated, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 3, 'daemon')",
        {"row-" + std::to_string(++seq_), s.tool, s.input, s.rule, s.decision, s.ts, s.ns, s.ms, s.client, s.sid});
    ASSERT_TRUE(r) << r.error().message();
  }

  static testing::JSONReply get(const std::string& path) { return testing::CallJSON(*serve_, "GET", path); }
  static testing::JSONReply post(const std::string& path, const std::string& body) {
    return testing::CallJSON(*serve_, "POST", path, body);
  }
  static int64_t now() { return base::UnixSeconds(base::Now()); }
  static json entryOf(const json& list, const std::string& key) {
    for (const json& e : list["sessions"]) {
      if (e["session_key"] == key) return e;
    }
    return json();
  }
  std::string cell(const std::string& sql) { return testing::StoreCell(serve_->dataHome(), sql); }

  // The service's event stream, with the token the pages send.
  std::unique_ptr<testutil::RawConn> openStream() {
    auto c = std::make_unique<testutil::RawConn>(
        serve_->port(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brindlecot-Token: " + serve_->token() +
                            "\r\n\r\n");
    EXPECT_NE(c->ReadUntil(": connected"), "");
    return c;
  }

  int seq_ = 0;
};

// ---- list ----

TEST_F(SessionsServeTest, ListGroupsByClientAndSession) {
  EXPECT_EQ(get("/api/json/sessions/list").raw, R"({"limit":100,"offset":0,"sessions":[],"total":0})");

  const int64_t t = now() - 1000;
  add({.ts = t - 20, .tool = "__session", .input = R"({"event":"start","cwd":"/p"})"});
  add({.ts = t, .decision = "allow", .rule = "r1"});
  add({.ts = t + 1, .decision = "block", .rule = "r1"});
  add({.ts = t + 2, .tool = "Read", .decision = "ask", .rule = "r2"});
  add({.ts = t + 3, .tool = "Read", .decision = "force"});
  add({.ts = t + 4, .tool = "Write", .decision = "log", .rule = ""});
  add({.ts = t + 5, .tool = "Bash", .decision = "shadow"});
  // No client: no session. A NULL and an empty session id: two entries, one key.
  add({.ts = t + 50, .client = std::nullopt});
  add({.ts = t + 50, .client = "", .sid = "zz"});
  add({.ts = t + 40, .tool = "Grep", .client = "codex", .sid = std::nullopt});
  add({.ts = t + 30, .tool = "Glob", .client = "codex", .sid = ""});

  const auto list = get("/api/json/sessions/list");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 3);
  ASSERT_EQ(list.body["sessions"].size(), 3u);
  // Newest activity first.
  EXPECT_EQ(list.body["sessions"][0]["session_key"], "codex:solo");
  EXPECT_TRUE(list.body["sessions"][0]["session_id"].is_null());
  EXPECT_EQ(list.body["sessions"][1]["session_key"], "codex:solo");
  EXPECT_EQ(list.body["sessions"][1]["session_id"], "");
  EXPECT_EQ(list.body["sessions"][1]["agent_id"], "solo");

  const json e = list.body["sessions"][2];
  EXPECT_EQ(e.dump(),
            json({{"session_key", kKey},
                  {"session_id", kSid},
                  {"client", "claude-code"},
                  {"agent_id", "3f2a9c1b"},
                  {"started_at", t - 20},
                  {"ended_at", t + 5},
                  {"duration_s", 25},
                  {"evals", 6},
                  {"allowed", 1},
                  {"blocked", 1},
                  {"asked", 1},
                  {"forced", 1},
                  {"top_tool", "Bash"},
                  {"top_rule", "r1"},
                  {"is_active", false},
                  {"project_id", "__unspecified__"},
                  {"project_label", "Unspecified"}})
                .dump());
  // Members in their declared order.
  EXPECT_EQ(list.raw.find(R"({"session_key":"claude-code:3f2a9c1b","session_id":)") != std::string::npos, true)
      << list.raw;

  // Paging over the whole list; out-of-range parameters clamp.
  const struct {
    std::string query;
    int64_t limit, offset;
    size_t size;
  } pages[] = {
      {"?limit=2", 2, 0, 2}, {"?limit=2&offset=2", 2, 2, 1}, {"?offset=7", 100, 7, 0},
      {"?limit=0", 100, 0, 3}, {"?limit=-5&offset=-3", 1, 0, 1}, {"?limit=1000&project=p1", 500, 0, 3},
  };
  for (const auto& p : pages) {
    const auto page = get("/api/json/sessions/list" + p.query);
    EXPECT_EQ(page.body["limit"], p.limit) << p.query;
    EXPECT_EQ(page.body["offset"], p.offset) << p.query;
    EXPECT_EQ(page.body["total"], 3) << p.query;
    EXPECT_EQ(page.body["sessions"].size(), p.size) << p.query;
  }
}

TEST_F(SessionsServeTest, ActiveUntilFiveMinutesOrAClose) {
  const int64_t t = now();
  const std::string closeInput = R"({"event":"close","cwd":"dashboard"})";
  struct Case {
    const char* name;
    std::vector<Seed> rows;
    bool active;
  } cases[] = {
      {"295 s old", {{.ts = t - 295}}, true},
      {"300 s old", {{.ts = t - 300}}, false},
      {"closed by its input event", {{.ts = t - 10}, {.ts = t - 5, .tool = "__session", .input = closeInput}}, false},
      {"closed by the decision word",
       {{.ts = t - 10}, {.ts = t - 5, .tool = "__session", .decision = "close", .input = "{}"}},
       false},
      {"closed in the second of its last call", {{.ts = t - 10}, {.ts = t - 10, .tool = "__session", .input = closeInput}}, false},
      {"a call after the close opens it again",
       {{.ts = t - 10}, {.ts = t - 5, .tool = "__session", .input = closeInput}, {.ts = t - 2}},
       true},
      {"an end event is no close", {{.ts = t - 10}, {.ts = t - 5, .tool = "__session", .input = R"({"event":"end"})"}}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->SQLDB()->Exec("DELETE FROM audit_log"));
    for (const Seed& s : c.rows) add(s);
    const json e = entryOf(get("/api/json/sessions/list").body, kKey);
    EXPECT_EQ(e["is_active"], c.active) << c.name;
    EXPECT_EQ(get(std::string("/api/json/sessions/detail?session_key=") + kKey).body["summary"]["is_active"],
              c.active)
        << c.name;
  }
}

// The agent id keeps whole characters: a byte cut split the third one
// (the key came back with U+FFFD) and never matched the detail's filter,
// which counts characters.
TEST_F(SessionsServeTest, ANonASCIISessionIDKeepsWholeCharactersAndHasADetail) {
  add({.ts = now() - 10, .sid = "日本語-日本語-日本語"});
  const std::string key = "claude-code:日本語日本語日本";
  const json entry = entryOf(get("/api/json/sessions/list").body, key);
  ASSERT_TRUE(entry.is_object()) << get("/api/json/sessions/list").raw;
  EXPECT_EQ(entry["agent_id"], "日本語日本語日本");
  const auto detail = get("/api/json/sessions/detail?session_key=" + base::http::QueryEscape(key));
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_EQ(detail.body["summary"]["evals"], 1);
}

// ---- detail ----

TEST_F(SessionsServeTest, DetailErrors) {
  const int64_t t = now();
  add({.ts = t, .tool = "__session", .sid = "aaaa1111", .input = R"({"event":"start"})"});
  const struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, R"({"error":"session_key required"})"},
      {"?session_key=", 400, R"({"error":"session_key required"})"},
      {"?session_key=claude-code:", 400, R"({"error":"invalid session_key"})"},
      {"?session_key=:abc", 400, R"({"error":"invalid session_key"})"},
      {"?session_key=x:y", 404, R"({"error":"session not found","session_key":"x:y"})"},
      // Only lifecycle rows: listed, but no detail.
      {"?session_key=claude-code:aaaa1111", 404,
       R"({"error":"session not found","session_key":"claude-code:aaaa1111"})"},
      // Quotes in the key are data, never SQL.
      {"?session_key=claude-code:%27%20OR%201%3D1--", 404,
       R"({"error":"session not found","session_key":"claude-code:' OR 1=1--"})"},
  };
  for (const auto& c : cases) {
    const auto r = get("/api/json/sessions/detail" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.raw, c.body) << c.query;
  }
  EXPECT_EQ(entryOf(get("/api/json/sessions/list").body, "claude-code:aaaa1111")["evals"], 0);
}

TEST_F(SessionsServeTest, DetailSummarisesToolsRulesLatencyAndRows) {
  const int64_t t = now() - 5000;
  // Twelve tools, tool i used 13 - i times; one more rule row per tool.
  for (int i = 1; i <= 12; ++i) {
    for (int n = 0; n < 13 - i; ++n) {
      add({.ts = t + i, .tool = "T" + std::to_string(100 + i), .rule = n == 0 ? std::optional<std::string>("rule-" + std::to_string(i)) : std::nullopt});
    }
  }
  ASSERT_TRUE(store_->SQLDB()->Exec("INSERT INTO rules (id, groups, message) VALUES ('rule-1', '', 'first rule')"));
  // Hyphens anywhere in the first characters: the same key. Another
  // client's session and a lifecycle row stay out of every count.
  add({.ts = t + 20, .tool = "T101", .sid = "3f-2a9c1b-ffff", .ns = std::nullopt, .ms = 20});
  add({.ts = t + 21, .tool = "T101", .sid = "-3f2a9c1b", .ns = std::nullopt, .ms = std::nullopt});
  add({.ts = t + 22, .tool = "T101", .sid = "3f2a9c1b", .ns = 2'000'000'000});
  add({.ts = t + 23, .tool = "Other", .client = "codex"});
  add({.ts = t + 24, .tool = "__session", .input = R"({"event":"end"})"});
  add({.ts = t + 25, .tool = "Edit", .sid = "3f2a9c1c"});  // another agent

  const auto d = get(std::string("/api/json/sessions/detail?session_key=") + kKey);
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_EQ(d.body["session_key"], kKey);
  const json& s = d.body["summary"];
  EXPECT_EQ(s["evals"], 78 + 3);
  EXPECT_EQ(s["allowed"], 78 + 3);
  EXPECT_EQ(s["session_id"], "-3f2a9c1b");  // the smallest of the merged ids
  EXPECT_EQ(s["started_at"], t + 1);
  EXPECT_EQ(s["ended_at"], t + 24);
  EXPECT_EQ(s["agent_id"], "3f2a9c1b");

  ASSERT_EQ(d.body["tools"]["top"].size(), 10u);
  EXPECT_EQ(d.body["tools"]["top"][0], json({{"tool", "T101"}, {"hits", 15}}));
  EXPECT_EQ(d.body["tools"]["other"], 2 + 1);  // T111 and T112
  ASSERT_EQ(d.body["rules"].size(), 10u);
  EXPECT_EQ(d.body["rules"][0], json({{"rule_id", "rule-1"}, {"rule_message", "first rule"}, {"hits", 1}}));
  EXPECT_TRUE(d.body["rules"][1]["rule_message"].is_null());

  std::map<std::string, int64_t> buckets;
  for (const json& b : d.body["latency"]) buckets[b["bucket"]] = b["hits"];
  EXPECT_EQ(buckets, (std::map<std::string, int64_t>{{"<1ms", 78}, {"10-100ms", 1}, {">1s", 2}}));

  // Newest rows within the limit, oldest first.
  const auto a = get(std::string("/api/json/sessions/detail?audit_limit=3&session_key=") + kKey);
  ASSERT_EQ(a.body["audit"].size(), 3u) << a.raw;
  EXPECT_EQ(a.body["audit"][0]["ts_ms"], (t + 20) * 1000);
  EXPECT_EQ(a.body["audit"][0]["duration_ns"], 20'000'000);
  EXPECT_TRUE(a.body["audit"][1]["duration_ns"].is_null());
  EXPECT_EQ(a.body["audit"][2]["rules_evaluated"], 3);
  EXPECT_EQ(a.body["audit"][2]["client"], "claude-code");
  // The graph's reader of one session gives the same rows.
  const auto g = get(std::string("/api/json/graph/session-audit?limit=3&session_key=") + kKey);
  EXPECT_EQ(g.body["rows"], a.body["audit"]);
  EXPECT_EQ(g.body["session_key"], kKey);
}

TEST_F(SessionsServeTest, AuditInputsAreMaskedBeforeTheyAreCut) {
  // A key that begins 6 characters before the cut: cut first, the 6 left
  // ("sk-ant") would no longer look like a key and stay readable.
  const std::string secret = "sk-ant-api03-abcdefghij0123456789abcdef";
  add({.ts = now(), .input = std::string(65'530, 'x') + secret + std::string(4'000, 'y')});
  add({.ts = now(), .tool = "Read", .input = std::string(150, 'x') + " " + secret});

  const auto d = get(std::string("/api/json/sessions/detail?session_key=") + kKey);
  ASSERT_EQ(d.body["audit"].size(), 2u) << d.status;
  const std::string longInput = d.body["audit"][0]["input"];
  EXPECT_EQ(base::RuneCount(longInput), 65'536u + 1);
  EXPECT_TRUE(longInput.ends_with("x[REDAC\xE2\x80\xA6")) << longInput.substr(longInput.size() - 30);
  EXPECT_EQ(longInput.find("sk-ant"), std::string::npos);
  EXPECT_EQ(d.body["audit"][1]["input"], std::string(150, 'x') + " [REDACTED_SECRET]");

  const auto b = get("/api/json/graph/backfill");
  ASSERT_EQ(b.body["bursts"].size(), 2u) << b.raw.substr(0, 300);
  for (const json& burst : b.body["bursts"]) {
    const std::string preview = burst["input_preview"];
    EXPECT_EQ(preview.find("sk-ant"), std::string::npos) << preview;
    EXPECT_EQ(preview.find("abcdefghij"), std::string::npos) << preview;
  }
}

// ---- graph ----

TEST_F(SessionsServeTest, BackfillWindowAndRecords) {
  const struct {
    std::string query;
    int status;
  } windows[] = {
      {"?since_ms=2000&until_ms=1000", 400},
      {"?since_ms=-1", 400},
      {"?until_ms=1000", 400},  // an hour before it lies before 1970
      {"?until_ms=-9223372036854775807", 400},
      {"?since_ms=abc&until_ms=5000000", 200},
  };
  for (const auto& c : windows) {
    const auto r = get("/api/json/graph/backfill" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(r.raw, R"({"error":"invalid since_ms/until_ms"})") << c.query;
    }
  }
  EXPECT_EQ(get("/api/json/graph/backfill?since_ms=abc&until_ms=5000000").body["since"], 5'000'000 - 3'600'000);

  const int64_t t = now();
  add({.ts = t - 4000, .tool = "TooOld"});
  add({.ts = t - 30, .tool = "__session", .input = R"({"event":"start","cwd":"/p"})"});
  add({.ts = t - 29, .tool = "__session", .input = "not json"});
  add({.ts = t - 29, .tool = "__session", .input = R"({"event":7})"});
  add({.ts = t - 29, .tool = "__session", .sid = std::nullopt, .input = R"({"event":"end"})"});
  ASSERT_TRUE(store_->SQLDB()->Exec(
      "INSERT INTO rules (id, groups, message) VALUES ('r-long', '', ?)", {std::string(130, 'm')}));
  add({.ts = t - 20, .decision = "", .client = std::nullopt, .sid = std::nullopt, .rule = "r-long",
       .input = std::string(200, 'a')});
  add({.ts = t - 10, .decision = "block", .ns = std::nullopt, .ms = 3});

  const auto b = get("/api/json/graph/backfill");
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_EQ(b.body["historical"], true);
  EXPECT_EQ(b.body["os"], "linux");
  EXPECT_TRUE(b.body["arch"] == "amd64" || b.body["arch"] == "arm64") << b.body["arch"];
  EXPECT_EQ(b.body["until"].get<int64_t>() - b.body["since"].get<int64_t>(), 3'600'000);
  ASSERT_EQ(b.body["lifecycle"].size(), 2u) << b.raw;
  EXPECT_EQ(b.body["lifecycle"][0],
            json({{"event", "start"}, {"ts_ms", (t - 30) * 1000}, {"client", "claude-code"}, {"session_id", kSid},
                  {"agent_id", "3f2a9c1b"}, {"session_key", kKey}}));
  EXPECT_EQ(b.body["lifecycle"][1]["session_key"], "claude-code:solo");
  EXPECT_FALSE(b.body["lifecycle"][1].contains("agent_id"));

  ASSERT_EQ(b.body["bursts"].size(), 2u);
  const json& first = b.body["bursts"][0];  // oldest first
  EXPECT_EQ(first["decision"], "allow");
  EXPECT_EQ(first["client"], "generic");
  EXPECT_FALSE(first.contains("agent_id"));
  EXPECT_EQ(first["input_preview"], std::string(160, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(first["input_tokens"], 50);
  EXPECT_EQ(first["message"], std::string(120, 'm') + "\xE2\x80\xA6");
  EXPECT_EQ(first["counters"],
            json({{"allow", 0}, {"block", 0}, {"ask", 0}, {"log", 0}, {"force", 0}, {"shadow", 0}, {"total", 0}}));
  const json& second = b.body["bursts"][1];
  EXPECT_EQ(second["decision"], "block");
  EXPECT_EQ(second["duration_ns"], 3'000'000);
  EXPECT_EQ(second["agent_id"], "3f2a9c1b");
  EXPECT_FALSE(second.contains("message"));

  // The limit counts every row read, lifecycle rows included.
  const auto two = get("/api/json/graph/backfill?limit=2");
  EXPECT_EQ(two.body["bursts"].size() + two.body["lifecycle"].size(), 2u);
  EXPECT_EQ(get("/api/json/graph/backfill?client=codex").body["bursts"].size(), 0u);
}

TEST_F(SessionsServeTest, CloseSessionsWritesRowsAndAnnouncesThem) {
  const int64_t t = now();
  add({.ts = t - 100});
  add({.ts = t - 80, .client = "codex", .sid = "cafe0001"});
  add({.ts = t - 7200, .client = "codex", .sid = "old00001"});  // older than the hour
  add({.ts = t - 70, .client = "codex", .sid = "ended001"});
  add({.ts = t - 60, .tool = "__session", .client = "codex", .sid = "ended001", .input = R"({"event":"end"})"});
  add({.ts = t - 50, .client = "codex", .sid = std::nullopt});  // no session id: never closed

  auto stream = openStream();
  const auto r = post("/api/json/graph/close-sessions", R"({"session_keys":[]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["closed"], 2) << r.raw;
  std::set<std::string> keys;
  for (const json& e : r.body["events"]) {
    EXPECT_EQ(e["event"], "close");
    keys.insert(e["session_key"]);
  }
  EXPECT_EQ(keys, (std::set<std::string>{kKey, "codex:cafe0001"}));
  const std::string& got = stream->ReadUntil("event: session-lifecycle\n");
  EXPECT_NE(got.find("event: session-lifecycle\ndata: {\"events\":[{\"event\":\"close\""), std::string::npos) << got;

  EXPECT_EQ(cell("SELECT COUNT(*) FROM audit_log WHERE tool = '__session' AND input LIKE '%dashboard%'"), "2");
  EXPECT_EQ(cell("SELECT input || '|' || decision || '|' || (rule_id IS NULL) || '|' || duration_ns || '|' || "
                 "rules_evaluated || '|' || source || '|' || client FROM audit_log "
                 "WHERE session_id = 'cafe0001' AND tool = '__session'"),
            R"({"event":"close","cwd":"dashboard"}|allow|1|0|0|daemon|codex)");
  // Closed sessions turn inactive; a second close finds nothing open.
  EXPECT_EQ(entryOf(get("/api/json/sessions/list").body, "codex:cafe0001")["is_active"], false);
  EXPECT_EQ(post("/api/json/graph/close-sessions", R"({"session_keys":[]})").raw, R"({"closed":0,"events":[]})");

  // A call after the close opens the session again. A key list closes
  // only what its first 32 keys name; two sessions of one key get one close.
  add({.ts = t + 2, .client = "codex", .sid = "cafe0001"});
  add({.ts = t - 5, .client = "codex", .sid = "beef0002"});
  add({.ts = t - 5, .client = "codex", .sid = "dup0000a-1"});
  add({.ts = t - 5, .client = "codex", .sid = "dup0000a-2"});
  EXPECT_EQ(entryOf(get("/api/json/sessions/list").body, "codex:cafe0001")["is_active"], true);
  std::string many = R"({"session_keys":[)";
  for (int i = 0; i < 32; ++i) many += "\"nobody:" + std::to_string(i) + "\",";
  many += R"("codex:beef0002"]})";
  EXPECT_EQ(post("/api/json/graph/close-sessions", many).body["closed"], 0);
  const auto named = post("/api/json/graph/close-sessions", R"({"session_keys":["codex:beef0002","codex:dup0000a"]})");
  ASSERT_EQ(named.body["closed"], 2) << named.raw;
  EXPECT_EQ(cell("SELECT COUNT(*) FROM audit_log WHERE tool = '__session' AND session_id LIKE 'dup0000a%'"), "1");
  // No body at all: every open session.
  EXPECT_EQ(post("/api/json/graph/close-sessions", "").body["events"][0]["session_key"], "codex:cafe0001");
}

TEST_F(SessionsServeTest, ACloseThatCannotBeWrittenIsNeitherCountedNorAnnounced) {
  const int64_t t = now();
  add({.ts = t - 10, .client = "codex", .sid = "cafe0001"});
  ASSERT_TRUE(store_->SQLDB()->Exec(
      "CREATE TRIGGER refuse_lifecycle BEFORE INSERT ON audit_log WHEN NEW.tool = '__session' "
      "AND NEW.session_id = 'cafe0001' BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  auto stream = openStream();
  EXPECT_EQ(post("/api/json/graph/close-sessions", "{}").raw, R"({"closed":0,"events":[]})");
  EXPECT_EQ(cell("SELECT COUNT(*) FROM audit_log WHERE tool = '__session'"), "0");
  EXPECT_EQ(entryOf(get("/api/json/sessions/list").body, "codex:cafe0001")["is_active"], true);

  // The next close that is written is the first one the stream hears of.
  add({.ts = t - 5, .client = "codex", .sid = "beef0002"});
  EXPECT_EQ(post("/api/json/graph/close-sessions", "{}").body["closed"], 1);
  const std::string& got = stream->ReadUntil("event: session-lifecycle\n");
  const size_t at = got.find("event: session-lifecycle\n");
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_NE(got.find("beef0002", at), std::string::npos);
  EXPECT_EQ(got.find("cafe0001"), std::string::npos) << got;
}

TEST_F(SessionsServeTest, FingerprintIsStableHex) {
  const auto a = get("/api/fingerprint");
  ASSERT_EQ(a.status, 200);
  const std::string fp = a.body["fingerprint"];
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(get("/api/fingerprint").body["fingerprint"], fp);
}

}  // namespace
}  // namespace orv::server
