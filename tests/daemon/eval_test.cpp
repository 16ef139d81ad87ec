// Evaluation handling and rule loading, driven in process without a socket:
// the daemon's store is opened, its rules loaded, and requests answered
// through answerFor. A fake clock drives the reload gate and the transient
// retry windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "daemon_testutil.h"

namespace orv::daemon {
namespace {

using detail::loadResult;
using testutil::DaemonEnv;
using testutil::FakeClock;
using testutil::FakeEngine;
using testutil::MakeRule;
using testutil::TestDeps;
using namespace std::chrono_literals;

// The store's reads, made busy (or broken) on demand.
class FlakyStore final : public detail::ruleStore {
 public:
  explicit FlakyStore(std::unique_ptr<detail::ruleStore> real) : real_(std::move(real)) {}
  base::Result<std::vector<db::Rule>> ListRules() override {
    if (busy) return base::Failf("db.ListRules: database is locked");
    if (broken) return base::Failf("db.ListRules scan: bad priority");
    auto rules = real_->ListRules();
    if (afterList) std::exchange(afterList, nullptr)();
    return rules;
  }
  base::Result<int64_t> DataVersion() override {
    if (versionFails) return base::Failf("db.DataVersion: disk I/O error");
    return real_->DataVersion();
  }
  base::Result<std::string> RulesFingerprint() override { return real_->RulesFingerprint(); }
  std::atomic<bool> busy{false};    // the rules table is locked
  std::atomic<bool> broken{false};  // the rules table does not read
  std::atomic<bool> versionFails{false};
  std::function<void()> afterList;  // runs once, right after the rules were read

 private:
  std::unique_ptr<detail::ruleStore> real_;
};

class EvalTest : public ::testing::Test {
 protected:
  // Opens the store and loads the rules the way the start-up does.
  void Open(Deps deps) {
    d_ = std::make_unique<detail::Daemon>(std::move(deps));
    ASSERT_TRUE(d_->openStoreAndLoad());
  }
  void Open() { Open(TestDeps(engine_, &clock_)); }
  // Replaces the store's reads with a flaky wrapper (after the first load).
  FlakyStore& MakeFlaky() {
    auto flaky = std::make_unique<FlakyStore>(std::move(d_->rules_));
    FlakyStore& ref = *flaky;
    d_->rules_ = std::move(flaky);
    return ref;
  }
  base::json::OrderedJson Eval(const std::string& line) { return testutil::AnswerJSON(*d_, line); }
  std::string Decision(const std::string& tool) {
    return Eval(R"({"tool":")" + tool + R"("})")["decision"].get<std::string>();
  }
  std::pair<bool, std::string> Degraded() { return d_->isDegradedWithReason(""); }
  // The newest audit rows, once the writer has stored what it holds.
  std::vector<db::AuditRow> Rows(int limit) {
    testutil::FlushAudit(*d_);
    auto rows = env_.store().QueryAuditRecent(limit);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<db::AuditRow>();
  }

  DaemonEnv env_;
  FakeClock clock_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::unique_ptr<detail::Daemon> d_;
};

TEST_F(EvalTest, HotReloadAfterTheGateWithoutRestart) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  EXPECT_EQ(Decision("Bash"), "block");
  EXPECT_EQ(Decision("Write"), "allow");
  const int loads = engine_->loads();

  env_.Upsert(MakeRule("r2", "Write", "block"));
  clock_.Advance(199ms);
  EXPECT_EQ(Decision("Write"), "allow");  // inside the 200 ms gate
  clock_.Advance(1ms);
  EXPECT_EQ(Decision("Write"), "block");
  EXPECT_EQ(engine_->loads(), loads + 1);

  // A commit that leaves the rules alone (an audit row of another process)
  // moves the baseline without a reload.
  db::AuditEntry row;
  row.ID = "other";
  row.Tool = "Bash";
  row.Input = "{}";
  row.Decision = "allow";
  ASSERT_TRUE(env_.store().LogAudit(row));
  clock_.Advance(200ms);
  EXPECT_EQ(Decision("Bash"), "block");
  EXPECT_EQ(engine_->loads(), loads + 1);
  const int64_t moved = d_->dbDataVersion_.load();
  clock_.Advance(200ms);
  Decision("Bash");
  EXPECT_EQ(d_->dbDataVersion_.load(), moved);
  EXPECT_EQ(engine_->loads(), loads + 1);
}

// The store file replaced or deleted under the daemon (as `orv init
// --reset-db` or a restore does): the daemon follows the path, enforces the
// rules of the file there now and writes its audit rows into it, never into
// the file that is gone.
TEST_F(EvalTest, FollowsAStoreFileReplacedOrDeleted) {
  for (const bool byRename : {false, true}) {
    SCOPED_TRACE(byRename ? "replaced by a rename" : "deleted and made again");
    env_.CloseStore();
    for (const char* suffix : {"", "-wal", "-shm"}) (void)base::RemoveFile(env_.dbPath() + suffix);
    env_.Upsert(MakeRule("r1", "Bash", "block"));
    Open();
    EXPECT_EQ(Decision("Bash"), "block");
    testutil::FlushAudit(*d_);

    env_.CloseStore();
    const std::string made = byRename ? env_.dbPath() + ".new" : env_.dbPath();
    if (!byRename) {
      for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(base::RemoveFile(env_.dbPath() + suffix));
    }
    {
      auto fresh = db::Open(made);
      ASSERT_TRUE(fresh);
      ASSERT_TRUE((*fresh)->UpsertRule(MakeRule("r2", "Read", "block")));
    }
    if (byRename) {
      ASSERT_EQ(::rename(made.c_str(), env_.dbPath().c_str()), 0);
    }

    clock_.Advance(200ms);
    EXPECT_EQ(Decision("Read"), "block");
    EXPECT_EQ(Decision("Bash"), "allow");
    std::vector<std::string> tools;
    for (const auto& row : Rows(10)) tools.push_back(row.Tool);
    EXPECT_THAT(tools, ::testing::UnorderedElementsAre("Read", "Bash"));
  }
}

// A serving daemon looks at the store on a watch of its own: a change of
// the rules is taken up with no evaluation asking for it, and while the new
// set loads the answers neither wait for it nor see half of it; they use the
// rules in force until the engine swaps the new set in.
TEST_F(EvalTest, ServingDaemonReloadsBesideItsAnswers) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false;
  Deps deps = TestDeps(engine_);
  deps.apply_guardrails = [&](std::vector<db::Rule> rules) {
    std::unique_lock l(mu);
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
    }
    return rules;
  };
  testutil::RunningDaemon rd(std::move(deps));
  ASSERT_TRUE(rd.WaitServing());
  auto decision = [&](const std::string& tool) {
    auto r = ExchangeLine(env_.socket(), R"({"tool":")" + tool + R"("})", 2s, 2s);
    if (!r || !r->complete) return std::string("no answer");
    return nlohmann::json::parse(r->line)["decision"].get<std::string>();
  };
  EXPECT_EQ(decision("Bash"), "block");
  const int loads = engine_->loads();

  {
    std::lock_guard l(mu);
    hold = true;
  }
  env_.Upsert(MakeRule("r2", "Write", "block"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return held; })) << "the watch never took the change up";
  }
  // The load is under way and stays so: the answers come from the old set.
  EXPECT_EQ(decision("Write"), "allow");
  EXPECT_EQ(decision("Bash"), "block");
  {
    std::lock_guard l(mu);
    hold = false;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::WaitFor([&] { return decision("Write") == "block"; }, 5s));
  EXPECT_EQ(engine_->loads(), loads + 1);

  // Another connection's audit row moves the data version, not the rules.
  db::AuditEntry row;
  row.ID = "other";
  row.Tool = "Bash";
  row.Input = "{}";
  row.Decision = "allow";
  ASSERT_TRUE(env_.store().LogAudit(row));
  std::this_thread::sleep_for(3 * detail::kReloadCheckInterval);
  EXPECT_EQ(engine_->loads(), loads + 1);
  EXPECT_TRUE(rd.Stop());
}

TEST_F(EvalTest, CommitWhileLoadingIsNotMissed) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  FlakyStore& flaky = MakeFlaky();
  env_.Upsert(MakeRule("r2", "Write", "block"));
  // Another process commits r3 between the listing and the end of the load.
  flaky.afterList = [&] { env_.Upsert(MakeRule("r3", "Read", "block")); };
  clock_.Advance(200ms);
  EXPECT_EQ(Decision("Write"), "block");
  EXPECT_EQ(Decision("Read"), "allow");
  clock_.Advance(200ms);
  EXPECT_EQ(Decision("Read"), "block");
}

TEST_F(EvalTest, ZeroRulesFallOpenUntilARuleArrives) {
  Open();
  auto v = Eval(R"({"tool":"Bash"})");
  EXPECT_EQ(v["decision"], "allow");
  EXPECT_EQ(v["degraded"], true);
  EXPECT_EQ(v["degraded_reason"], "zero_rules");

  db::Rule off = MakeRule("r1", "Bash", "block");
  off.Enabled = 0;
  env_.Upsert(off);
  clock_.Advance(200ms);
  EXPECT_EQ(Eval(R"({"tool":"Bash"})")["degraded_reason"], "zero_rules");
  off.Enabled = 1;
  env_.Upsert(off);
  clock_.Advance(200ms);
  v = Eval(R"({"tool":"Bash"})");
  EXPECT_EQ(v["decision"], "block");
  EXPECT_EQ(v["degraded"], false);
  EXPECT_FALSE(v.contains("degraded_reason"));
}

TEST_F(EvalTest, FailedLoadKeepsLastGoodRules) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  FlakyStore& flaky = MakeFlaky();
  flaky.broken = true;
  env_.Upsert(MakeRule("r2", "Write", "block"));
  clock_.Advance(200ms);
  auto v = Eval(R"({"tool":"Bash"})");
  EXPECT_EQ(v["decision"], "block");  // the old rules still decide
  EXPECT_EQ(v["degraded_reason"], "rule_load_failed");
  EXPECT_EQ(Decision("Write"), "allow");
  // No timed retry: the next reload waits for the store to change again.
  flaky.broken = false;
  clock_.Advance(10s);
  EXPECT_EQ(Eval(R"({"tool":"Bash"})")["degraded_reason"], "rule_load_failed");
  env_.Upsert(MakeRule("r3", "Read", "ask"));
  clock_.Advance(200ms);
  v = Eval(R"({"tool":"Write"})");
  EXPECT_EQ(v["decision"], "block");
  EXPECT_EQ(v["degraded"], false);
}

TEST_F(EvalTest, EngineRefusalKeepsOldRulesDegraded) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  engine_->setRefuseLoad(true);
  env_.Upsert(MakeRule("r2", "Write", "block"));
  clock_.Advance(200ms);
  auto v = Eval(R"({"tool":"Bash"})");
  EXPECT_EQ(v["decision"], "block");
  EXPECT_EQ(v["degraded_reason"], "rule_load_failed");
}

TEST_F(EvalTest, TransientLockWithAGoodSetStaysHealthyAndRetriesEvery3s) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  FlakyStore& flaky = MakeFlaky();
  flaky.busy = true;
  env_.Upsert(MakeRule("r2", "Write", "block"));
  clock_.Advance(200ms);
  EXPECT_EQ(Eval(R"({"tool":"Bash"})")["decision"], "block");
  EXPECT_EQ(Degraded().first, false);
  EXPECT_TRUE(d_->reloadRetryPending_.load());
  const int64_t first = d_->lastReloadAttempt_.load();
  for (int i = 0; i < 14; ++i) {  // 2.8 s of checks: no retry yet
    clock_.Advance(200ms);
    EXPECT_EQ(Eval(R"({"tool":"Bash"})")["degraded"], false);
  }
  EXPECT_EQ(d_->lastReloadAttempt_.load(), first);
  clock_.Advance(200ms);
  Decision("Bash");
  EXPECT_EQ(d_->lastReloadAttempt_.load(), first + int64_t(3'000'000'000));
  clock_.Advance(7s);  // locked for 10 s in all
  EXPECT_EQ(Eval(R"({"tool":"Bash"})")["degraded"], false);
  EXPECT_EQ(Decision("Write"), "allow");  // the old rules
  flaky.busy = false;
  clock_.Advance(3s);
  EXPECT_EQ(Decision("Write"), "block");
  EXPECT_FALSE(d_->reloadRetryPending_.load());
}

TEST_F(EvalTest, FailedDataVersionReadCountsAsAChange) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  FlakyStore& flaky = MakeFlaky();
  const int loads = engine_->loads();
  flaky.versionFails = true;
  clock_.Advance(200ms);
  Decision("Bash");
  // The fingerprint still matched: the rules are unchanged, nothing loads.
  EXPECT_EQ(engine_->loads(), loads);
  env_.Upsert(MakeRule("r2", "Write", "block"));
  clock_.Advance(200ms);
  EXPECT_EQ(Decision("Write"), "block");
}

TEST_F(EvalTest, TransientFromTheStartTurnsIntoFailureAfter30s) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  d_ = std::make_unique<detail::Daemon>(TestDeps(engine_, &clock_));
  auto store = db::Open(env_.dbPath());
  ASSERT_TRUE(store);
  d_->database_ = std::move(*store);
  d_->eval_ = engine_;
  d_->loader_ = engine_.get();
  auto flaky = std::make_unique<FlakyStore>(detail::storeRules(d_->database_.get()));
  flaky->busy = true;
  FlakyStore& ref = *flaky;
  d_->rules_ = std::move(flaky);

  EXPECT_EQ(d_->loadRulesIntoSidecar(true), loadResult::kTransient);
  EXPECT_EQ(Degraded(), std::make_pair(true, std::string("rule_load_transient")));
  d_->reloadRetryPending_ = true;
  d_->lastReloadAttempt_ = d_->nowNs();
  for (int i = 0; i < 9; ++i) {
    clock_.Advance(3s);
    EXPECT_EQ(Eval(R"({"tool":"Bash"})")["degraded_reason"], "rule_load_transient") << i;
  }
  clock_.Advance(4s);  // 31 s after the first failure
  EXPECT_EQ(Eval(R"({"tool":"Bash"})")["degraded_reason"], "rule_load_failed");
  EXPECT_FALSE(d_->reloadRetryPending_.load());
  ref.busy = false;
}

TEST_F(EvalTest, GovernanceModes) {
  db::Rule force = MakeRule("f", "Write", "force");
  force.Substitute = R"({"command":"true"})";
  env_.Upsert(MakeRule("b", "Bash", "block"));
  env_.Upsert(MakeRule("a", "Read", "ask"));
  env_.Upsert(force);
  env_.Upsert(MakeRule("l", "Grep", "log"));
  Open();
  struct {
    const char* mode;
    const char* bash;
    const char* read;
    const char* write;
    const char* grep;
  } cases[] = {
      {"on", "block", "ask", "force", "log"},
      {"bogus", "block", "ask", "force", "log"},
      {"soft", "ask", "log", "log", "log"},
      {"audit", "log", "log", "log", "log"},
      {"off", "allow", "allow", "allow", "allow"},
  };
  for (const auto& c : cases) {
    env_.SetMode(c.mode);
    EXPECT_EQ(Decision("Bash"), c.bash) << c.mode;
    EXPECT_EQ(Decision("Read"), c.read) << c.mode;
    auto w = Eval(R"({"tool":"Write"})");
    EXPECT_EQ(w["decision"], c.write) << c.mode;
    const bool kept = std::string(c.write) == "force";
    EXPECT_EQ(w.contains("substitute"), kept) << c.mode;
    EXPECT_EQ(w.contains("webhook"), kept) << c.mode;
    EXPECT_EQ(Decision("Grep"), c.grep) << c.mode;
  }
  // Off: no rule id, but counted and audited as allow.
  env_.SetMode("off");
  const uint64_t before = d_->evals_.load();
  auto v = Eval(R"({"tool":"Bash","client":"x","sessionId":"s9"})");
  EXPECT_FALSE(v.contains("rule_id"));
  EXPECT_EQ(d_->evals_.load(), before + 1);
  auto rows = Rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Decision, "allow");
  EXPECT_FALSE(rows[0].RuleID.has_value());
  EXPECT_EQ(rows[0].SessionID, "s9");
  // Soft: a rule's block is counted as the ask it became.
  env_.SetMode("soft");
  const uint64_t blocked = d_->blocked_.load();
  Decision("Bash");
  EXPECT_EQ(d_->blocked_.load(), blocked);
}

TEST_F(EvalTest, AuditRowOfAnEvaluation) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  Eval(R"({"tool":"Bash","input":{"command":"rm -rf /"},"client":"cursor","session_id":"","sessionId":"camel"})");
  Eval(R"({"tool":"Read"})");
  auto rows = Rows(10);
  ASSERT_EQ(rows.size(), 2u);
  const auto& bash = rows[0].Tool == "Bash" ? rows[0] : rows[1];
  const auto& read = rows[0].Tool == "Bash" ? rows[1] : rows[0];
  EXPECT_EQ(bash.Input, R"({"command":"rm -rf /"})");
  EXPECT_EQ(bash.RuleID, "r1");
  EXPECT_EQ(bash.Decision, "block");
  EXPECT_EQ(bash.Source, "daemon");
  EXPECT_EQ(bash.Client, "cursor");
  EXPECT_EQ(bash.SessionID, "camel");
  EXPECT_TRUE(bash.DurationNS.has_value());
  EXPECT_EQ(read.Input, "{}");  // absent input
  EXPECT_FALSE(read.Client.has_value());
}

TEST_F(EvalTest, DegradedReports) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  auto v = Eval(R"({"tool":"Bash","client":" Codex "})");
  EXPECT_EQ(v["degraded"], true);
  EXPECT_EQ(v["degraded_reason"], "source_incomplete");
  EXPECT_EQ(Eval(R"({"tool":"Bash","client":"claude-code"})")["degraded"], false);
  // An evaluator error allows, logged, with the latch's state.
  engine_->setFailEval(true);
  v = Eval(R"({"tool":"Bash"})");
  EXPECT_EQ(v["decision"], "allow");
  EXPECT_EQ(v["degraded"], false);
}

TEST_F(EvalTest, PidAndRuleWriteSettingReachTheEngine) {
  Open();
  Eval(R"({"tool":"Bash","pid":4242})");
  EXPECT_EQ(engine_->lastPID(), 4242);
  EXPECT_TRUE(engine_->lastEnforcement());
  testing::ScopedEnv off("ORV_RULE_WRITE_ENFORCEMENT", "0");
  Eval(R"({"tool":"Bash"})");
  EXPECT_TRUE(engine_->lastEnforcement());  // read again only after the interval
  clock_.Advance(200ms);
  Eval(R"({"tool":"Bash"})");
  EXPECT_FALSE(engine_->lastEnforcement());
}

TEST_F(EvalTest, NoEvaluatorIsUnavailable) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open(TestDeps(nullptr, &clock_));
  auto v = Eval(R"({"tool":"Bash"})");
  EXPECT_EQ(v["decision"], "allow");
  EXPECT_EQ(v["degraded_reason"], "evaluator_unavailable");
  auto m = base::json::Parse(d_->answerFor(R"({"__cmd":"metrics"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["native"], false);
  EXPECT_EQ((*m)["degraded_reason"], "evaluator_unavailable");
}

TEST_F(EvalTest, AgentBudgetBlocksInEveryMode) {
  env_.Upsert(MakeRule("r1", "Write", "allow"));
  Deps deps = TestDeps(engine_, &clock_);
  deps.check_write = [](std::string_view tool, std::string_view) {
    return BudgetVerdict{tool == "Write", tool == "Write" ? "agent file too large" : ""};
  };
  Open(std::move(deps));
  for (const char* mode : {"on", "off", "audit"}) {
    env_.SetMode(mode);
    auto v = Eval(R"({"tool":"Write","input":{"file_path":"x"}})");
    EXPECT_EQ(v.dump(), R"J({"decision":"block","reason":"agent file too large","source_file":"agent-budget (native guard)","degraded":false})J")
        << mode;
  }
  EXPECT_EQ(d_->blocked_.load(), 3u);
  auto rows = Rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Decision, "block");
  EXPECT_FALSE(rows[0].RuleID.has_value());
  EXPECT_FALSE(rows[0].DurationNS.has_value());
}

TEST_F(EvalTest, MetadataFollowsEachRuleByPosition) {
  db::Rule off = MakeRule("a-off", "Bash", "block", 90);
  off.Enabled = 0;
  off.Substitute = "not json";
  db::Rule force = MakeRule("b-force", "Write", "force", 50);
  force.Substitute = "plain text";
  env_.Upsert(off);
  env_.Upsert(force);
  Open();
  const auto metas = engine_->metas();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].Substitute, "\"not json\"");
  EXPECT_EQ(metas[1].Substitute, "\"plain text\"");
  EXPECT_EQ(Eval(R"({"tool":"Write"})")["substitute"], "\"plain text\"");
}

TEST_F(EvalTest, PendingAuditImport) {
  const std::string path = env_.dataHome() + "/pending_audit.jsonl";
  ASSERT_TRUE(base::MkdirAll(env_.dataHome()));
  ASSERT_TRUE(base::WriteFile(path,
                              "not json\n"
                              "{\"input\":{\"a\":1}}\n"
                              "{\"tool\":\"Bash\",\"input\":{\"command\":\"ls\"},\"client\":\"codex\"}\r\n"
                              "{\"tool\":\"Read\",\"source\":\"hook-fallback\"}\n"
                              // a torn line, and a whole one appended to it
                              "{\"tool\":\"Bash\",\"input\":{\"comm"
                              "{\"input\":{\"input\":{}},\"source\":\"hook\",\"tool\":\"Glued\"}\n"
                              "{\"tool\":\"Edit\"," +
                                  std::string(detail::kMaxPendingAuditLine, ' ') +
                                  "}\n"
                                  "{\"tool\":\"Never\"}\n"));
  Open();
  d_->drainPendingAudit();
  EXPECT_FALSE(base::PathExists(path));
  auto rows = Rows(10);
  ASSERT_EQ(rows.size(), 4u);  // the over-long line alone is left out
  for (const auto& r : rows) {
    EXPECT_EQ(r.Decision, "allow");
    if (r.Tool == "Never") continue;  // the line after the over-long one
    if (r.Tool == "Glued") {
      EXPECT_EQ(r.Input, R"({"input":{}})");
      continue;
    }
    if (r.Tool == "Bash") {
      EXPECT_EQ(r.Source, "fail-open");
      EXPECT_EQ(r.Client, "codex");
      EXPECT_EQ(r.Input, R"({"command":"ls"})");
    } else {
      EXPECT_EQ(r.Tool, "Read");
      EXPECT_EQ(r.Source, "hook-fallback");
      EXPECT_EQ(r.Input, "{}");
    }
  }
}

TEST_F(EvalTest, PendingAuditImportPicksUpAnInterruptedImport) {
  const std::string path = env_.dataHome() + "/pending_audit.jsonl";
  ASSERT_TRUE(base::MkdirAll(env_.dataHome()));
  ASSERT_TRUE(base::WriteFile(path + ".importing", "{\"tool\":\"Left\"}\n"));
  ASSERT_TRUE(base::WriteFile(path, "{\"tool\":\"New\",\"decision\":\"block\",\"timestamp\":1600000000}\n"));
  Open();
  d_->drainPendingAudit();
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_FALSE(base::PathExists(path + ".importing"));
  auto rows = Rows(10);
  ASSERT_EQ(rows.size(), 2u);
  const auto& later = rows[0].Tool == "Left" ? rows[0] : rows[1];
  const auto& earlier = rows[0].Tool == "Left" ? rows[1] : rows[0];
  EXPECT_EQ(later.Decision, "allow");
  EXPECT_EQ(earlier.Tool, "New");
  EXPECT_EQ(earlier.Decision, "block");
  EXPECT_EQ(earlier.Timestamp, 1600000000);  // the time it happened, not the import's

  // An import cut short after its rows were handed over reads the file
  // again next time: the rows keep their ids and land once.
  ASSERT_TRUE(base::WriteFile(path + ".importing", "{\"tool\":\"Left\"}\n"));
  d_->drainPendingAudit();
  EXPECT_EQ(Rows(10).size(), 2u);
}

TEST(IsTransientDBError, Table) {
  EXPECT_TRUE(detail::isTransientDBError(base::Error("db.ListRules: database is locked")));
  EXPECT_TRUE(detail::isTransientDBError(base::Error("SQLITE_BUSY: x")));
  EXPECT_FALSE(detail::isTransientDBError(base::Error("db.ListRules scan: bad")));
}

}  // namespace
}  // namespace orv::daemon
