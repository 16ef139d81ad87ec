// The service's assembly: defaults, the order of Shutdown (requests in
// flight finish while the store is still open), and Shutdown's repeats.
#include "server/server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/fs.h"
#include "base/http.h"
#include "config/dashboard_token.h"
#include "db/db.h"
#include "server/router.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;

TEST(Server, DefaultsAndShutdownWithoutStart) {
  testing::TestHome home;
  testing::ScopedEnv token("ORV_DASHBOARD_TOKEN", "disable");
  testing::ScopedEnv boot("ORV_SERVE_BOOT_ID", "  boot-1 \n");
  auto srv = Server::New({.Version = "1.1.8"});
  EXPECT_EQ(srv->opts().Port, 5599);
  EXPECT_EQ(srv->opts().Bind, "127.0.0.1");
  EXPECT_EQ(srv->opts().Token, "");  // authentication off
  EXPECT_EQ(srv->serveBootID(), "boot-1");
  EXPECT_FALSE(base::PathExists(config::DashboardTokenPath()));
  EXPECT_NE(srv->router().db(), nullptr);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv->Shutdown());
  EXPECT_TRUE(srv->Shutdown());  // stops nothing new
  EXPECT_TRUE(srv->Start());     // after a shutdown it serves nothing
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Server, ShutdownLetsRequestsInFlightFinishBeforeTheStoreCloses) {
  testing::TestHome home;
  const int port = testing::ClosedPort();
  auto ready = std::make_shared<base::OneShot>();
  auto srv = Server::New({.Port = port, .Version = "1.1.8", .Ready = ready});
  ASSERT_FALSE(srv->opts().Token.empty());
  Router& router = srv->router();
  std::promise<void> entered;
  router.handle("GET /test/slow", [&](Response& w, const Request&) {
    auto held = w.Hold();
    entered.set_value();
    router.timers()->After(300ms, [held, &router] {
      held->Write(router.db() != nullptr && router.db()->SQLDB() != nullptr ? "store open" : "store closed");
      held->Finish();
    });
  });
  std::thread serving([&] { EXPECT_TRUE(srv->Start()); });
  ASSERT_TRUE(ready->WaitFor(5s));
  EXPECT_TRUE(serveReady());
  EXPECT_EQ(serveListenPort(), port);

  auto answer = std::async(std::launch::async, [&] {
    base::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/test/slow";
    req.headers.push_back({"X-Brindlecot-Token", srv->opts().Token});
    req.timeout = 5s;
    return base::http::Do(req);
  });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(srv->Shutdown());
  serving.join();
  auto res = answer.get();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "store open");
  EXPECT_EQ(router.db()->SQLDB(), nullptr);  // closed once the drain was over
}

// Any local process reaches the port: a request without a valid credential
// gets only a small body read before its refusal, so many of them cannot
// make the service hold 32 MiB each. With the token the body is whole.
TEST(Server, ABodyWithoutACredentialIsNotHeld) {
  testing::TestHome home;
  const int port = testing::ClosedPort();
  auto ready = std::make_shared<base::OneShot>();
  auto srv = Server::New({.Port = port, .Version = "1.1.8", .Ready = ready});
  ASSERT_FALSE(srv->opts().Token.empty());
  srv->router().handle("POST /test/size", [](Response& w, const Request& r) {
    w.Write(std::to_string(r.body.size()));
  });
  std::thread serving([&] { EXPECT_TRUE(srv->Start()); });
  ASSERT_TRUE(ready->WaitFor(5s));
  auto post = [&](size_t bytes, bool token) {
    base::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/test/size";
    if (token) req.headers.push_back({"X-Brindlecot-Token", srv->opts().Token});
    req.body = std::string(bytes, 'x');
    req.timeout = 10s;
    auto res = base::http::Do(req);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, res.error().message());
  };
  EXPECT_EQ(post(1 << 20, false).first, 413);
  EXPECT_EQ(post(10, false).first, 401);
  EXPECT_EQ(post(1 << 20, true), std::make_pair(200, std::to_string(1 << 20)));
  EXPECT_TRUE(srv->Shutdown());
  serving.join();
}

}  // namespace
}  // namespace orv::server
