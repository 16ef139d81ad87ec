// The health route's check for a newer version against a local fake npm
// registry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "base/json.h"
#include "server/router.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;

// Sends one GET /api/health through the router and parses the reply body; a body that fails to
// parse becomes an empty object, so callers can index fields without first checking for a parse
// failure.
base::json::OrderedJson health(Router& router) {
  Request r;
  r.method = "GET";
  r.SetTarget("/api/health");
  auto w = std::make_shared<Response>();
  router.ServeHTTP(*w, r);
  return base::json::Parse(w->body()).value_or(base::json::OrderedJson::object());
}

TEST(UpdateCheck, HealthReportsTheRegistrysLatestVersion) {
  testing::TestHome home;
  testing::LocalHttpServer registry([](const testing::HttpExchange&) {
    // The registry gives every request this package document; only the latest tag may be reported,
    // never next.
    return testing::HttpReply{.body = R"({"name":"x","dist-tags":{"latest":"1.10.0","next":"2.0.0-rc.1"}})"};
  });
  testing::ScopedEnv url("ORV_NPM_REGISTRY_URL", registry.url());
  // 1.9.9 is older than 1.10.0 only when versions are compared part by part as numbers (10 above
  // 9); compared as text, 1.9.9 would rank higher and no update would show.
  Router router("", "1.9.9", nullptr);
  // This first call answers before the check ends; it only sets the background check going.
  health(router);  // starts the check
  ASSERT_TRUE(testing::WaitFor([&] { return health(router)["latestVersion"] == "1.10.0"; }, 5s));
  auto doc = health(router);
  EXPECT_EQ(doc["updateAvailable"], true);
  // Within the hour after a success nothing more is asked.
  EXPECT_EQ(registry.requests().size(), 1u);
  const auto req = registry.requests()[0];
  EXPECT_EQ(req.method, "GET");
  // The package name is scoped, so the path starts with /@, and its slash is sent encoded as %2f.
  EXPECT_TRUE(req.target.starts_with("/@")) << req.target;
  EXPECT_NE(req.target.find("%2f"), std::string::npos) << req.target;
  EXPECT_EQ(req.headers.at("accept"), "application/vnd.npm.install-v1+json");

  // A second router already at 1.10.0 runs its own check, and an equal version is no update.
  Router same("", "1.10.0", nullptr);
  health(same);
  ASSERT_TRUE(testing::WaitFor([&] { return health(same)["latestVersion"] == "1.10.0"; }, 5s));
  EXPECT_EQ(health(same)["updateAvailable"], false);
}

TEST(UpdateCheck, AFailedCheckChangesNothingAndTheNextCallTriesAgain) {
  testing::TestHome home;
  // Each reply is one the check must treat as a failure, including a 304 with an empty body.
  struct Case {
    const char* name;
    testing::HttpReply reply;
  } cases[] = {
      {"server error", {.status = 500, .body = "{}"}},
      {"not modified", {.status = 304, .body = ""}},
      {"no dist-tags", {.body = R"({"name":"x"})"}},
      {"latest not a string", {.body = R"({"dist-tags":{"latest":7}})"}},
      {"not JSON", {.body = "<html>"}},
  };
  for (const auto& c : cases) {
    // A new registry and router per case, so no earlier case's result or pending check carries
    // over.
    testing::LocalHttpServer registry([&](const testing::HttpExchange&) { return c.reply; });
    testing::ScopedEnv url("ORV_NPM_REGISTRY_URL", registry.url());
    Router router("", "1.0.0", nullptr);
    health(router);
    ASSERT_TRUE(registry.WaitForRequests(1, 5s)) << c.name;
    // Each later call starts a new check once the last one has ended.
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          // Each poll calls the route again, and reaching two requests shows that a failure is not
          // held the way a success is for the hour.
          health(router);
          return registry.requests().size() >= 2;
        },
        5s))
        << c.name;
    const auto doc = health(router);
    // After failures the fields keep their starting values: an empty latest version and no update.
    EXPECT_EQ(doc["latestVersion"], "") << c.name;
    EXPECT_EQ(doc["updateAvailable"], false) << c.name;
  }
}

TEST(UpdateCheck, ASlowRegistryNeitherSlowsHealthNorPilesUpChecks) {
  testing::TestHome home;
  testing::LocalHttpServer registry([](const testing::HttpExchange&) {
    return testing::HttpReply{.body = R"({"dist-tags":{"latest":"9.0.0"}})", .delay = 1500ms};
  });
  testing::ScopedEnv url("ORV_NPM_REGISTRY_URL", registry.url());
  Router router("", "1.0.0", nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(health(router)["latestVersion"], "");
  // Twenty calls in under a second, against a single reply that takes 1.5 s, show that no call
  // waited on the registry.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(testing::WaitFor([&] { return health(router)["latestVersion"] == "9.0.0"; }, 5s));
  EXPECT_EQ(registry.requests().size(), 1u);  // one check for all those calls
}

TEST(UpdateCheck, StoreManagedInstallsAndUnsetRegistriesNeverAsk) {
  testing::TestHome home;
  testing::LocalHttpServer registry([](const testing::HttpExchange&) {
    return testing::HttpReply{.body = R"({"dist-tags":{"latest":"9.0.0"}})"};
  });
  {
    testing::ScopedEnv url("ORV_NPM_REGISTRY_URL", registry.url());
    // ORV_MAS set to 1 marks a store-managed install; an empty registry address below turns the
    // check off as well.
    testing::ScopedEnv mas("ORV_MAS", "1");
    Router router("", "1.0.0", nullptr);
    health(router);
  }
  {
    testing::ScopedEnv url("ORV_NPM_REGISTRY_URL", "");
    Router router("", "1.0.0", nullptr);
    health(router);
  }
  // The wait gives any check a router might have started time to reach the registry before
  // asserting that none did; the registry outlives both routers.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(registry.requests().empty());
}

}  // namespace
}  // namespace orv::server
