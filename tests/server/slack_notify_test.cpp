// Slack notices of approvals and the settings page's Slack test, against a
// fake Slack Web API on loopback: the message blocks, the post of a new
// approval and its edit once decided, a Slack that hangs or is gone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "server/notifications.h"
#include "server/routes/approvals.h"
#include "server/router.h"
#include "server/slack_notify.h"
#include "server_testutil.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using base::json::OrderedJson;

std::string blocksText(const OrderedJson& blocks) { return base::json::Write(blocks, {.escape_html = false}); }

TEST(SlackNotifyFormat, InputSummaries) {
  const std::string c300(300, 'c');
  struct {
    std::string input, want;
  } cases[] = {
      {R"({"command":"ls -la"})", "ls -la"},
      {R"({"url":"https://u","path":"/p"})", "/p"},
      {R"({"command":"","cmd":7,"file_path":"/f"})", "/f"},
      {R"({"z":1,"a":"<x>&"})", R"({"a":"\u003cx\u003e\u0026","z":1})"},
      {R"({"command":5,"path":""})", R"({"command":5,"path":""})"},
      {R"({"command":")" + c300 + R"("})", c300},
      {R"({"command":")" + c300 + R"(d"})", std::string(297, 'c') + "..."},
      {R"({"command":"é)" + std::string(300, 'e') + R"("})", "é" + std::string(296, 'e') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notifFormatInput(*base::json::Parse(c.input)), c.want) << c.input;
  }
  // A credential in the command never reaches Slack.
  const std::string key = "sk-ant-api03-" + std::string(40, 'A');
  const std::string masked = notifFormatInput(*base::json::Parse(R"({"command":"curl -H 'x: )" + key + R"('"})"));
  EXPECT_EQ(masked.find(key), std::string::npos) << masked;
  EXPECT_NE(masked.find("[REDACTED_SECRET]"), std::string::npos) << masked;
}

TEST(SlackNotifyFormat, PendingAndDecidedBlocks) {
  const OrderedJson bare = notifPendingBlocks("Bash", "", "", "", "ls");
  EXPECT_EQ(blocksText(bare),
            R"([{"type":"header","text":{"type":"plain_text","text":"⏳ orv Approval Required","emoji":true}},)"
            R"({"type":"section","fields":[{"type":"mrkdwn","text":"*Tool:*\nBash"},{"type":"mrkdwn","text":"*Rule:*\n—"}]},)"
            R"({"type":"section","text":{"type":"mrkdwn","text":"*Input:*\n```ls```"}},)"
            R"({"type":"context","elements":[{"type":"mrkdwn","text":"Decide in the ORV dashboard."}]}])");
  const OrderedJson full = notifPendingBlocks("Bash", "r1", "risky", "why?", "ls");
  ASSERT_EQ(full.size(), 6u);
  EXPECT_EQ(full[3]["text"]["text"], "*Message:*\nrisky");
  EXPECT_EQ(full[4]["text"]["text"], "*Prompt:*\nwhy?");

  // Outside text can add no mention, link or markup entity.
  const OrderedJson evil = notifPendingBlocks("<!channel>", "a&b", "<https://x|y>", "", "echo <@U1> & more");
  const std::string text = blocksText(evil);
  for (const char* bad : {"<!channel>", "<https://x|y>", "<@U1>", "a&b"}) {
    EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << text;
  }
  EXPECT_NE(text.find("&lt;!channel&gt;"), std::string::npos) << text;
  EXPECT_NE(text.find("echo &lt;@U1&gt; &amp; more"), std::string::npos) << text;

  struct {
    std::string decision, decider, want;
  } outcomes[] = {
      {"block", "", "❌ *Denied*"},
      {"allow", "alice", "✅ *Approved* · by alice"},
      {"deny", "<!here>", "❌ *Denied* · by &lt;!here&gt;"},
  };
  for (const auto& o : outcomes) {
    const OrderedJson b = notifResolutionBlocks("Bash", "", "ls", o.decision, o.decider);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0]["fields"][1]["text"], "*Rule:*\n—");
    EXPECT_EQ(b[2]["elements"][0]["text"], o.want) << o.decision;
  }
}

// A fake Slack: answers each Web API method from a table the test fills.
class FakeSlack {
 public:
  FakeSlack()
      : server_([this](const testing::HttpExchange& ex) {
          std::lock_guard lock(mu_);
          const std::string method = ex.target.substr(ex.target.rfind('/') + 1);
          auto it = replies_.find(method);
          testing::HttpReply r;
          r.body = it == replies_.end() ? R"({"ok":false,"error":"unknown_method"})" : it->second;
          if (method == postDelayMethod_) r.delay = postDelay_;
          return r;
        }) {
    set("auth.test", R"({"ok":true,"team":"Acme","user":"orvbot"})");
    set("chat.postMessage", R"({"ok":true,"ts":"1700000000.000100","channel":"C1"})");
    set("chat.update", R"({"ok":true})");
  }
  void set(const std::string& method, std::string body) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(body);
  }
  void delay(const std::string& method, std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    postDelayMethod_ = method;
    postDelay_ = d;
  }
  std::string api() const { return server_.url() + "/api"; }
  std::vector<testing::HttpExchange> calls(const std::string& method) const {
    std::vector<testing::HttpExchange> out;
    for (auto& ex : server_.requests()) {
      if (ex.target == "/api/" + method) out.push_back(ex);
    }
    return out;
  }
  bool waitFor(const std::string& method, size_t n, std::chrono::milliseconds limit) const {
    return testing::WaitFor([&] { return calls(method).size() >= n; }, limit);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::string postDelayMethod_;
  std::chrono::milliseconds postDelay_{0};
  testing::LocalHttpServer server_;
};

using Answer = testutil::RouterAnswer;

class SlackNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.dir().Sub("project");
    ASSERT_TRUE(base::MkdirAll(project_ + "/.brindlecot"));
    cwd_ = std::make_unique<testing::ScopedCwd>(project_);
    router_ = std::make_unique<Router>("", "1.1.8", nullptr);
  }
  void TearDown() override { router_.reset(); }

  void useSlack(const std::string& api) { api_.emplace("ORV_SLACK_API_URL", api); }
  void configure(const std::string& settings) {
    ASSERT_TRUE(base::WriteFile(project_ + "/.brindlecot/config.toml", settings));
  }
  void configureSlack(const std::string& token = "xoxb-test-1", const std::string& channel = "C1") {
    configure("[notifications]\nplatforms = \"slack\"\n[notifications.slack]\nbot_token = \"" + token +
              "\"\nchannel = \"" + channel + "\"\n");
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testutil::CallRouter(*router_, method, target, body);
  }
  std::string ask(const std::string& input = R"({"command":"rm -rf build"})") {
    Answer a = call("POST", "/api/pending",
                    R"({"toolCall":{"tool":"Bash","input":)" + input +
                        R"(},"ruleId":"no-rm","ruleMessage":"Deletes files","prompt":"ok?"})");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.doc.value("id", "");
  }

  testing::TestHome home_;
  testing::ScopedEnv noEnvToken_{"ORV_SLACK_BOT_TOKEN", std::nullopt};
  testing::ScopedEnv noEnvChannel_{"ORV_SLACK_CHANNEL", std::nullopt};
  testing::ScopedEnv noEnvPlatforms_{"ORV_NOTIFY_PLATFORMS", std::nullopt};
  std::optional<testing::ScopedEnv> api_;
  std::string project_;
  std::unique_ptr<testing::ScopedCwd> cwd_;
  std::unique_ptr<Router> router_;
};

TEST_F(SlackNotices, TheTestRouteChecksTokenChannelAndSlack) {
  FakeSlack slack;
  useSlack(slack.api());
  const std::string post = "/api/json/notifications/test";

  Answer blank = call("POST", post, "");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"x({"error":"No Slack bot token set (expected xoxb-…)","ok":false})x");
  Answer noChannel = call("POST", post, R"({"botToken":" xoxb-given "})");
  EXPECT_EQ(noChannel.status, 400);
  EXPECT_EQ(noChannel.body, R"({"error":"No Slack channel set","ok":false})");
  EXPECT_TRUE(slack.calls("auth.test").empty());

  Answer ok = call("POST", post, R"({"botToken":"xoxb-given","channel":" C7 "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"channel":"C7","ok":true,"posted":true,"team":"Acme","user":"orvbot"})");
  auto auth = slack.calls("auth.test");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].headers["authorization"], "Bearer xoxb-given");
  auto posted = slack.calls("chat.postMessage");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body)["channel"], "C7");
  EXPECT_EQ(posted[0].headers["content-type"], "application/json; charset=utf-8");

  // The configured values serve when the body names none; nothing is saved.
  configureSlack("xoxb-conf", "C1");
  slack.set("auth.test", R"({"ok":false,"error":"invalid_auth"})");
  Answer bad = call("POST", post, "{}");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, R"({"error":"invalid_auth","ok":false,"stage":"auth"})");
  EXPECT_EQ(slack.calls("auth.test").back().headers["authorization"], "Bearer xoxb-conf");

  slack.set("auth.test", R"({"ok":true,"team":"Acme"})");
  slack.set("chat.postMessage", R"({"ok":false})");
  Answer noPost = call("POST", post, "{}");
  EXPECT_EQ(noPost.body, R"({"error":"chat.postMessage failed","ok":false,"stage":"post","team":"Acme","user":null})");

  slack.set("auth.test", "<html>");
  Answer notJSON = call("POST", post, "{}");
  EXPECT_EQ(notJSON.status, 502) << notJSON.body;
  EXPECT_EQ(notJSON.doc["ok"], false);
}

TEST_F(SlackNotices, AGoneSlackIsABadGateway) {
  useSlack("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/api");
  Answer a = call("POST", "/api/json/notifications/test", R"({"botToken":"xoxb-1","channel":"C1"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.doc["ok"], false);
  EXPECT_FALSE(a.doc["error"].get<std::string>().empty());
}

TEST_F(SlackNotices, ANewApprovalIsPostedAndEditedOnceDecided) {
  FakeSlack slack;
  useSlack(slack.api());
  configureSlack();
  const std::string id = ask();
  ASSERT_TRUE(slack.waitFor("chat.postMessage", 1, 5s));
  const auto post = slack.calls("chat.postMessage")[0];
  EXPECT_EQ(post.headers.at("authorization"), "Bearer xoxb-test-1");
  const json p = json::parse(post.body);
  EXPECT_EQ(p["channel"], "C1");
  EXPECT_EQ(p["text"], "orv approval required for Bash");
  ASSERT_EQ(p["blocks"].size(), 6u);
  EXPECT_EQ(p["blocks"][1]["fields"][1]["text"], "*Rule:*\nno-rm");
  EXPECT_EQ(p["blocks"][2]["text"]["text"], "*Input:*\n```rm -rf build```");
  ASSERT_TRUE(testing::WaitFor([&] { return notifyTracked(id); }, 5s));

  ASSERT_EQ(call("POST", "/api/decide/" + id + "?decision=block&by=alice").status, 200);
  ASSERT_TRUE(slack.waitFor("chat.update", 1, 5s));
  const json u = json::parse(slack.calls("chat.update")[0].body);
  EXPECT_EQ(u["ts"], "1700000000.000100");
  EXPECT_EQ(u["channel"], "C1");
  EXPECT_EQ(u["text"], "orv decision: Denied — Bash");
  ASSERT_EQ(u["blocks"].size(), 3u);
  EXPECT_EQ(u["blocks"][2]["elements"][0]["text"], "❌ *Denied* · by alice");
  EXPECT_FALSE(notifyTracked(id));
}

TEST_F(SlackNotices, ADecisionDuringThePostEditsTheMessageOnceItIsPosted) {
  FakeSlack slack;
  slack.delay("chat.postMessage", 600ms);
  useSlack(slack.api());
  configureSlack();
  const std::string id = ask();
  ASSERT_TRUE(slack.waitFor("chat.postMessage", 1, 5s));
  ASSERT_EQ(call("POST", "/api/decide/" + id + "?decision=allow").status, 200);
  ASSERT_TRUE(slack.waitFor("chat.update", 1, 5s));
  const json u = json::parse(slack.calls("chat.update")[0].body);
  EXPECT_EQ(u["ts"], "1700000000.000100");
  EXPECT_EQ(u["blocks"][2]["elements"][0]["text"], "✅ *Approved*");
  EXPECT_FALSE(notifyTracked(id));
}

TEST_F(SlackNotices, NothingIsPostedUnlessSlackIsActive) {
  FakeSlack slack;
  useSlack(slack.api());
  const std::string off[] = {
      "[notifications]\nplatforms = \"slack\"\n[notifications.slack]\nbot_token = \"xoxb-1\"\nchannel = \"\"\n",
      "[notifications]\nplatforms = \"slack\"\n[notifications.slack]\nbot_token = \"xapp-1\"\nchannel = \"C1\"\n",
      "[notifications]\nplatforms = \"\"\n[notifications.slack]\nbot_token = \"xoxb-1\"\nchannel = \"C1\"\n",
  };
  std::vector<std::string> ids;
  for (const auto& settings : off) {
    configure(settings);
    const std::string id = ask();
    ids.push_back(id);
    ASSERT_TRUE(testing::WaitFor([&] { return !notifyTracked(id); }, 5s)) << settings;
    ASSERT_EQ(call("POST", "/api/decide/" + id + "?decision=allow").status, 200);
  }
  router_.reset();  // no notice runs after this
  EXPECT_TRUE(slack.calls("chat.postMessage").empty());
  EXPECT_TRUE(slack.calls("chat.update").empty());
  for (const auto& id : ids) EXPECT_FALSE(notifyTracked(id));
}

TEST_F(SlackNotices, AHungOrGoneSlackDelaysNeitherTheAskNorTheDecision) {
  testing::SilentListener hung;
  const std::string gone = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/api";
  for (const std::string& api : {"http://127.0.0.1:" + std::to_string(hung.port()) + "/api", gone}) {
    useSlack(api);
    configureSlack();
    for (int i = 0; i < 6; ++i) {  // more than there are workers
      const auto start = std::chrono::steady_clock::now();
      const std::string id = ask();
      ASSERT_EQ(call("POST", "/api/decide/" + id + "?decision=allow&by=bob").status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << api;
    }
  }
}

TEST(SlackNoticesSweep, AnApprovalTheSweeperRemovesLeavesNoTimestampBehind) {
  FakeSlack slack;
  testing::ScopedEnv api("ORV_SLACK_API_URL", slack.api());
  testing::ScopedEnv noEnvToken("ORV_SLACK_BOT_TOKEN", std::nullopt);
  testutil::LiveServer live;
  testing::TempDir project;
  ASSERT_TRUE(base::MkdirAll(project.Sub(".brindlecot")));
  testing::ScopedCwd cwd(project.path());
  project.Write(".brindlecot/config.toml",
                "[notifications]\nplatforms = \"slack\"\n[notifications.slack]\nbot_token = \"xoxb-1\"\n"
                "channel = \"C1\"\n");
  auto res = live.Do("POST", "/api/pending", R"({"toolCall":{"tool":"Bash","input":{"command":"x"}}})");
  ASSERT_TRUE(res) << res.error().message();
  const std::string id = json::parse(res->body)["id"];
  ASSERT_TRUE(testing::WaitFor([&] { return notifyTracked(id); }, 5s));

  // The approval grows old undecided; the sweeper takes it, and its entry.
  Store& store = live.router().store();
  auto old = std::make_shared<PendingApproval>(*store.GetPending(id));
  old->CreatedAt = base::UnixMillis(base::Now()) - kPendingMaxAge.count() - 1000;
  store.AddPending(old);
  PendingSweeper sweeper(store, live.router().timers(), 20ms);
  sweeper.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return store.PendingCount() == 0; }, 5s));
  sweeper.Stop();
  EXPECT_FALSE(notifyTracked(id));
}

}  // namespace
}  // namespace orv::server
