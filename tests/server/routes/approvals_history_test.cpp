// The decided-approvals history and the resource-limit settings inside a
// real `orv serve`: rows written into its store by the test's own
// connection, limits.json written and read in its data home.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "base/fs.h"
#include "db/db.h"
#include "testing/serve.h"
#include "testing/shared_serve.h"
#include "testing/serve_json.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using nlohmann::json;

constexpr const char* kDefaults =
    R"({"breaches":{"cpu":false,"memory":false},"config":{"cpuLimitPct":90,"memoryLimitMb":512,)"
    R"("breachAction":"warn"},"current":{"cpu_pct":null,"memory_rss_mb":null}})";

class HistoryServeTest : public testing::SharedServeTest {
 protected:
  void SetUp() override {
    SharedServeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(base::RemoveAll(limitsPath()));
  }
  static std::string limitsPath() { return serve_->dataHome() + "/limits.json"; }
  static testing::JSONReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::CallJSON(*serve_, method, path, body);
  }

};

TEST_F(HistoryServeTest, ApprovalsListTheFiftyLatestDecided) {
  auto opened = db::Open(serve_->dataHome() + "/rules.db");
  ASSERT_TRUE(opened) << opened.error().message();
  db::Conn* c = (*opened)->SQLDB();
  ASSERT_TRUE(c->Exec("DELETE FROM pending_approvals"));
  EXPECT_EQ(call("GET", "/api/json/approvals").raw, "[]");

  auto insert = [&](const std::string& id, std::optional<std::string> decision, int64_t created,
                    std::optional<int64_t> resolved, std::optional<std::string> prompt = "why?",
                    std::optional<std::string> source = "dashboard",
                    std::string input = R"({"command":"ls"})") {
    auto r = c->Exec(
        "INSERT INTO pending_approvals (id, tool, input, rule_id, rule_message, prompt, decision, source, "
        "created_at, resolved_at) VALUES (?, 'Bash', ?, 'r1', 'asks', ?, ?, ?, ?, ?)",
        {id, input, prompt, decision, source, created, resolved});
    ASSERT_TRUE(r) << r.error().message();
  };
  for (int i = 0; i < 55; ++i) insert("old-" + std::to_string(i), "allow", 100 + i, 1000 + i);
  // The same resolution time: the later creation first.
  insert("tie-early", "block", 5000, 9000);
  insert("tie-late", "ask", 5001, 9000, std::nullopt, std::nullopt,
         R"({"command":"curl -H 'Authorization: Bearer abcdefghij0123456789'"})");
  insert("pending", std::nullopt, 9999, std::nullopt);
  insert("unresolved", "allow", 9998, std::nullopt);  // sorts after every resolved row

  const auto r = call("GET", "/api/json/approvals");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body.size(), 50u);
  EXPECT_EQ(r.body[0]["id"], "tie-late");
  EXPECT_EQ(r.body[1]["id"], "tie-early");
  EXPECT_EQ(r.body[2]["id"], "old-54");
  EXPECT_EQ(r.body[49]["id"], "old-7");
  for (const json& row : r.body) EXPECT_NE(row["id"], "pending");
  EXPECT_TRUE(r.body[0]["prompt"].is_null());
  EXPECT_TRUE(r.body[0]["source"].is_null());
  EXPECT_EQ(r.body[0]["decision"], "ask");
  EXPECT_EQ(r.body[0]["input"], R"({"command":"curl -H 'Authorization: Bearer [REDACTED_SECRET]'"})");
  EXPECT_EQ(r.raw.substr(0, 200).find(R"([{"id":"tie-late","tool":"Bash","input":)"), 0u) << r.raw.substr(0, 200);
  EXPECT_EQ(r.body[1]["resolved_at"], 9000);
  EXPECT_EQ(r.body[1]["created_at"], 5000);
}

TEST_F(HistoryServeTest, LimitsFromTheFile) {
  EXPECT_EQ(call("GET", "/api/json/limits").raw, kDefaults);
  const struct {
    const char* file;
    json config;
  } cases[] = {
      {R"({"breachAction":"log"})", {{"cpuLimitPct", 0}, {"memoryLimitMb", 0}, {"breachAction", "log"}}},
      {R"({"cpuLimitPct":50,"memoryLimitMb":256.5,"breachAction":"block"})",
       {{"cpuLimitPct", 50}, {"memoryLimitMb", 256.5}, {"breachAction", "warn"}}},
      {R"({"cpuLimitPct":"50"})", {{"cpuLimitPct", 90}, {"memoryLimitMb", 512}, {"breachAction", "warn"}}},
      {"not json", {{"cpuLimitPct", 90}, {"memoryLimitMb", 512}, {"breachAction", "warn"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(limitsPath(), c.file));
    EXPECT_EQ(call("GET", "/api/json/limits").body["config"], c.config) << c.file;
  }
}

TEST_F(HistoryServeTest, LimitsPostChecksAndSaves) {
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"cpu_limit_pct":100.5})", "cpu_limit_pct must be 0–100"},
      {R"({"cpu_limit_pct":"50"})", "cpu_limit_pct must be 0–100"},
      {R"({"cpu_limit_pct":null})", "cpu_limit_pct must be 0–100"},
      {R"({"memory_limit_mb":0})", "memory_limit_mb must be > 0"},
      {R"({"breach_action":"Warn"})", R"(breach_action must be "warn" or "log")"},
      {R"({"cpu_limit_pct":10,"breach_action":7})", R"(breach_action must be "warn" or "log")"},
      {"[]", "Body must be an object"},
      {"null", "Body must be an object"},
      {"{broken", "Invalid JSON"},
  };
  for (const auto& c : refused) {
    const auto r = call("POST", "/api/json/limits", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body["error"], c.error) << c.body;
  }
  EXPECT_FALSE(base::PathExists(limitsPath()));  // nothing written by a refusal

  const auto ok = call("POST", "/api/json/limits", R"({"cpu_limit_pct":100,"breach_action":"log"})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.raw, R"({"config":{"cpuLimitPct":100,"memoryLimitMb":512,"breachAction":"log"}})");
  auto file = base::ReadFile(limitsPath());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "{\n  \"cpuLimitPct\": 100,\n  \"memoryLimitMb\": 512,\n  \"breachAction\": \"log\"\n}\n");
  // Keys left out keep what is in force.
  EXPECT_EQ(call("POST", "/api/json/limits", R"({"memory_limit_mb":1024.5})").body["config"],
            json({{"cpuLimitPct", 100}, {"memoryLimitMb", 1024.5}, {"breachAction", "log"}}));
  EXPECT_EQ(call("GET", "/api/json/limits").body["config"]["memoryLimitMb"], 1024.5);
}

TEST_F(HistoryServeTest, LimitsSaveThatFailsIsReported) {
  // A folder where the file belongs: the settings cannot be written.
  ASSERT_TRUE(base::MkdirAll(limitsPath() + "/blocked"));
  EXPECT_EQ(call("GET", "/api/json/limits").raw, kDefaults);
  const auto r = call("POST", "/api/json/limits", R"({"cpu_limit_pct":50})");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.body["error"], "persist failed");
  EXPECT_TRUE(r.body["detail"].is_string() && !r.body["detail"].get<std::string>().empty()) << r.raw;
  EXPECT_FALSE(r.body.contains("config"));
}

TEST(LimitsEnvironment, OverridesInRangeReplaceTheFile) {
  const struct {
    const char* cpu;
    const char* memory;
    double wantCPU, wantMemory;
  } cases[] = {
      {"0", "0", 0, 512},         // 0 is a CPU limit, not a memory one
      {"150", "abc", 90, 512},    // out of range, not a number: ignored
      {"12.5", "2048", 12.5, 2048},
  };
  for (const auto& c : cases) {
    testing::TestHome home;
    auto serve = testing::StartServe(
        home, {.env = {std::string("ORV_CPU_LIMIT=") + c.cpu, std::string("ORV_MEMORY_LIMIT=") + c.memory}});
    ASSERT_TRUE(serve->ready()) << serve->Err();
    const auto r = testing::CallJSON(*serve, "GET", "/api/json/limits");
    EXPECT_EQ(r.body["config"]["cpuLimitPct"], c.wantCPU) << c.cpu;
    EXPECT_EQ(r.body["config"]["memoryLimitMb"], c.wantMemory) << c.memory;
    // A save writes the overrides in force for every key it leaves out.
    ASSERT_EQ(testing::CallJSON(*serve, "POST", "/api/json/limits", R"({"breach_action":"log"})").status, 200);
    auto saved = json::parse(base::ReadFile(serve->dataHome() + "/limits.json").value_or("null"));
    EXPECT_EQ(saved["cpuLimitPct"], c.wantCPU) << c.cpu;
  }
}

}  // namespace
}  // namespace orv::server
