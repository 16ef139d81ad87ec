// Session rule overlays: a session's own rules file, evaluated by an engine
// of its own, tightens that session's verdicts and never loosens them. The
// workspace verdict comes from the fake engine (a rule matches when its
// target is the tool name); the overlay runs the real engine. A fake clock
// drives the 200 ms recheck.
#include "daemon/internal/session_overlay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon_testutil.h"

namespace orv::daemon {
namespace {

using detail::combineSessionOverlay;
using testutil::DaemonEnv;
using testutil::FakeClock;
using testutil::FakeEngine;
using testutil::MakeRule;
using testutil::TestDeps;
using namespace std::chrono_literals;

// A real-language DENY rule whose match the tests expect back as decision "block", rule_id "no-rm"
// and its MESSAGE as the reason.
constexpr std::string_view kDenyRm = R"(rule no-rm {
  DENY execution
  IF command CONTAINS "rm -rf"
  MESSAGE "no rm in this session"
}
)";

// An ASK rule, looser than a block, used to show that an overlay cannot soften a stricter
// workspace verdict.
constexpr std::string_view kAskDeploy = R"(rule ask-deploy {
  ASK execution
  PROMPT "deploy?"
  IF command CONTAINS "deploy"
  MESSAGE "deploys need a yes"
}
)";

// Fills only the decision and rule id; the CombineSessionOverlay cases use the rule id as a label
// ("base" or "overlay") to tell which side the combination returned.
wire::EvalResult Verdict(std::string decision, std::string rule = "") {
  wire::EvalResult r;
  r.Decision = std::move(decision);
  r.RuleID = std::move(rule);
  return r;
}

// Drives a Daemon in process, with no socket, so the fake clock alone decides when overlay files
// are checked again.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<detail::Daemon>(TestDeps(engine_, &clock_));
    // The store must be open and loaded before any evaluation through AnswerJSON.
    ASSERT_TRUE(d_->openStoreAndLoad());
  }
  // Overlays live at <data home>/session-rules/<session>.rules; the returned path is what answers
  // report as "session_ruleset".
  std::string WriteRules(const std::string& session, std::string_view text) {
    const std::string dir = env_.dataHome() + "/session-rules";
    EXPECT_TRUE(base::MkdirAll(dir));
    const std::string path = dir + "/" + session + ".rules";
    EXPECT_TRUE(base::WriteFile(path, text));
    return path;
  }
  base::json::OrderedJson Eval(const std::string& line) { return testutil::AnswerJSON(*d_, line); }
  // The request is built by plain concatenation, so command and session must hold no quote or
  // backslash.
  base::json::OrderedJson Bash(const std::string& command, const std::string& session) {
    return Eval(R"({"tool":"Bash","input":{"command":")" + command + R"("},"session_id":")" +
                session + R"("})");
  }

  DaemonEnv env_;
  FakeClock clock_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::unique_ptr<detail::Daemon> d_;
};

TEST_F(OverlayTest, SessionDenyRuleBlocksOnlyThatSession) {
  env_.Upsert(MakeRule("unrelated", "Read", "block"));
  clock_.Advance(200ms);
  const std::string path = WriteRules("s1", kDenyRm);

  // The fake engine matches only the "Read" rule here, so the base verdict is allow and the block
  // can only come from the overlay.
  auto v = Bash("rm -rf /tmp/x", "s1");
  EXPECT_EQ(v["decision"], "block");
  EXPECT_EQ(v["rule_id"], "no-rm");
  EXPECT_EQ(v["reason"], "no rm in this session");
  EXPECT_EQ(v["session_ruleset"], path);
  // The camel-case spelling names the same session.
  v = Eval(R"({"tool":"Bash","input":{"command":"rm -rf /"},"sessionId":"s1"})");
  EXPECT_EQ(v["decision"], "block");
  // A call the overlay does not match keeps its verdict, and says which
  // overlay was consulted.
  v = Bash("ls", "s1");
  EXPECT_EQ(v["decision"], "allow");
  EXPECT_EQ(v["session_ruleset"], path);
  // Another session, or none, has no overlay.
  for (const char* other : {"s2", ""}) {
    v = Bash("rm -rf /tmp/x", other);
    EXPECT_EQ(v["decision"], "allow") << other;
    EXPECT_FALSE(v.contains("session_ruleset")) << other;
  }
  // The audit row carries the overlay's verdict.
  testutil::FlushAudit(*d_);
  auto rows = env_.store().QueryAuditRecent(20);
  ASSERT_TRUE(rows);
  int blocked = 0;
  for (const auto& r : *rows) blocked += r.RuleID == "no-rm" ? 1 : 0;
  // Two blocks: the snake-case and camel-case requests for s1; the other sessions' requests were
  // allowed.
  EXPECT_EQ(blocked, 2);
}

TEST_F(OverlayTest, InvalidSessionIdsHaveNoOverlay) {
  const std::string longID(129, 'a');
  // Rejected ids: 129 characters (one over the longest accepted), dot names, device names in any
  // case or with an extension, and ids holding a separator or space.
  for (const std::string& id : {longID, std::string(".."), std::string("."), std::string("CON"),
                               std::string("con.rules"), std::string("Lpt9"), std::string("a/b"),
                               std::string("a b")}) {
    auto [eval, path] = d_->sessionRules_.sessionOverlayFor(id);
    EXPECT_EQ(eval, nullptr) << id;
    EXPECT_EQ(path, "") << id;
  }
  // A rejected id leaves no cache entry behind.
  EXPECT_EQ(d_->sessionRules_.sizeForTest(), 0u);
  // A file a traversal would reach is never read.
  WriteRules("../escape", kDenyRm);
  EXPECT_EQ(Bash("rm -rf /", "../escape")["decision"], "allow");
  // The longest valid id works.
  WriteRules(std::string(128, 'a'), kDenyRm);
  EXPECT_EQ(Bash("rm -rf /", std::string(128, 'a'))["decision"], "block");
}

// The overlay replaces the base only when it is strictly stricter: ask beats force, force beats
// shadow, but equal decisions (allow and allow) keep the base, and a missing or unrecognised base
// decision yields the overlay.
TEST(CombineSessionOverlay, StricterWins) {
  struct {
    std::optional<std::string> base;
    std::string overlay;
    std::string want;
  } cases[] = {
      {"allow", "block", "overlay"}, {"block", "ask", "base"},  {"log", "shadow", "base"},
      {"force", "ask", "overlay"},   {"ask", "allow", "base"},  {"allow", "allow", "base"},
      {"shadow", "force", "overlay"}, {std::nullopt, "log", "overlay"},
      {"unknown", "log", "overlay"},
  };
  for (const auto& c : cases) {
    std::optional<wire::EvalResult> base;
    if (c.base) base = Verdict(*c.base, "base");
    wire::EvalResult overlay = Verdict(c.overlay, "overlay");
    overlay.Reason = "overlay reason";
    const wire::EvalResult got = combineSessionOverlay(base, overlay);
    EXPECT_EQ(got.RuleID, c.want) << c.base.value_or("none") << " + " << c.overlay;
    if (c.want == "overlay") {
      // When the overlay wins, the whole result is the overlay's, its reason included.
      EXPECT_EQ(got, overlay);
    }
  }
}

TEST_F(OverlayTest, BaseVerdictStandsAgainstALooserOverlay) {
  env_.Upsert(MakeRule("base-block", "Bash", "block"));
  clock_.Advance(200ms);
  const std::string path = WriteRules("s1", kAskDeploy);
  auto v = Bash("deploy prod", "s1");
  EXPECT_EQ(v["decision"], "block");
  EXPECT_EQ(v["rule_id"], "base-block");
  // Even when the base verdict stands, the answer names the overlay that was consulted.
  EXPECT_EQ(v["session_ruleset"], path);
}

TEST_F(OverlayTest, ModeAppliesAfterTheOverlayAndOffSkipsIt) {
  WriteRules("s1", kDenyRm);
  env_.SetMode("soft");
  // Mode "soft" turns the overlay's block into ask after the combination; "off" skips the overlay
  // altogether.
  EXPECT_EQ(Bash("rm -rf /", "s1")["decision"], "ask");
  env_.SetMode("off");
  auto v = Bash("rm -rf /", "s1");
  EXPECT_EQ(v["decision"], "allow");
  EXPECT_FALSE(v.contains("session_ruleset"));
}

TEST_F(OverlayTest, SizeCapAndRecheckAfterTheInterval) {
  const std::string rules(kDenyRm);
  // Size worked out: rules + "#" + (262145 - rules - 2) x's + "\n" is 262145 bytes, one over the
  // 262144-byte cap.
  const std::string path = WriteRules("s1", rules + "#" + std::string(262145 - rules.size() - 2, 'x') + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Bash("rm -rf /", "s1")["decision"], "allow");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("daemon: session overlay " + path +
                     " ignored: 262145 bytes exceeds the 262144-byte cap\n"),
            std::string::npos)
      << err;
  // One byte shorter is at the cap, and loads at the next check.
  WriteRules("s1", rules + "#" + std::string(262144 - rules.size() - 2, 'x') + "\n");
  // At 199 ms the previous check is still fresh, so the cap-sized file is not read yet; the next
  // millisecond reaches the 200 ms interval.
  clock_.Advance(199ms);
  EXPECT_EQ(Bash("rm -rf /", "s1")["decision"], "allow");
  clock_.Advance(1ms);
  EXPECT_EQ(Bash("rm -rf /", "s1")["decision"], "block");
  // A removed file takes the overlay with it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Past the interval the missing file is noticed and the session's overlay dropped.
  clock_.Advance(200ms);
  auto v = Bash("rm -rf /", "s1");
  EXPECT_EQ(v["decision"], "allow");
  EXPECT_FALSE(v.contains("session_ruleset"));
}

TEST_F(OverlayTest, BrokenFileIsReportedOnceUntilItChanges) {
  const std::string path = WriteRules("s1", "rule broken {\n  DENY nowhere\n");
  ::testing::internal::CaptureStderr();
  // Each pass is 200 ms apart, so the unchanged broken file is checked three times yet reported
  // once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bash("rm -rf /", "s1")["decision"], "allow");
    clock_.Advance(200ms);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "daemon: session overlay " + path + " unparseable (ignored): ";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // A second search, started past the first hit, must find nothing.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;

  WriteRules("s1", kDenyRm);
  // No clock advance is needed: the loop's last 200 ms step already made the next check due, and
  // the changed file loads.
  EXPECT_EQ(Bash("rm -rf /", "s1")["decision"], "block");
}

TEST_F(OverlayTest, AmbientAndDisabledRulesGiveNoOverlay) {
  WriteRules("s1", R"(rule off {
  enabled false
  DENY execution
  IF command CONTAINS "rm"
  MESSAGE "off"
}
rule know {
  AMBIENT
  MESSAGE "m"
  CONTEXT "c"
}
)");
  ::testing::internal::CaptureStderr();
  // A disabled DENY rule and an AMBIENT rule leave nothing to decide, so the overlay is neither
  // reported nor shown as broken.
  auto v = Bash("rm -rf /", "s1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(v["decision"], "allow");
  EXPECT_FALSE(v.contains("session_ruleset"));
}

TEST_F(OverlayTest, TheSessionCheckedLongestAgoIsEvicted) {
  // Unparseable files are reported once per load: a second report means the
  // session's entry was gone and its file read afresh.
  const std::string oldest = WriteRules("e0", "rule broken {\n  DENY nowhere\n");
  const std::string second = WriteRules("e1", "rule broken {\n  DENY nowhere\n");
  ::testing::internal::CaptureStderr();
  // 129 distinct sessions, 1 ms apart, overflow the 128-entry cache by one; e0, checked earliest,
  // is the one evicted.
  for (int i = 0; i < 129; ++i) {
    (void)d_->sessionRules_.sessionOverlayFor("e" + std::to_string(i));
    clock_.Advance(1ms);
  }
  EXPECT_EQ(d_->sessionRules_.sizeForTest(), 128u);
  // Past the interval both are due for a check: e1's unchanged file is not reported again, while
  // e0 is read as a new entry and reported a second time.
  clock_.Advance(200ms);
  (void)d_->sessionRules_.sessionOverlayFor("e1");  // still cached: not read again
  (void)d_->sessionRules_.sessionOverlayFor("e0");  // evicted: read again
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& path) {
    const std::string line = "daemon: session overlay " + path + " unparseable";
    int n = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(oldest), 2) << err;
  EXPECT_EQ(count(second), 1) << err;
  // Re-adding e0 evicts another entry, so the cache stays at 128.
  EXPECT_EQ(d_->sessionRules_.sizeForTest(), 128u);
}

}  // namespace
}  // namespace orv::daemon
