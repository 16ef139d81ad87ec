// The per-evaluation trace: frames and root-cause packs left behind by
// evaluations while debug frames are on, nothing while they are off. In
// process through answerFor, and once end to end over the socket with the
// switch taken from the environment.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon_testutil.h"
#include "debugframe/debugframe.h"

namespace orv::daemon {
namespace {

using debugframe::Frame;
using testutil::DaemonEnv;
using testutil::FakeClock;
using testutil::FakeEngine;
using testutil::MakeRule;
using testutil::TestDeps;
using namespace std::chrono_literals;

// Debug frames on for one test, off again afterwards.
class DebugSwitch {
 public:
  // The constructor sets the debugframe switch and the destructor always turns it off, so frames
  // switched on in one test cannot stay on for the next, even when a fatal assertion ends the test
  // early.
  explicit DebugSwitch(bool on) { debugframe::SetEnabled(on); }
  ~DebugSwitch() { debugframe::SetEnabled(false); }
};

// Each test builds its daemon over the fixture's DaemonEnv, fake clock and fake engine. Open may
// be called again in the same test to swap in a daemon built from different deps over the same
// env.
class TraceTest : public ::testing::Test {
 protected:
  // Assigning to d_ replaces any earlier daemon, so Eval, Frames and the rca_ checks that follow
  // all talk to the newest one.
  void Open(Deps deps) {
    d_ = std::make_unique<detail::Daemon>(std::move(deps));
    ASSERT_TRUE(d_->openStoreAndLoad());
  }
  void Open() { Open(TestDeps(engine_, &clock_)); }
  // Runs one request line through the daemon in process and keeps only the "decision" string of
  // the JSON answer; get<std::string> throws if that field is absent or not a string.
  std::string Eval(const std::string& line) {
    return testutil::AnswerJSON(*d_, line)["decision"].get<std::string>();
  }
  // The empty trace id is used here to fetch the daemon's frames as a whole; the enforced-call
  // test passes a pack's trace id instead to get one trace only.
  std::vector<Frame> Frames() { return d_->frames_->Get("", 0); }

  // Reads one string member out of every frame through a pointer to member, so a whole column can
  // be compared with an expected vector in one EXPECT_EQ.
  static std::vector<std::string> Column(const std::vector<Frame>& frames,
                                         std::string Frame::*field) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.*field);
    return out;
  }
  // One trace: one trace id, each frame the child of the one before and
  // starting where it ended.
  static void ExpectChain(const std::vector<Frame>& frames) {
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].ParentFrameID, "");
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].TraceID, frames[0].TraceID);
      EXPECT_EQ(frames[i].ParentFrameID, frames[i - 1].FrameID);
      EXPECT_EQ(frames[i].TsStartNs, frames[i - 1].TsEndNs);
    }
  }

  DaemonEnv env_;
  FakeClock clock_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::unique_ptr<detail::Daemon> d_;
};

// The stage order of an evaluation that reaches the matcher; the end-to-end test checks the socket
// output against the same list.
const std::vector<std::string> kFiveStages = {"parse", "match", "decide", "audit", "respond"};

// The only rule is on Write, so a Bash call matches nothing: the match frame says "skip", no frame
// carries a rule id, and an allowed call with no failed step leaves no root-cause pack.
TEST_F(TraceTest, AllowedCallLeavesFiveChainedFramesAndNoPack) {
  DebugSwitch on(true);
  env_.Upsert(MakeRule("r1", "Write", "block"));
  Open();
  EXPECT_EQ(Eval(R"({"tool":"Bash","input":{"command":"ls"}})"), "allow");
  const std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(Column(frames, &Frame::Stage), kFiveStages);
  EXPECT_EQ(Column(frames, &Frame::Result),
            (std::vector<std::string>{"ok", "skip", "ok", "ok", "ok"}));
  EXPECT_EQ(Column(frames, &Frame::RuleID), std::vector<std::string>(5, ""));
  EXPECT_EQ(frames[0].Tool, "Bash");
  EXPECT_EQ(frames[0].InputPreview, R"({"command":"ls"})");
  EXPECT_EQ(frames[0].TraceID.size(), debugframe::kTraceIDLen);
  ExpectChain(frames);
  EXPECT_EQ(d_->rca_.count(), 0u);

  // Without an audit writer the audit step is skipped; no input gives "{}".
  auto deps = TestDeps(engine_, &clock_);
  // A factory that returns nullptr leaves the daemon without an audit writer; frame index 3 is the
  // audit stage in kFiveStages.
  deps.new_auditer = [](db::DB*) -> std::unique_ptr<Auditer> { return nullptr; };
  // The rule r1 is still in env_, so the reopened daemon loads the same store.
  Open(std::move(deps));
  EXPECT_EQ(Eval(R"({"tool":"Bash"})"), "allow");
  ASSERT_EQ(Frames().size(), 5u);
  EXPECT_EQ(Frames()[3].Result, "skip");
  EXPECT_EQ(Frames()[0].InputPreview, "{}");
}

// A blocking rule puts its id on all five frames, and the pack is tied to the trace by TraceID.
// The summary is built from the tool, the match result and the rule id, giving "Bash → ok via rule
// r-block".
TEST_F(TraceTest, EnforcedAndFailedCallsLeaveAPack) {
  DebugSwitch on(true);
  env_.Upsert(MakeRule("r-block", "Bash", "block"));
  Open();

  EXPECT_EQ(Eval(R"({"tool":"Bash","input":{"command":"rm -rf /"}})"), "block");
  std::vector<Frame> frames = Frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(Column(frames, &Frame::RuleID), std::vector<std::string>(5, "r-block"));
  EXPECT_EQ(frames[1].Result, "ok");
  ASSERT_EQ(d_->rca_.count(), 1u);
  EXPECT_EQ(d_->rca_.latest()->TraceID, frames[0].TraceID);
  EXPECT_EQ(d_->rca_.latest()->Severity, "low");
  EXPECT_EQ(d_->rca_.latest()->Summary, "Bash \u2192 ok via rule r-block");

  // An evaluator error: a failed match step, the call allowed, a pack.
  engine_->setFailEval(true);
  EXPECT_EQ(Eval(R"({"tool":"Bash"})"), "allow");
  frames = d_->frames_->Get(d_->rca_.latest()->TraceID, 0);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1].Result, "error");
  ASSERT_TRUE(frames[1].Error);
  EXPECT_EQ(frames[1].Error->Type, "EvalError");
  EXPECT_EQ(frames[1].Error->Message, "engine broke");
  EXPECT_FALSE(frames[2].Error);
  EXPECT_EQ(d_->rca_.count(), 2u);
  EXPECT_EQ(d_->rca_.latest()->Severity, "high");
}

TEST_F(TraceTest, AgentBudgetRefusalLeavesFourFrames) {
  DebugSwitch on(true);
  auto deps = TestDeps(engine_, &clock_);
  deps.check_write = [](std::string_view tool, std::string_view) {
    // The refusal flag is true only for Write, so a call for any other tool passes this check.
    return BudgetVerdict{tool == "Write", "agent file too large"};
  };
  Open(std::move(deps));
  // The budget refusal decides before matching: the match stage is missing and the four remaining
  // frames carry the rule id "agent-budget", still chained as one trace.
  EXPECT_EQ(Eval(R"({"tool":"Write","input":{}})"), "block");
  const std::vector<Frame> frames = Frames();
  EXPECT_EQ(Column(frames, &Frame::Stage),
            (std::vector<std::string>{"parse", "decide", "audit", "respond"}));
  EXPECT_EQ(Column(frames, &Frame::RuleID), std::vector<std::string>(4, "agent-budget"));
  ExpectChain(frames);
  EXPECT_EQ(d_->rca_.count(), 1u);
}

TEST_F(TraceTest, SwitchOffLeavesNothing) {
  // With frames off, neither a block nor an allow records frames or leaves a pack.
  DebugSwitch off(false);
  env_.Upsert(MakeRule("r-block", "Bash", "block"));
  Open();
  EXPECT_EQ(Eval(R"({"tool":"Bash"})"), "block");
  EXPECT_EQ(Eval(R"({"tool":"Read"})"), "allow");
  EXPECT_EQ(d_->frames_->Count(), 0u);
  EXPECT_EQ(d_->rca_.count(), 0u);
  // Refusals before a trace begins leave nothing either.
  DebugSwitch on(true);
  // This request has no "tool" field; only the frame count afterwards matters, so the answer is
  // ignored.
  testutil::AnswerJSON(*d_, R"({"input":{}})");
  EXPECT_EQ(d_->frames_->Count(), 0u);
}

// The real start-up reads ORV_DEBUG_ENABLED; debuggers read the frames and
// packs back over the socket.
TEST(TraceEndToEnd, FramesAndPacksOverTheSocket) {
  DaemonEnv env;
  env.Upsert(MakeRule("r-block", "Write", "block"));
  auto engine = std::make_shared<FakeEngine>();
  // Sends a "debug" command for one URI over the socket, expects "ok" to be true, and returns
  // "data". A reply that does not parse yields an empty JSON value.
  auto debug = [&](const std::string& uri) {
    auto v = base::json::Parse(
        testutil::Ask(env.socket(), R"({"__cmd":"debug","uri":")" + uri + R"("})"));
    EXPECT_TRUE(v && (*v)["ok"] == true) << uri;
    return v ? (*v)["data"] : base::json::OrderedJson();
  };
  {
    // The variable is set only inside this block, so the daemon's real start-up turns frames on,
    // and the destructors at the block's end stop the daemon before the second block starts.
    testing::ScopedEnv flag("ORV_DEBUG_ENABLED", "1");
    testutil::RunningDaemon d(TestDeps(engine));
    ASSERT_TRUE(d.WaitServing());
    // The token follows "Bearer" in the input, and every frame's input_preview shows it replaced
    // by [REDACTED_SECRET].
    const std::string token = "abcdefghijklmnopqrstuvwx";
    testutil::Ask(env.socket(), R"({"tool":"Bash","input":{"headers":"Authorization: Bearer )" +
                                    token + R"("}})");
    auto recent = debug("orv://frames/recent");
    ASSERT_EQ(recent["count"], 5);
    std::string parent;
    for (size_t i = 0; i < 5; ++i) {
      const auto& f = recent["frames"][i];
      EXPECT_EQ(f["stage"], kFiveStages[i]);
      // A missing parent_frame_id reads as "", which matches the empty starting value of parent
      // for the first frame.
      EXPECT_EQ(f.value("parent_frame_id", ""), parent);
      if (i > 0) {
        EXPECT_EQ(f["ts_start_ns"], recent["frames"][i - 1]["ts_end_ns"]);
      }
      parent = f["frame_id"];
      EXPECT_EQ(f["input_preview"], R"({"headers":"Authorization: Bearer [REDACTED_SECRET]"})");
    }
    // The Bash call was allowed with no rule, so there is no current pack yet.
    EXPECT_EQ(debug("orv://rca/current")["pack"], nullptr);

    EXPECT_NE(testutil::Ask(env.socket(), R"({"tool":"Write","input":{}})").find("block"),
              std::string::npos);
    // The blocked Write leaves the current pack. Its trace id then reaches the same pack through
    // rca/<trace> and that call's five frames through frames/<trace>.
    auto pack = debug("orv://rca/current")["pack"];
    ASSERT_TRUE(pack.is_object());
    const std::string trace = pack["trace_id"];
    EXPECT_EQ(debug("orv://rca/" + trace)["pack"]["id"], pack["id"]);
    EXPECT_EQ(debug("orv://frames/" + trace)["count"], 5);
    EXPECT_EQ(debug("orv://daemon/state")["debug_enabled"], true);
  }
  {
    // Passing nullopt unsets the variable, so this daemon starts with frames off and the same
    // blocked Write leaves neither frames nor a pack.
    testing::ScopedEnv flag("ORV_DEBUG_ENABLED", std::nullopt);
    testutil::RunningDaemon d(TestDeps(engine));
    ASSERT_TRUE(d.WaitServing());
    testutil::Ask(env.socket(), R"({"tool":"Write","input":{}})");
    EXPECT_EQ(debug("orv://frames/recent")["count"], 0);
    EXPECT_EQ(debug("orv://rca/current")["pack"], nullptr);
    EXPECT_EQ(debug("orv://daemon/state")["debug_enabled"], false);
  }
}

}  // namespace
}  // namespace orv::daemon
