// The core's routes on a Router without a network: health, changelog and
// the internal shutdown and re-exec routes.
#include "server/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "base/json.h"
#include "changelog/changelog.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

struct Answer {
  int status;
  std::string type;
  std::string body;
};

Answer call(Router& router, std::string method, std::string target, std::string body = "",
            std::string remote = "127.0.0.1:40000") {
  Request r;
  r.method = std::move(method);
  r.SetTarget(std::move(target));
  r.body = std::move(body);
  r.remoteAddr = std::move(remote);
  auto w = std::make_shared<Response>();
  router.ServeHTTP(*w, r);
  return {w->status(), w->Header().Get("Content-Type"), w->body()};
}

TEST(Routes, HealthWithoutAStore) {
  testing::TestHome home;
  Router router("tok", "1.1.8", nullptr);
  Answer a = call(router, "GET", "/api/health");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "application/json");
  auto doc = base::json::Parse(a.body);
  ASSERT_TRUE(doc && doc->is_object()) << a.body;
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "configGuard", "healthy",        "instance",       "lastEval",    "latestVersion",
      "memoryGuard", "mode",           "ok",             "pending",     "pid",
      "resourceGuard", "resourceLimits", "rules",        "serveBootId", "spaDigest",
      "spaVersion",  "startedAt",      "storeManaged",   "updateAvailable", "version"};
  EXPECT_EQ(keys, want);  // exactly these, in map order
  EXPECT_EQ((*doc)["healthy"], false);
  EXPECT_EQ((*doc)["rules"], 0);
  EXPECT_EQ((*doc)["mode"], "on");
  EXPECT_EQ((*doc)["version"], "1.1.8");
  EXPECT_EQ((*doc)["configGuard"]["status"], "disabled");
  EXPECT_TRUE((*doc)["resourceLimits"]["applied"].contains("effectiveGOMAXPROCS"));

  Answer live = call(router, "GET", "/healthz");
  EXPECT_EQ(live.status, 200);
  EXPECT_TRUE(live.body.starts_with(R"({"status":"ok","uptime_ms":)")) << live.body;
}

TEST(Routes, StoreManagedInstall) {
  EXPECT_TRUE(execPathIsStoreManaged("/usr/bin/orv", "1"));
  EXPECT_FALSE(execPathIsStoreManaged("/usr/bin/orv", "true"));
  EXPECT_TRUE(execPathIsStoreManaged("C:\\Program Files\\WindowsApps\\orv.exe", ""));
  EXPECT_FALSE(execPathIsStoreManaged("/opt/orv/bin/orv", ""));
  testing::TestHome home;
  testing::ScopedEnv mas("ORV_MAS", "1");
  Router router("", "1.1.8", nullptr);
  auto doc = base::json::Parse(call(router, "GET", "/api/health").body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["storeManaged"], true);
  EXPECT_EQ((*doc)["updateAvailable"], false);
  EXPECT_EQ((*doc)["latestVersion"], "");
}

TEST(Routes, ChangelogLimit) {
  Router router("", "1.1.8", nullptr);
  const size_t all = changelog::Recent(0).value().size();
  struct Case {
    std::string query;
    int status;
    std::string body;  // for errors
    size_t entries;
  } cases[] = {
      {"", 200, "", std::min<size_t>(all, 10)},
      {"?limit=0", 200, "", all},
      {"?limit=1", 200, "", 1},
      {"?limit=1000", 200, "", all},
      {"?limit=-1", 400, "invalid limit \"-1\"\n", 0},
      {"?limit=ten", 400, "invalid limit \"ten\"\n", 0},
      {"?limit=99999999999999999999", 400, "invalid limit \"99999999999999999999\"\n", 0},
  };
  for (const auto& c : cases) {
    Answer a = call(router, "GET", "/api/json/changelog" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(a.body, c.body) << c.query;
      EXPECT_EQ(a.type, "text/plain; charset=utf-8") << c.query;
      continue;
    }
    auto doc = base::json::Parse(a.body);
    ASSERT_TRUE(doc) << c.query;
    EXPECT_EQ((*doc)["entries"].size(), c.entries) << c.query;
  }
}

TEST(Routes, InternalShutdownAndReexecClaimOneOperation) {
  Router router("", "1.1.8", nullptr);
  int shutdowns = 0;
  std::vector<std::string> reexecs;
  router.shutdownFn = [&] { ++shutdowns; };
  router.reexecFn = [&](const std::string& path) { reexecs.push_back(path); };
  const std::string accepted = R"({"ok":true,"accepted":true})";
  struct Step {
    std::string path, body, remote;
    int status;
    std::string want;
  } steps[] = {
      {"/api/internal/shutdown", R"({"operation_id":"a"})", "10.0.0.5:1234", 403, "loopback only\n"},
      {"/api/internal/shutdown", "{}", "127.0.0.1:1", 400, "{\"ok\":false,\"error\":\"operation_id required\"}\n"},
      {"/api/internal/shutdown", "not json", "127.0.0.1:1", 400, "{\"ok\":false,\"error\":\"operation_id required\"}\n"},
      {"/api/internal/shutdown", R"({"operation_id":7})", "127.0.0.1:1", 400, "{\"ok\":false,\"error\":\"operation_id required\"}\n"},
      {"/api/internal/shutdown", R"({"operation_id":"a"})", "127.0.0.1:1", 202, accepted},
      {"/api/internal/shutdown", R"({"operation_id":"a"})", "[::1]:2", 202, accepted},
      {"/api/internal/shutdown", R"({"operation_id":"b"})", "127.0.0.1:1", 409,
       "{\"ok\":false,\"error\":\"shutdown already claimed by a different operation\"}\n"},
      {"/api/internal/reexec", R"({"operation_id":"r1","binary_path":"/tmp/x"})", "127.0.0.1:1", 202, accepted},
      {"/api/internal/reexec", R"({"operation_id":"r2"})", "127.0.0.1:1", 409,
       "{\"ok\":false,\"error\":\"reexec already claimed by a different operation\"}\n"},
  };
  for (const auto& s : steps) {
    Answer a = call(router, "POST", s.path, s.body, s.remote);
    EXPECT_EQ(a.status, s.status) << s.path << " " << s.body;
    EXPECT_EQ(a.body, s.want) << s.path << " " << s.body;
    EXPECT_EQ(a.type, s.status == 202 ? "application/json" : "text/plain; charset=utf-8") << s.body;
  }
  EXPECT_EQ(shutdowns, 2);  // the repeat of the claiming operation runs it again
  EXPECT_EQ(reexecs, std::vector<std::string>{"/tmp/x"});
}

}  // namespace
}  // namespace orv::server
