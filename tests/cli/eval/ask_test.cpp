// Ask handling of the eval command: the client that owns its asks, the
// terminal prompt (through a substitute terminal on a pipe), the dashboard
// channel against a fake dashboard on loopback, and the fallback verdicts.
#include "cli/eval/ask.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/fs.h"
#include "config/paths.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::HttpExchange;
using testing::HttpReply;

// A terminal whose keyboard is a pipe the test has already typed into.
class PipeTerminal final : public evalTerminal {
 public:
  PipeTerminal(std::string typed, std::string* screen, bool close_input = true) : screen_(screen) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    rd_ = fds[0];
    if (!typed.empty()) {
      EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), (ssize_t)typed.size());
    }
    if (close_input) {
      ::close(fds[1]);
    } else {
      wr_ = fds[1];  // held open: the person never answers
    }
  }
  ~PipeTerminal() override {
    ::close(rd_);
    if (wr_ >= 0) ::close(wr_);
  }
  void Write(std::string_view text) override { screen_->append(text); }
  int ReadFd() const override { return rd_; }

 private:
  std::string* screen_;
  int rd_ = -1;
  int wr_ = -1;
};

struct FakeDashboard {
  int health_status = 200;
  std::chrono::milliseconds health_delay{0};
  HttpReply post{.body = R"({"id":"p-9"})"};
  HttpReply wait{.body = R"({"status":"decided","decision":"block"})"};

  HttpReply operator()(const HttpExchange& ex) const {
    if (ex.target == "/api/health") {
      return {.status = health_status, .body = "{}", .delay = health_delay};
    }
    if (ex.method == "POST" && ex.target == "/api/pending") return post;
    if (ex.target.starts_with("/api/pending/")) return wait;
    return {.status = 404};
  }
};

class EvalAskTest : public ::testing::Test {
 protected:
  wire::EvalResult Ask(const std::string& rule_id = "ask-push") {
    wire::EvalResult v;
    v.Decision = "ask";
    v.RuleID = rule_id;
    v.Reason = "Pushing needs approval";
    return v;
  }
  wire::EvalResult Dispatch(const evalAskFlags& flags, const evalAskChannels& ch,
                            const wire::EvalResult& verdict) {
    return evalDispatchAsk(req_, verdict, /*verbose=*/true, flags, err_, ch);
  }
  static evalAskChannels Terminal(std::string typed, std::string* screen) {
    evalAskChannels ch;
    ch.openTTY = [typed, screen]() -> base::Result<std::unique_ptr<evalTerminal>> {
      return std::unique_ptr<evalTerminal>(std::make_unique<PipeTerminal>(typed, screen));
    };
    return ch;
  }
  static evalAskChannels NoTerminal() {
    evalAskChannels ch;
    ch.openTTY = []() -> base::Result<std::unique_ptr<evalTerminal>> {
      return base::Fail(base::Error("TTY unavailable: no such device", &kTtyUnavailable));
    };
    return ch;
  }

  testing::TestHome home_;
  testing::ScopedEnv client_{"ORV_CLIENT", std::nullopt};
  testing::ScopedEnv fallback_{"ORV_ASK_FALLBACK", std::nullopt};
  testing::ScopedEnv dash_{"ORV_DASHBOARD_URL", std::nullopt};
  testing::ScopedEnv dash_timeout_{"ORV_ASK_DASHBOARD_TIMEOUT_MS", std::nullopt};
  wire::Request req_{.Tool = "Bash", .Input = R"({"command":"git push"})"};
  std::ostringstream err_;
};

// A block verdict, and an ask while ORV_CLIENT names a client that owns its asks, both come back
// exactly as given, and handleAsk is never called for either.
TEST_F(EvalAskTest, NonAskAndClientOwnedAsksPassUnchanged) {
  int calls = 0;
  evalAskChannels ch;
  ch.handleAsk = [&](const evalAskCall&) {
    ++calls;
    return wire::EvalResult{.Decision = "allow"};
  };
  wire::EvalResult block{.Decision = "block", .RuleID = "r"};
  EXPECT_EQ(Dispatch({}, ch, block), block);
  // The client name is set padded with spaces and in another case, and it still counts as owning
  // the ask, so the value is trimmed and compared without regard to case; a longer name such as
  // grok-bot does not match.
  testing::ScopedEnv grok("ORV_CLIENT", " Grok ");
  EXPECT_EQ(Dispatch({}, ch, Ask()), Ask());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(evalORVClientOwnsAsk("GROK"));
  EXPECT_FALSE(evalORVClientOwnsAsk("grok-bot"));
}

// Each case resolves the mode, fallback, timeout and dashboard from flags and ORV_ASK_FALLBACK,
// and handleAsk records them. An unrecognised --ask_fallback yields block even when the
// environment says allow. With no fallback flag, the environment's allow is taken and its deny
// gives block. A non-numeric, zero or negative timeout becomes 60000.
TEST_F(EvalAskTest, SettingsResolvedOnce) {
  evalAskSettings seen;
  evalAskChannels ch;
  ch.handleAsk = [&](const evalAskCall& c) {
    seen = c.settings;
    return wire::EvalResult{.Decision = "allow"};
  };
  struct {
    evalAskFlags flags;
    std::optional<std::string> env_fallback;
    // The expected settings are joined with slashes so that one string comparison checks all four
    // fields at once.
    std::string want;  // mode/fallback/timeout/dashboard
  } cases[] = {
      {{}, std::nullopt, "native/block/60000/http://127.0.0.1:5599"},
      {{.mode = "tty", .fallback = "allow", .timeout = "1500", .dashboard = "http://h:1"},
       std::nullopt, "tty/allow/1500/http://h:1"},
      {{.fallback = "maybe", .timeout = "abc"}, "allow", "native/block/60000/http://127.0.0.1:5599"},
      {{.timeout = "0"}, "allow", "native/allow/60000/http://127.0.0.1:5599"},
      {{.timeout = "-5"}, "deny", "native/block/60000/http://127.0.0.1:5599"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("ORV_ASK_FALLBACK", c.env_fallback);
    Dispatch(c.flags, ch, Ask());
    EXPECT_EQ(seen.mode + "/" + seen.fallback + "/" + std::to_string(seen.timeoutMs) + "/" +
                  seen.dashboard,
              c.want);
  }
  // A project config's [hook].ask_mode is read when ORV_PROJECT_CWD points at the folder that
  // holds .brindlecot/config.toml.
  home_.dir().Write(".brindlecot/config.toml", "[hook]\nask_mode = \"dashboard\"\n");
  testing::ScopedEnv cwd_root("ORV_PROJECT_CWD", home_.path());
  Dispatch({}, ch, Ask());
  EXPECT_EQ(seen.mode, "dashboard");
}

// Only a bare y allows, after trimming and ignoring case, and it needs no trailing newline. "yes",
// "n" and an empty line all deny, and the verdict keeps its rule id and reason either way.
TEST_F(EvalAskTest, TerminalPromptAndAnswers) {
  struct {
    const char* typed;
    std::string decision;
  } cases[] = {{" Y \n", "allow"}, {"y", "allow"}, {"yes\n", "block"}, {"n\n", "block"},
               {"\n", "block"}};
  for (const auto& c : cases) {
    std::string screen;
    wire::EvalResult got = Dispatch({}, Terminal(c.typed, &screen), Ask());
    EXPECT_EQ(got, (wire::EvalResult{.Decision = c.decision, .RuleID = "ask-push",
                                     .Reason = "Pushing needs approval"}))
        << c.typed;
    // The screen opens with a bell character and shows the rule, tool, command and reason. The
    // prompt follows with no newline, and then exactly one outcome line.
    EXPECT_EQ(screen, std::string("\a[orv] ⚠ Approval required by rule 'ask-push'\n"
                                  "[orv]   Tool: Bash\n"
                                  "[orv]   Command: git push\n"
                                  "[orv]   Reason: Pushing needs approval\n"
                                  "[orv]   Allow? [y/N] ") +
                          (c.decision == "allow" ? "[orv]   Approved.\n" : "[orv]   Denied.\n"));
  }
}

// The write end stays open and nothing is typed, so the read waits out the 100ms timeout. The
// empty rule id is shown as 'unknown', and the fallback verdict carries no RuleID but explains the
// timeout.
TEST_F(EvalAskTest, TerminalTimeOutFallsBack) {
  std::string screen;
  evalAskChannels ch;
  ch.openTTY = [&]() -> base::Result<std::unique_ptr<evalTerminal>> {
    return std::unique_ptr<evalTerminal>(std::make_unique<PipeTerminal>("", &screen, false));
  };
  wire::EvalResult got = Dispatch({.timeout = "100"}, ch, Ask(""));
  EXPECT_THAT(screen, HasSubstr("rule 'unknown'"));
  EXPECT_THAT(screen, HasSubstr("\n[orv]   No response within 100ms — blocking.\n"));
  EXPECT_EQ(got, (wire::EvalResult{
                     .Decision = "block",
                     .Reason = "Approval required by rule 'unknown' — no response to the TTY "
                               "prompt within 100ms. Answer the prompt before it expires, or "
                               "pass a longer --ask_timeout. Set ask_fallback (config "
                               "[hook].ask_fallback, ORV_ASK_FALLBACK, or --ask_fallback) to "
                               "control the default when no channel is reachable."}));
}

// Without a terminal, the dashboard from ORV_DASHBOARD_URL is asked next. Its approval keeps the
// rule's own reason, and the three requests are the health probe, the POST and a wait that carries
// the 2500ms timeout.
TEST_F(EvalAskTest, NoTerminalTriesTheDashboardThenFallsBack) {
  {
    FakeDashboard fake;
    fake.wait.body = R"({"status":"decided","decision":"allow"})";
    testing::LocalHttpServer srv(std::ref(fake));
    testing::ScopedEnv env("ORV_DASHBOARD_URL", srv.url());
    wire::EvalResult got = Dispatch({.timeout = "2500"}, NoTerminal(), Ask());
    EXPECT_EQ(got.Decision, "allow");
    EXPECT_EQ(got.Reason, "Pushing needs approval");
    EXPECT_THAT(err_.str(), HasSubstr("[orv] TTY prompt unavailable for rule 'ask-push' — trying "
                                      "the ORV dashboard before falling back.\n"
                                      "[orv]   Approved via the ORV dashboard.\n"));
    ASSERT_EQ(srv.requests().size(), 3u);
    EXPECT_EQ(srv.requests()[2].target, "/api/pending/p-9/wait?timeout=2500");
  }
  // The log is emptied so that the second half sees only its own messages. By then the fake
  // dashboard's scope has ended and ORV_DASHBOARD_URL is cleared again, so the fallback allow
  // decides and prints the bypass warning.
  err_.str("");
  wire::EvalResult got = Dispatch({.fallback = "allow"}, NoTerminal(), Ask());
  EXPECT_EQ(got.Decision, "allow");
  EXPECT_EQ(got.RuleID, "ask-push");
  EXPECT_THAT(got.Reason, HasSubstr("— the TTY prompt is unavailable (no controlling terminal) "
                                    "and the ORV dashboard is unreachable. Start `orv serve` so "
                                    "ASK prompts can reach a human. Set ask_fallback"));
  EXPECT_THAT(err_.str(), HasSubstr("[orv] ⚠ GOVERNANCE BYPASSED: rule 'ask-push' resolved to "
                                    "ALLOW via ask_fallback (the TTY prompt is unavailable (no "
                                    "controlling terminal) and the ORV dashboard is "
                                    "unreachable).\n"));
}

// The token file in the data home must reach every request except the health probe, as a header.
// Each case changes a single reply of the fake dashboard, and all of them end in the default block
// fallback.
TEST_F(EvalAskTest, DashboardChannel) {
  const std::string token_file = R"({"token":"sekrit","created_at":1})";
  home_.dir().Write(".brindlecot/dashboard.token", token_file);
  struct Case {
    const char* name;
    FakeDashboard fake;
    std::string decision;
    std::string reason_part;
  } cases[] = {
      {"decided", {}, "block", "Pushing needs approval"},
      {"pending refused",
       {.post = {.status = 400, .body = R"({"error":"Invalid request body"})"}},
       "block",
       "— the dashboard returned an invalid /api/pending response. Confirm `orv serve` is healthy "
       "and up to date."},
      {"undecided",
       {.wait = {.body = R"({"status":"timeout"})"}},
       "block",
       "— no human decision was made within 60000ms. Approve/deny in the dashboard sooner, or "
       "pass a longer --ask_timeout."},
      {"unhealthy", {.health_status = 503}, "block",
       "— the dashboard is not running (health probe failed). Start `orv serve`."},
      {"slow health", {.health_delay = 1300ms}, "block", "health probe failed"},
  };
  for (const auto& c : cases) {
    testing::LocalHttpServer srv(std::ref(c.fake));
    // Empty channels are passed here: in dashboard mode neither a terminal nor handleAsk is
    // needed.
    wire::EvalResult got = Dispatch({.mode = "dashboard", .dashboard = srv.url()}, {}, Ask());
    EXPECT_EQ(got.Decision, c.decision) << c.name;
    EXPECT_EQ(got.RuleID, "ask-push") << c.name;
    EXPECT_THAT(got.Reason, HasSubstr(c.reason_part)) << c.name;
    for (const auto& ex : srv.requests()) {
      if (ex.target == "/api/health") {
        EXPECT_EQ(ex.headers.count("x-brindlecot-token"), 0u) << c.name;
      } else {
        EXPECT_EQ(ex.headers.at("x-brindlecot-token"), "sekrit") << c.name << " " << ex.target;
      }
      if (ex.method == "POST") {
        // The POST sends the request's Input parsed into a JSON object, not as a string, together
        // with the rule id and the verdict's reason.
        EXPECT_EQ(ex.body,
                  R"({"toolCall":{"tool":"Bash","input":{"command":"git push"}},"ruleId":"ask-push","ruleMessage":"Pushing needs approval"})");
      }
      // With no --ask_timeout, the wait uses the default of 60000ms.
      if (ex.target.find("/wait") != std::string::npos) {
        EXPECT_EQ(ex.target, "/api/pending/p-9/wait?timeout=60000");
      }
    }
  }
  // The unreachable message appears at least once across the cases. Because every fallback here
  // blocks, no bypass warning is printed.
  EXPECT_THAT(err_.str(), HasSubstr("[orv] Dashboard unreachable, using fallback\n"));
  EXPECT_THAT(err_.str(), Not(HasSubstr("BYPASSED")));
}

// A dashboard whose socket belongs to another user is treated as not running. Not even the health
// probe may reach it, and the test is skipped when it cannot create such a socket.
TEST_F(EvalAskTest, AnotherUsersDashboardIsUnreachable) {
  home_.dir().Write(".brindlecot/dashboard.token", R"({"token":"sekrit","created_at":1})");
  FakeDashboard fake{.wait = {.body = R"({"status":"decided","decision":"allow"})"}};
  auto srv = testing::LocalHttpServerOfAnotherUser(std::ref(fake));
  if (!srv) GTEST_SKIP() << "needs root to own a socket as another user";
  wire::EvalResult got = Dispatch({.mode = "dashboard", .dashboard = srv->url()}, {}, Ask());
  EXPECT_EQ(got.Decision, "block");
  EXPECT_THAT(got.Reason, HasSubstr("the dashboard is not running (health probe failed)"));
  EXPECT_TRUE(srv->requests().empty()) << "nothing may reach another user's listener";
}

// The label is Command when command is a non-empty string, then Path from file_path. Otherwise it
// is Input, holding the raw JSON cut to its first 120 characters. A numeric command, for example,
// falls through to Input.
TEST(EvalAskDetail, CommandPathOrInput) {
  EXPECT_EQ(evalAskDetail(R"({"command":"ls","file_path":"/a"})").label, "Command");
  auto p = evalAskDetail(R"({"command":"","file_path":"/a"})");
  EXPECT_EQ(p.label + "=" + p.text, "Path=/a");
  const std::string big = R"({"content":")" + std::string(200, 'x') + "\"}";
  auto i = evalAskDetail(big);
  EXPECT_EQ(i.label, "Input");
  EXPECT_EQ(i.text, big.substr(0, 120));
  EXPECT_EQ(evalAskDetail(R"({"command":5})").label, "Input");
}

// With the write end already closed, the read meets end of input at once and reports
// kTtyUnavailable instead of waiting out the 1000ms timeout.
TEST(EvalReadTtyLine, EndOfInputIsUnavailable) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto r = evalReadTtyLine(fds[0], 1000);
  ::close(fds[0]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kTtyUnavailable));
  EXPECT_EQ(r.error().message(), "TTY unavailable: EOF");
}

}  // namespace
}  // namespace orv::cli
