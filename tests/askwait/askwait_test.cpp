// The dashboard ask client against a fake dashboard on loopback: the three
// requests, the token header, the time-out setting and every way of ending
// without a decision.
#include "askwait/askwait.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "base/fs.h"
#include "config/paths.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::askwait {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::HttpReply;

// Answers the three routes with what the test sets.
struct FakeDashboard {
  // Status for the health route, whose body is always "{}".
  int health_status = 200;
  // The default POST reply carries pending id p-1, which the wait route is then polled under.
  HttpReply post{.body = R"({"id":"p-1"})"};
  HttpReply wait{.body = R"({"status":"decided","decision":"allow"})"};

  // Health answers any method, pending answers only POST, and any path under /api/pending/ is the
  // poll; everything else gets a plain-text 404.
  HttpReply operator()(const HttpExchange& ex) const {
    if (ex.target == "/api/health") return {.status = health_status, .body = "{}"};
    if (ex.method == "POST" && ex.target == "/api/pending") return post;
    if (ex.target.starts_with("/api/pending/")) return wait;
    return {.status = 404, .body = "404 page not found\n", .content_type = "text/plain"};
  }
};

class AskWaitTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  // The timeout variable is unset for every test, so TimeoutMs uses its default unless a case sets
  // it.
  testing::ScopedEnv timeout_env_{"ORV_ASK_DASHBOARD_TIMEOUT_MS", std::nullopt};
};

TEST_F(AskWaitTest, ResolveUsesTheOverrideAsGiven) {
  {
    testing::ScopedEnv env("ORV_DASHBOARD_URL", "http://127.0.0.1:6000/");
    // The override is returned as given, trailing slash included.
    EXPECT_EQ(Resolve(), "http://127.0.0.1:6000/");
  }
  testing::ScopedEnv unset("ORV_DASHBOARD_URL", std::nullopt);
  // This program is a test build: no dashboard unless one is named.
  EXPECT_EQ(Resolve(), std::nullopt);
}

TEST_F(AskWaitTest, PostsTheApprovalAndReturnsTheDecision) {
  FakeDashboard fake;
  // std::ref keeps the server calling this fake, which is declared first and so outlives the
  // server.
  testing::LocalHttpServer srv(std::ref(fake));
  testing::ScopedEnv env("ORV_DASHBOARD_URL", srv.url());

  // The spaced input is re-serialized compactly, and the posted body lists keys in sorted order.
  EXPECT_EQ(Wait("Bash", R"({ "command" : "ls" })", "r1", "Needs approval", 1500), "allow");
  auto seen = srv.requests();
  // Exactly three requests in order: the health check, the post, and the long poll, whose timeout
  // parameter is the milliseconds passed to Wait.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/health");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
  EXPECT_EQ(seen[1].body,
            R"({"ruleId":"r1","ruleMessage":"Needs approval","toolCall":{"input":{"command":"ls"},"tool":"Bash"}})");
  EXPECT_EQ(seen[2].target, "/api/pending/p-1/wait?timeout=1500");
  // No token file exists here, so no request may carry the token header.
  for (const auto& ex : seen) EXPECT_EQ(ex.headers.count("x-brindlecot-token"), 0u);
}

TEST_F(AskWaitTest, WaitAnswers) {
  struct {
    const char* body;
    int status;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"status":"decided","decision":"block"})", 200, "block"},
      {R"({"status":"decided","decision":"allow"})", 200, "allow"},
      {R"({"status":"decided","decision":"deny"})", 200, std::nullopt},
      {R"({"status":"timeout"})", 200, std::nullopt},
      {R"({"status":"notfound"})", 404, std::nullopt},
      {R"({"status":"decided","decision":"allow"})", 500, std::nullopt},
      {R"(not json)", 200, std::nullopt},
      {R"({"status":1,"decision":"allow"})", 200, std::nullopt},
  };
  // Only a 200 reply with status "decided" and decision allow or block gives a decision. Deny,
  // timeout, a non-200 status, an unparsable body and a non-string status all give none.
  for (const auto& c : cases) {
    FakeDashboard fake;
    fake.wait = {.status = c.status, .body = c.body};
    testing::LocalHttpServer srv(std::ref(fake));
    // fetchDecision is called directly with the id, skipping the health check and the post.
    EXPECT_EQ(fetchDecision(srv.url(), "p-1", 100), c.want) << c.body << " " << c.status;
  }
}

TEST_F(AskWaitTest, NoDecisionWithoutAHealthyDashboardOrAnId) {
  {
    FakeDashboard fake;
    // A 401 on health stops Wait before anything is posted.
    fake.health_status = 401;
    testing::LocalHttpServer srv(std::ref(fake));
    testing::ScopedEnv env("ORV_DASHBOARD_URL", srv.url());
    EXPECT_EQ(Wait("Bash", R"({"command":"ls"})", "r1", "m", 100), std::nullopt);
    EXPECT_EQ(srv.requests().size(), 1u) << "nothing may be posted after a failed health check";
  }
  // An error status, an empty id, a 500 carrying a valid id, and a non-object body each end Wait
  // after two requests, with no poll.
  const HttpReply bad_posts[] = {
      {.status = 400, .body = R"({"error":"Invalid request body"})"},
      {.status = 200, .body = R"({"id":""})"},
      {.status = 500, .body = R"({"id":"p-1"})"},
      {.status = 200, .body = R"([1,2])"},
  };
  for (const auto& post : bad_posts) {
    FakeDashboard fake;
    fake.post = post;
    testing::LocalHttpServer srv(std::ref(fake));
    testing::ScopedEnv env("ORV_DASHBOARD_URL", srv.url());
    EXPECT_EQ(Wait("Bash", R"({"command":"ls"})", "r1", "m", 100), std::nullopt) << post.body;
    EXPECT_EQ(srv.requests().size(), 2u) << post.body;
  }
  // Nobody listening: a refused connection is no decision, quickly.
  std::string dead_url;
  {
    FakeDashboard fake;
    testing::LocalHttpServer srv(std::ref(fake));
    dead_url = srv.url();
  }
  testing::ScopedEnv env("ORV_DASHBOARD_URL", dead_url);
  EXPECT_EQ(Wait("Bash", "{}", "", "", 100), std::nullopt);
}

TEST_F(AskWaitTest, TokenHeaderFromTheTokenFile) {
  struct {
    std::optional<std::string> file;
    std::optional<std::string> header;
  } cases[] = {
      {R"({"token":"tok-json","created_at":1700000000000,"instance":"i-1"})", "tok-json"},
      {"  bare-token\n", "bare-token"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = config::Path("dashboard.token");
    (void)base::RemoveFile(path);
    if (c.file) {
      ASSERT_TRUE(base::MkdirAll(config::Dir()));
      ASSERT_TRUE(base::WriteFile(path, *c.file, 0600));
    }
    FakeDashboard fake;
    testing::LocalHttpServer srv(std::ref(fake));
    testing::ScopedEnv env("ORV_DASHBOARD_URL", srv.url());
    // Wait must succeed with or without a token, and every request is then checked for the header.
    // JSON gives its token field, bare text is trimmed, and an empty or missing file sends no
    // header.
    ASSERT_EQ(Wait("Bash", "{}", "r1", "m", 100), "allow");
    for (const auto& ex : srv.requests()) {
      auto it = ex.headers.find("x-brindlecot-token");
      if (c.header) {
        ASSERT_NE(it, ex.headers.end()) << ex.target;
        EXPECT_EQ(it->second, *c.header);
      } else {
        EXPECT_EQ(it, ex.headers.end()) << ex.target;
      }
    }
  }
}

TEST_F(AskWaitTest, AnotherUsersListenerGetsNoTokenAndNoSay) {
  ASSERT_TRUE(base::MkdirAll(config::Dir()));
  ASSERT_TRUE(base::WriteFile(config::Path("dashboard.token"), "secret-token\n", 0600));
  FakeDashboard fake;  // would allow everything
  auto srv = testing::LocalHttpServerOfAnotherUser(std::ref(fake));
  // Skipped when the helper cannot make a listener owned by another user.
  if (!srv) GTEST_SKIP() << "needs root to own a socket as another user";
  // Both the numeric address and localhost must be refused, even though a token file exists.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    testing::ScopedEnv env("ORV_DASHBOARD_URL", "http://" + host + ":" + std::to_string(srv->port()));
    EXPECT_EQ(Wait("Bash", R"({"command":"ls"})", "r1", "m", 100), std::nullopt) << host;
    // Healthy and fetchDecision are checked directly as well, not only through Wait.
    EXPECT_FALSE(Healthy(*Resolve())) << host;
    EXPECT_EQ(fetchDecision(*Resolve(), "p-1", 100), std::nullopt) << host;
  }
  EXPECT_TRUE(srv->requests().empty()) << "nothing may reach another user's listener";
}

TEST_F(AskWaitTest, TimeoutSetting) {
  struct {
    std::optional<std::string> env;
    int64_t want;
  } cases[] = {
      {std::nullopt, 20000}, {"0", 20000},   {"-5", 20000},      {"abc", 20000},
      {" 100", 20000},       {"100 ", 20000}, {"1500", 1500},     {"100000", 45000},
      {"+7", 7},
  };
  // Only digits with an optional leading plus are accepted. Zero, negative, non-numeric and
  // space-padded values fall back to the first argument, and larger values are clamped to the
  // second, so 100000 gives 45000.
  for (const auto& c : cases) {
    testing::ScopedEnv env("ORV_ASK_DASHBOARD_TIMEOUT_MS", c.env);
    EXPECT_EQ(TimeoutMs(20000, 45000), c.want) << c.env.value_or("<unset>");
  }
  // The cap applies to the default too.
  EXPECT_EQ(TimeoutMs(60000, 45000), 45000);
}

TEST_F(AskWaitTest, LongPollIsAbandonedAtTheDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds the poll open for up to 10 s, standing in for a dashboard that never
  // answers.
  testing::LocalHttpServer srv([released](const HttpExchange&) {
    released.wait_for(10s);  // a dashboard that never answers the poll
    return HttpReply{.body = R"({"status":"decided","decision":"allow"})"};
  });
  const auto start = std::chrono::steady_clock::now();
  // Even with a 1 ms timeout the client waits at least 4.9 s but under 8 s, so it gives up on its
  // own deadline rather than the server's 10 s hold.
  EXPECT_EQ(fetchDecision(srv.url(), "p-1", 1), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // Releasing after the measurement lets the held handler return at once instead of waiting out
  // its 10 s.
  release.set_value();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace orv::askwait
