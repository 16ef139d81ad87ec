// The human half of an ask end to end: a store rule that asks, a real
// `orv serve` with its daemon, and `orv hook eval` with a Claude Code
// payload, which waits until a person decides through the API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "base/json.h"
#include "config/paths.h"
#include "db/db.h"
#include "testing/serve.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

void storeAskRule() {
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  db::Rule r;
  r.ID = "ask-push";
  r.Priority = 50;
  r.Severity = "warning";
  r.Decision = "ask";
  r.Target = "execution";
  r.Groups =
      R"([{"conditions":[{"field":"command","operator":"CONTAINS","opTag":0,"value":"git push","negate":false}]}])";
  r.Message = "pushing needs approval";
  r.Enabled = 1;
  ASSERT_TRUE(store.value()->UpsertRule(r));
}

std::string payload(const std::string& command) {
  return R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")" +
         command + R"("}})";
}

// The id of the one approval the service lists, once there is one.
std::string waitForPending(const testing::ServeProcess& serve) {
  std::string id;
  testing::WaitFor(
      [&] {
        auto res = serve.Get("/api/json/pending");
        if (!res || res->status != 200) return false;
        auto doc = base::json::Parse(res->body);
        if (!doc || !doc->is_array() || doc->empty()) return false;
        EXPECT_EQ((*doc)[0]["ruleId"], "ask-push");
        EXPECT_EQ((*doc)[0]["ruleMessage"], "pushing needs approval");
        EXPECT_EQ((*doc)[0]["toolCall"]["tool"], "Bash");
        id = (*doc)[0]["id"].get<std::string>();
        return true;
      },
      20s);
  return id;
}

TEST(ApprovalsE2E, TheHookWaitsForThePersonsDecision) {
  testing::TestHome home;
  storeAskRule();
  auto serve = testing::StartServe(home);
  ASSERT_TRUE(serve->ready()) << serve->Err();
  const std::vector<std::string> env = {"ORV_WORKSPACE_NS=" + serve->workspace(), "CLAUDECODE=1",
                                        "ORV_DASHBOARD_URL=" + serve->url(),
                                        "ORV_ASK_DASHBOARD_TIMEOUT_MS=40000"};
  struct Case {
    const char* decision;
    int exit;
  } cases[] = {{"allow", 0}, {"block", 2}};
  for (const auto& c : cases) {
    auto hook = std::async(std::launch::async, [&] {
      return testing::RunOrv({"hook", "eval"}, env, payload("git push origin main"), 60s);
    });
    const std::string id = waitForPending(*serve);
    ASSERT_FALSE(id.empty()) << serve->Err();
    EXPECT_NE(hook.wait_for(300ms), std::future_status::ready);  // still waiting for a person
    base::http::Request req;
    req.method = "POST";
    req.url = std::string("/api/decide/") + id + "?decision=" + c.decision;
    auto decided = serve->Do(req);
    ASSERT_TRUE(decided && decided->status == 200);
    ASSERT_EQ(hook.wait_for(20s), std::future_status::ready);
    const auto r = hook.get();
    EXPECT_EQ(r.exit_code, c.exit) << c.decision << ": " << r.err;
    if (c.exit == 2) {
      EXPECT_THAT(r.err, HasSubstr("Denied via the ORV dashboard."));
    }
  }
}

}  // namespace
}  // namespace orv::server
