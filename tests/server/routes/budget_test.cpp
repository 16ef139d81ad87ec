// Spend budgets: the sanitising rules on their own, then the routes inside
// a real `orv serve` over ledger rows written by a connection of the
// test's own. The service runs in a fixed time zone east of UTC, so a
// window computed in UTC instead of local time shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "db/db.h"
#include "server/events.h"
#include "server/router.h"
#include "server/server_testutil.h"
#include "server/routes/budget.h"
#include "testing/serve.h"
#include "testing/shared_serve.h"
#include "testing/serve_json.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using base::json::OrderedJson;

OrderedJson parse(std::string_view text) {
  auto doc = base::json::Parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : OrderedJson();
}

// ---- sanitising ----

TEST(BudgetSanitize, CapsTakeNumbersInAnyFormAndRefuseTheRest) {
  const struct {
    const char* value;
    std::optional<double> usd;
    std::optional<int64_t> calls;
  } cases[] = {
      {"12.5", 12.5, 12},       {"\"12.5\"", 12.5, 12}, {"7.9", 7.9, 7},
      {"-3", std::nullopt, std::nullopt},               {"0", std::nullopt, std::nullopt},
      {"0.5", 0.5, std::nullopt},                       {"1.99", 1.99, 1},
      {"5e12", 1e9, 1'000'000'000},                     {"true", 1, 1},
      {"false", std::nullopt, std::nullopt},            {"null", std::nullopt, std::nullopt},
      {"\"\"", std::nullopt, std::nullopt},             {"\" 5\"", std::nullopt, std::nullopt},
      {"\"5x\"", std::nullopt, std::nullopt},           {"\"inf\"", std::nullopt, std::nullopt},
      {"\"NaN\"", std::nullopt, std::nullopt},          {"[3]", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const OrderedJson v = parse(c.value);
    EXPECT_EQ(budgetCoerceCap(&v), c.usd) << c.value;
    EXPECT_EQ(budgetCoerceCount(&v), c.calls) << c.value;
  }
}

TEST(BudgetSanitize, ModePercentPerClientAndUpdatedAt) {
  const struct {
    const char* doc;
    std::string mode;
    double warn;
  } cases[] = {
      {R"({"mode":"ENFORCE"})", "off", 0.8},     {R"({"mode":"monitor"})", "monitor", 0.8},
      {R"({"warnAtPct":0})", "off", 0.8},        {R"({"warnAtPct":1.5})", "off", 0.8},
      {R"({"warnAtPct":"0.5"})", "off", 0.5},    {R"({"warnAtPct":true})", "off", 1},
      {R"([1,2])", "off", 0.8},                  {R"("warn")", "off", 0.8},
  };
  for (const auto& c : cases) {
    const budgetConfig b = budgetSanitizeConfig(parse(c.doc));
    EXPECT_EQ(b.Mode, c.mode) << c.doc;
    EXPECT_EQ(b.WarnAtPct, c.warn) << c.doc;
  }

  const budgetConfig b = budgetSanitizeConfig(parse(R"({
    "perClient": {
      "claude-code": {"dailyUsd": 5},
      "team:alpha.beta": {"hourlyCalls": 3},
      "has space": {"dailyUsd": 5},
      "caf\u00e9": {"dailyUsd": 5},
      ")" + std::string(65, 'a') + R"(": {"dailyUsd": 5},
      "empty": {},
      "bad-caps": {"dailyUsd": -1}
    },
    "updatedAt": 1234.9})"));
  std::vector<std::string> kept;
  for (const auto& [k, v] : b.PerClient) kept.push_back(k);
  EXPECT_EQ(kept, (std::vector<std::string>{"claude-code", "team:alpha.beta"}));
  EXPECT_EQ(b.UpdatedAt, 1234);
  EXPECT_TRUE(budgetSanitizeConfig(parse(R"({"perClient":[{"dailyUsd":1}]})")).PerClient.empty());
  EXPECT_EQ(budgetSanitizeConfig(parse(R"({"updatedAt":"x"})")).UpdatedAt, 0);
  EXPECT_EQ(budgetSanitizeConfig(parse(R"({"updatedAt":1e300})")).UpdatedAt, INT64_MAX);
}

TEST(BudgetWindows, DayAndMonthStartAtLocalMidnight) {
  testing::ScopedEnv tz("TZ", "ORV-5:30");
  ::tzset();
  // 2026-03-15 02:00 local is 2026-03-14 20:30 UTC.
  const int64_t nowMs = 1773520200LL * 1000;
  EXPECT_EQ(budgetWindowStartSec("hourly", nowMs), 1773520200 - 3600);
  EXPECT_EQ(budgetWindowStartSec("weekly", nowMs), 1773520200 - 604800);
  EXPECT_EQ(budgetWindowStartSec("daily", nowMs), 1773520200 - 2 * 3600);       // 03-15 00:00 local
  EXPECT_EQ(budgetWindowStartSec("monthly", nowMs), 1772303400);                // 03-01 00:00 local
  EXPECT_EQ(budgetWindowStartSec("yearly", nowMs), 0);
}

// ---- routes ----

TEST(BudgetRoutes, WithoutAStoreTheBudgetStillChangesAndOnlyWritesAnnounce) {
  testing::TestHome home;
  Router router("", "1.1.8", nullptr);
  auto events = std::make_shared<testutil::RecordingHub>();
  router.setEventHub(events);
  auto call = [&](const std::string& method, const std::string& body = "") {
    auto a = testutil::CallRouter(router, method, "/api/json/budget", body);
    return std::make_pair(a.status, std::move(a.doc));
  };

  auto [status, body] = call("GET");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body["snapshot"].is_null());
  EXPECT_EQ(body["error"], "cost ledger database unavailable");
  EXPECT_EQ(body["config"]["mode"], "off");

  std::tie(status, body) = call("POST", R"({"mode":"enforce"})");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body["snapshot"].is_null());
  EXPECT_FALSE(body.contains("error"));
  EXPECT_EQ(body["config"]["mode"], "enforce");
  EXPECT_EQ(events->names(), std::vector<std::string>{"budget-changed"});

  EXPECT_EQ(call("POST", "[]").first, 400);
  ASSERT_TRUE(base::RemoveFile(home.path() + "/.brindlecot/budget.json"));
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.brindlecot/budget.json/x"));
  EXPECT_EQ(call("POST", R"({"mode":"warn"})").first, 500);
  EXPECT_EQ(events->names(), std::vector<std::string>{"budget-changed"});
}

constexpr const char* kTZ = "ORV-5:30";  // UTC+05:30, no daylight saving

class BudgetServeTest : public testing::SharedServeTest {
 protected:
  static void SetUpTestSuite() { StartSharedServe({}, {.env = {std::string("TZ=") + kTZ}}); }
  void SetUp() override {
    SharedServeTest::SetUp();
    if (HasFatalFailure()) return;
    (void)base::RemoveAll(path());
    ASSERT_TRUE(store_->EnsureCostLedger());
    ASSERT_TRUE(store_->SQLDB()->Exec("DELETE FROM cost_ledger"));
  }

  static std::string path() { return serve_->dataHome() + "/budget.json"; }
  static testing::JSONReply get() { return testing::CallJSON(*serve_, "GET", "/api/json/budget"); }
  static testing::JSONReply post(const std::string& body) {
    return testing::CallJSON(*serve_, "POST", "/api/json/budget", body);
  }

  void ledger(int64_t ts, std::optional<std::string> client, double usd) {
    ASSERT_TRUE(store_->SQLDB()->Exec(
        "INSERT INTO cost_ledger (id, ts, client, tool, capability, decision, usd) "
        "VALUES (?, ?, ?, 'Bash', 'exec', 'allow', ?)",
        {"row-" + std::to_string(++seq_), ts, client, usd}));
  }

  int seq_ = 0;
};

TEST_F(BudgetServeTest, WithoutAFileTheDefaultsAndAnEmptySnapshot) {
  const auto r = get();
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& c = r.body["config"];
  EXPECT_EQ(c["mode"], "off");
  EXPECT_EQ(c["warnAtPct"], 0.8);
  EXPECT_EQ(c["global"].size(), 10u);
  for (const auto& [k, v] : c["global"].items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_EQ(c["perClient"], nlohmann::json::object());
  EXPECT_EQ(c["updatedAt"], 0);
  EXPECT_EQ(r.body["snapshot"]["clients"], nlohmann::json::array());
  EXPECT_EQ(r.body["snapshot"]["global"]["scope"], "global");
  EXPECT_TRUE(r.body["snapshot"]["global"]["client"].is_null());
  EXPECT_FALSE(r.body.contains("error"));
  EXPECT_FALSE(base::PathExists(path()));  // reading writes nothing
}

TEST_F(BudgetServeTest, PostSanitisesMergesAndWritesTheFileInItsOrder) {
  const int64_t before = base::UnixMillis(base::Now());
  auto r = post(R"({"global":{"dailyUsd":"12.5","hourlyCalls":7.9,"weeklyUsd":-3,"monthlyUsd":5e12},
                    "perClient":{"claude-code":{"dailyUsd":2}},"updatedAt":1})");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& g = r.body["config"]["global"];
  EXPECT_EQ(g["dailyUsd"], 12.5);
  EXPECT_EQ(g["hourlyCalls"], 7);
  EXPECT_TRUE(g["weeklyUsd"].is_null());
  EXPECT_EQ(g["monthlyUsd"], 1000000000);
  EXPECT_GE(r.body["config"]["updatedAt"].get<int64_t>(), before);

  auto text = base::ReadFile(path());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"mode\": \"off\",\n  \"warnAtPct\": 0.8,\n  \"global\": {\n"
                                "    \"sessionUsd\": null,\n    \"hourlyUsd\": null,\n"
                                "    \"dailyUsd\": 12.5,\n"))
      << *text;
  EXPECT_NE(text->find("\"monthlyUsd\": 1000000000,"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"hourlyCalls\": 7,"), std::string::npos) << *text;
  const size_t per = text->find("\"perClient\""), upd = text->find("\"updatedAt\"");
  EXPECT_TRUE(per != std::string::npos && upd != std::string::npos && per < upd) << *text;
  EXPECT_TRUE(text->ends_with("}\n"));

  // A key left out keeps the stored value; one given as null replaces it.
  r = post(R"({"mode":"monitor"})");
  EXPECT_EQ(r.body["config"]["mode"], "monitor");
  EXPECT_EQ(r.body["config"]["global"]["dailyUsd"], 12.5);
  EXPECT_EQ(r.body["config"]["perClient"]["claude-code"]["dailyUsd"], 2);
  r = post(R"({"global":null})");
  for (const auto& [k, v] : r.body["config"]["global"].items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_EQ(r.body["config"]["mode"], "monitor");
  EXPECT_EQ(get().body["config"]["perClient"]["claude-code"]["dailyUsd"], 2);
}

TEST_F(BudgetServeTest, BadBodiesAreRefusedAndTheFileIsUntouched) {
  ASSERT_EQ(post(R"({"mode":"warn"})").status, 200);
  const std::string stored = base::ReadFile(path()).value_or("");
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"([{"mode":"off"}])", "Body must be an object"},
      {R"("off")", "Body must be an object"},
      {"", "Invalid JSON"},
      {R"({"mode":)", "Invalid JSON"},
  };
  for (const auto& c : cases) {
    const auto r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.raw, R"({"error":")" + c.error + R"("})") << c.body;
  }
  EXPECT_EQ(base::ReadFile(path()).value_or(""), stored);
}

TEST_F(BudgetServeTest, LedgerRowsCountInTheirLocalWindows) {
  testing::ScopedEnv tz("TZ", kTZ);
  ::tzset();
  const int64_t now = base::UnixSeconds(base::Now());
  const int64_t midnight = base::LocalMidnightUnix(now);
  const int64_t yesterday2359 = midnight - 60;
  std::tm nowTm{}, yTm{};
  const std::time_t n = now, y = yesterday2359;
  ::localtime_r(&n, &nowTm);
  ::localtime_r(&y, &yTm);
  const bool sameMonth = nowTm.tm_mon == yTm.tm_mon;

  ledger(yesterday2359, "claude-code", 1.0);
  ledger(now - 3601, "codex", 2.0);
  ledger(now - 10, std::nullopt, 4.0);
  ASSERT_EQ(post(R"({"perClient":{"zeta":{"dailyUsd":9},"alpha":{"hourlyCalls":3}}})").status, 200);

  const auto r = get();
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& g = r.body["snapshot"]["global"]["spend"];
  EXPECT_EQ(g["weeklyUsd"], 7.0);
  EXPECT_EQ(g["weeklyCalls"], 3);
  // Today's rows only: the one ten seconds old, and the one 3,601 s old
  // when that is still today.
  const bool hourOldToday = now - 3601 >= midnight;
  EXPECT_EQ(g["dailyUsd"], hourOldToday ? 6.0 : 4.0);
  // Shortly after local midnight, yesterday's last minute is within the hour.
  const bool yesterdayInHour = yesterday2359 >= now - 3600;
  EXPECT_EQ(g["hourlyUsd"], yesterdayInHour ? 5.0 : 4.0);
  EXPECT_EQ(g["hourlyCalls"], yesterdayInHour ? 2 : 1);
  EXPECT_EQ(g["monthlyUsd"].get<double>() >= 6.0, true);
  EXPECT_EQ(g["monthlyCalls"], sameMonth ? 3 : 2);
  EXPECT_EQ(g["sessionUsd"], 0);
  EXPECT_EQ(g["sessionCalls"], 0);

  // Configured clients first, in byte order; then clients with spend and
  // no caps; a row without a client adds no entry.
  std::vector<std::string> names;
  for (const auto& c : r.body["snapshot"]["clients"]) names.push_back(c["client"]);
  std::vector<std::string> want = {"alpha", "zeta"};
  if (sameMonth) want.push_back("claude-code");
  want.push_back("codex");
  EXPECT_EQ(names, want);
  const auto& codex = r.body["snapshot"]["clients"].back();
  EXPECT_EQ(codex["scope"], "client");
  for (const auto& [k, v] : codex["caps"].items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_EQ(codex["spend"]["weeklyUsd"], 2.0);
  EXPECT_EQ(codex["spend"]["hourlyUsd"], 0);
  EXPECT_EQ(r.body["snapshot"]["clients"][0]["spend"]["weeklyUsd"], 0);
}

TEST_F(BudgetServeTest, ConcurrentPostsAllLandAndLeaveNoTemporaryFile) {
  std::vector<std::future<int>> posts;
  for (int i = 0; i < 12; ++i) {
    posts.push_back(std::async(std::launch::async, [i] {
      return post(R"({"global":{"dailyCalls":)" + std::to_string(i + 1) + "}}").status;
    }));
  }
  for (auto& p : posts) EXPECT_EQ(p.get(), 200);
  auto text = base::ReadFile(path());
  ASSERT_TRUE(text);
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << *text;
  EXPECT_GE(doc["global"]["dailyCalls"].get<int>(), 1);
  for (const auto& e : std::filesystem::directory_iterator(serve_->dataHome())) {
    EXPECT_EQ(e.path().filename().string().find("budget.json.tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(BudgetServeTest, AFailedReplaceIsAnErrorAndLeavesNothingBehind) {
  ASSERT_TRUE(base::MkdirAll(path() + "/occupied"));
  const auto r = post(R"({"mode":"warn"})");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("Failed to persist budget policy: "))
      << r.raw;
  EXPECT_TRUE(base::IsDir(path()));
  for (const auto& e : std::filesystem::directory_iterator(serve_->dataHome())) {
    EXPECT_EQ(e.path().filename().string().find("budget.json.tmp-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(get().body["config"]["mode"], "off");
}

}  // namespace
}  // namespace orv::server
