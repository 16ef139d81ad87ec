// Token usage and plan usage limits. The token database is made by the
// test as its owner would, with a writer that keeps its newest rows in the
// write-ahead log; the vendor's usage endpoint is a local server, and the
// fetcher's clock is the test's. The routes are then driven through a real
// `orv serve` whose home holds the database and the credentials file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "base/fs.h"
#include "base/http.h"
#include "base/time.h"
#include "server/tokenstore.h"
#include "server/usagelimit.h"
#include "testing/http_server.h"
#include "testing/serve.h"
#include "testing/serve_json.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;

// The other program's side of tokens.sqlite: a WAL database whose
// connection stays open and never checkpoints, so what it adds stays in
// the log, as it does while that program runs.
class TokenDB {
 public:
  explicit TokenDB(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
         "CREATE TABLE events (ts INTEGER, session_id TEXT, model TEXT, input_tokens INTEGER,"
         " output_tokens INTEGER, cache_read_tokens INTEGER, cache_write_5m_tokens INTEGER,"
         " cache_write_1h_tokens INTEGER, cost REAL)");
  }
  ~TokenDB() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  void event(int64_t tsMs, const char* session, const char* model, int in, int out, int read,
             int w5, int w1h, double cost) {
    auto q = [](const char* s) { return s ? "'" + std::string(s) + "'" : std::string("NULL"); };
    exec("INSERT INTO events VALUES (" + std::to_string(tsMs) + "," + q(session) + "," + q(model) +
         "," + std::to_string(in) + "," + std::to_string(out) + "," + std::to_string(read) + "," +
         std::to_string(w5) + "," + std::to_string(w1h) + "," + std::to_string(cost) + ")");
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- token store ----

TEST(TokenStore, MissingFileOrTableIsUnavailable) {
  testing::TempDir dir;
  const std::string want =
      R"({"source":"unavailable","totals":{"inputTokens":0,"outputTokens":0,"cacheReadTokens":0,)"
      R"("cacheWrite5mTokens":0,"cacheWrite1hTokens":0,"totalTokens":0,"costUsd":0},"rate":[],"byModel":[]})";
  EXPECT_EQ(base::json::Write(TokenStore({.dbPath = dir.Sub("none.sqlite")}).Get()), want);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.Sub("other.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(base::json::Write(TokenStore({.dbPath = dir.Sub("other.sqlite")}).Get()), want);
}

TEST(TokenStore, RatesTotalsAndModelsIncludeRowsStillInTheLog) {
  testing::TempDir dir;
  const std::string path = dir.Sub("tokens.sqlite");
  TokenDB owner(path);
  const int64_t now = 1'800'000'000'000;
  owner.event(now - 30'000, "s1", "opus", 100, 20, 0, 0, 0, 0.03);
  owner.event(now - 7'200'000, nullptr, "sonnet", 1, 2, 3, 4, 5, 0.01);
  owner.event(now - 7'200'000, "s2", nullptr, 1000, 0, 0, 0, 0, 5);
  ASSERT_TRUE(base::PathExists(path + "-wal"));

  const auto got = nlohmann::json::parse(
      base::json::Write(TokenStore({.dbPath = path, .nowMs = [now] { return now; }}).Get()));
  EXPECT_EQ(got["source"], "tokens.sqlite");
  EXPECT_EQ(got["totals"]["inputTokens"], 1101);
  EXPECT_EQ(got["totals"]["totalTokens"], 1135);
  EXPECT_NEAR(got["totals"]["costUsd"].get<double>(), 5.04, 1e-9);

  ASSERT_EQ(got["rate"].size(), 4u);
  const struct {
    int window;
    double perMinute, perHour;
  } want[] = {{60, 120, 1.8}, {300, 24, 0.36}, {900, 8, 0.12}, {3600, 2, 0.03}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& b = got["rate"][i];
    EXPECT_EQ(b["windowSec"], want[i].window);
    EXPECT_EQ(b["tokens"], 120);
    EXPECT_EQ(b["messages"], 1);
    EXPECT_EQ(b["activeSessions"], 1);
    EXPECT_EQ(b["tokensPerMinute"].get<double>(), want[i].perMinute) << want[i].window;
    EXPECT_EQ(b["costPerHour"].get<double>(), want[i].perHour) << want[i].window;
  }
  // Largest cost first; the NULL model counts in the totals only.
  ASSERT_EQ(got["byModel"].size(), 2u) << got.dump();
  EXPECT_EQ(got["byModel"][0]["model"], "opus");
  EXPECT_EQ(got["byModel"][1]["model"], "sonnet");
  EXPECT_EQ(got["byModel"][1]["totalTokens"], 15);
}

// ---- usage limits ----

struct FakeVendor {
  std::atomic<int> status{200};
  std::string body = R"({"five_hour":{"utilization":42.25,"resets_at":"2027-01-15T08:01:30Z"}})";
  std::vector<std::pair<std::string, std::string>> headers;
  testing::LocalHttpServer srv{[this](const testing::HttpExchange&) {
    return testing::HttpReply{.status = status.load(), .body = body, .headers = headers};
  }};
};

int64_t at(const char* rfc3339) {
  base::TimePoint t;
  EXPECT_TRUE(base::ParseRFC3339(rfc3339, &t));
  return base::UnixMillis(t);
}

TEST(UsageLimit, MinutesAndPercentages) {
  const int64_t now = at("2027-01-15T08:00:00Z");
  const struct {
    const char* when;
    std::optional<int64_t> mins;
  } cases[] = {
      {"2027-01-15T08:01:30Z", 2},         {"2027-01-15T08:00:30Z", 1},
      {"2027-01-15T07:00:00Z", 0},         {"2027-01-15T09:00:00.250+01:00", 1},
      {"2027-01-15T10:30:00+02:00", 30},   {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usageMinsUntil(c.when, now), c.mins) << c.when;
  EXPECT_EQ(usagePct(42.25), 42.3);
  EXPECT_EQ(usagePct(42.24), 42.2);
  EXPECT_EQ(usagePct(-0.25), -0.3);
}

TEST(UsageLimit, TheTokenTravelsOnlyOverHTTPSOrToLoopback) {
  EXPECT_TRUE(usageURLAllowed("https://api.example.com"));
  EXPECT_TRUE(usageURLAllowed("http://127.0.0.1:9000"));
  EXPECT_TRUE(usageURLAllowed("http://localhost:9000/prefix"));
  EXPECT_FALSE(usageURLAllowed("http://api.example.com"));
  EXPECT_FALSE(usageURLAllowed("http://10.0.0.1"));
  EXPECT_FALSE(usageURLAllowed("ftp://127.0.0.1"));
  EXPECT_FALSE(usageURLAllowed("api.example.com"));

  // Nothing is sent to a plain-HTTP host elsewhere, whatever it answers.
  testing::TempDir dir;
  const std::string cred = dir.Write("cred.json", R"({"claudeAiOauth":{"accessToken":"tok-1"}})");
  int calls = 0;
  UsageFetcher f({.credPath = cred,
                  .baseURL = "http://usage.example.com",
                  .client = [&](const base::http::Request&) -> base::Result<base::http::Response> {
                    ++calls;
                    return base::http::Response{.status = 200, .body = "{}"};
                  }});
  EXPECT_EQ(base::json::Write(f.Get().ToJSON()),
            R"({"sessionPct":null,"weekPct":null,"sessionResetMin":null,"weekResetMin":null})");
  EXPECT_EQ(calls, 0);
}

TEST(UsageLimit, CachesForTwoMinutesAndBacksOffAsTheVendorAsks) {
  testing::TempDir dir;
  const std::string cred = dir.Write("cred.json", R"({"claudeAiOauth":{"accessToken":"tok-secret-1"}})");
  FakeVendor vendor;
  int64_t now = at("2027-01-15T08:00:00Z");
  UsageFetcher f({.credPath = cred, .baseURL = vendor.srv.url() + "/", .nowMs = [&] { return now; }});

  UsageSnapshot s = f.Get();
  EXPECT_EQ(s.SessionPct, 42.3);
  EXPECT_EQ(s.SessionResetMin, 2);
  EXPECT_EQ(s.WeekPct, std::nullopt);
  EXPECT_EQ(s.WeekResetMin, std::nullopt);
  auto seen = vendor.srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/oauth/usage");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-secret-1");
  EXPECT_EQ(seen[0].headers["anthropic-beta"], "oauth-2025-04-20");
  EXPECT_NE(base::json::Write(s.ToJSON()).find("42.3"), std::string::npos);
  EXPECT_EQ(base::json::Write(s.ToJSON()).find("tok-secret"), std::string::npos);

  now += 119'999;
  (void)f.Get();
  EXPECT_EQ(vendor.srv.requests().size(), 1u);

  // Throttled: the old figures stay, and nothing is asked for 300 s.
  vendor.status = 429;
  vendor.headers = {{"Retry-After", "300"}};
  now += 1;
  EXPECT_EQ(f.Get().SessionPct, 42.3);
  EXPECT_EQ(vendor.srv.requests().size(), 2u);
  const int64_t throttledAt = now;
  vendor.status = 200;
  vendor.headers.clear();
  vendor.body = R"({"five_hour":null,"seven_day":{"utilization":7,"resets_at":"2027-01-15T09:00:00Z"}})";
  now = throttledAt + 299'999;
  EXPECT_EQ(f.Get().SessionPct, 42.3);
  EXPECT_EQ(vendor.srv.requests().size(), 2u);
  now = throttledAt + 300'000;
  s = f.Get();
  EXPECT_EQ(vendor.srv.requests().size(), 3u);
  EXPECT_EQ(s.SessionPct, std::nullopt);
  EXPECT_EQ(s.WeekPct, 7);

  // A 429 without a usable Retry-After waits ten minutes; a 500 or a bad
  // body keeps the figures and tries again after two.
  const struct {
    int status;
    const char* retryAfter;
    int64_t quietMs;
  } cases[] = {{429, nullptr, 600'000}, {429, "0", 600'000}, {429, "soon", 600'000},
               {500, nullptr, 120'000}, {200, nullptr, 120'000}};
  for (const auto& c : cases) {
    now += 600'000;
    vendor.status = c.status;
    vendor.headers.clear();
    if (c.retryAfter) vendor.headers = {{"Retry-After", c.retryAfter}};
    vendor.body = "not json";
    const size_t before = vendor.srv.requests().size();
    EXPECT_EQ(f.Get().WeekPct, 7) << c.status;
    const int64_t asked = now;
    now = asked + c.quietMs - 1;
    (void)f.Get();
    EXPECT_EQ(vendor.srv.requests().size(), before + 1) << c.status;
    now = asked + c.quietMs;
    (void)f.Get();
    EXPECT_EQ(vendor.srv.requests().size(), before + 2) << c.status;
    now = asked + c.quietMs;
  }
}

TEST(UsageLimit, WithoutCredentialsFourNullsAndNoLookForTwoMinutes) {
  testing::TempDir dir;
  int64_t now = 1'000'000;
  UsageFetcher f({.credPath = dir.Sub("missing.json"), .nowMs = [&] { return now; }});
  EXPECT_EQ(base::json::Write(f.Get().ToJSON()),
            R"({"sessionPct":null,"weekPct":null,"sessionResetMin":null,"weekResetMin":null})");
  // The file appearing within two minutes is not noticed yet.
  (void)dir.Write("missing.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  now += 60'000;
  EXPECT_EQ(f.Get().SessionPct, std::nullopt);
  for (const char* bad : {"[]", R"({"claudeAiOauth":"t"})", R"({"claudeAiOauth":{"accessToken":5}})", "{"}) {
    (void)dir.Write("bad.json", bad);
    EXPECT_EQ(UsageFetcher({.credPath = dir.Sub("bad.json")}).readToken(), "") << bad;
  }
}

// ---- through the service ----

TEST(TokenUsageServe, RoutesReadTheHomesFilesAndNeverAnswerTheToken) {
  testing::TestHome home;
  FakeVendor vendor;
  vendor.body = R"({"five_hour":{"utilization":42.25,"resets_at":")" +
                base::FormatRFC3339(base::Now() + 90s) + R"("},"seven_day":null})";
  const std::string secret = "sk-ant-oat01-test-secret-token";
  (void)home.dir().Write(".claude/.credentials.json",
                         R"({"claudeAiOauth":{"accessToken":")" + secret + R"("}})");
  (void)home.dir().Write(".brindlecot/.keep", "");
  const int64_t now = base::UnixMillis(base::Now());
  auto owner = std::make_unique<TokenDB>(home.path() + "/.brindlecot/tokens.sqlite");
  owner->event(now - 30'000, "s1", "opus", 100, 20, 0, 0, 0, 0.03);

  auto serve = testing::StartServe(home, {.env = {"ORV_USAGE_API_URL=" + vendor.srv.url()}});
  ASSERT_TRUE(serve->ready()) << serve->Err();

  auto tokens = testing::CallJSON(*serve, "GET", "/api/json/token-usage");
  ASSERT_EQ(tokens.status, 200) << tokens.raw;
  EXPECT_EQ(tokens.body["source"], "tokens.sqlite");
  EXPECT_EQ(tokens.body["rate"][0]["tokensPerMinute"], 120);
  EXPECT_EQ(tokens.body["rate"][3]["costPerHour"], 0.03);

  auto limit = testing::CallJSON(*serve, "GET", "/api/json/usage-limit");
  ASSERT_EQ(limit.status, 200);
  EXPECT_EQ(limit.raw, R"({"sessionPct":42.3,"weekPct":null,"sessionResetMin":2,"weekResetMin":null})");
  (void)testing::CallJSON(*serve, "GET", "/api/json/usage-limit");
  EXPECT_EQ(vendor.srv.requests().size(), 1u);  // cached
  EXPECT_EQ(vendor.srv.requests()[0].headers["authorization"], "Bearer " + secret);

  owner.reset();
  serve->Stop();
  EXPECT_EQ(serve->Out().find(secret), std::string::npos);
  EXPECT_EQ(serve->Err().find(secret), std::string::npos);
  // Nothing the service keeps in its data home holds the token.
  for (const auto& e : std::filesystem::recursive_directory_iterator(serve->dataHome())) {
    if (!e.is_regular_file()) continue;
    auto text = base::ReadFile(e.path().string());
    if (text) {
      EXPECT_EQ(text->find(secret), std::string::npos) << e.path();
    }
  }
}

TEST(TokenUsageServe, WithoutTheFilesZerosAndNulls) {
  testing::TestHome home;
  auto serve = testing::StartServe(home);
  ASSERT_TRUE(serve->ready()) << serve->Err();
  auto tokens = testing::CallJSON(*serve, "GET", "/api/json/token-usage");
  EXPECT_EQ(tokens.body["source"], "unavailable");
  EXPECT_EQ(tokens.body["rate"], nlohmann::json::array());
  EXPECT_EQ(tokens.body["byModel"], nlohmann::json::array());
  EXPECT_EQ(testing::CallJSON(*serve, "GET", "/api/json/usage-limit").raw,
            R"({"sessionPct":null,"weekPct":null,"sessionResetMin":null,"weekResetMin":null})");
}

}  // namespace
}  // namespace orv::server
