// The built orv binary as an AI client runs it: `orv hook eval` with a
// Claude Code PreToolUse payload on standard input, against a stand-in
// daemon or on the in-process fallback.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"
#include "hook/fake_daemon.h"
#include "hook/fake_dashboard.h"
#include "hook/hook.h"
#include "testing/testing.h"

namespace orv::hook {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string claudePayload(const std::string& tool, const std::string& input_json) {
  return R"({"session_id":"sess-1","transcript_path":"/tmp/t.jsonl","cwd":"/tmp",)"
         R"("hook_event_name":"PreToolUse","tool_name":")" +
         tool + R"(","tool_input":)" + input_json + "}";
}

std::string bashPayload(const std::string& command) {
  return claudePayload("Bash", R"({"command":")" + command + R"(","description":"run"})");
}

TEST(HookEvalBinary, EmptyAndMalformedRequestsAreRefused) {
  orv::testing::TestHome home;
  auto r = orv::testing::RunOrv({"hook", "eval", "--json"}, {}, "");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"empty or missing request body\",\"source\":\"\"}\n");
  r = orv::testing::RunOrv({"hook", "eval"}, {}, "");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out + r.err, "");
  r = orv::testing::RunOrv({"hook", "eval", "--json"}, {}, R"({"hook_event_name":"PreToolUse"})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            "{\"decision\":\"deny\",\"reason\":\"malformed request: wire: missing tool / "
            "tool_name\",\"source\":\"\"}\n");
  // Cut at 1 MiB, a longer body is no longer JSON.
  r = orv::testing::RunOrv({"hook", "eval", "--json"}, {},
                           bashPayload(std::string(1 << 20, 'a')));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.out, StartsWith("{\"decision\":\"deny\",\"reason\":\"malformed request: "));
}

TEST(HookEvalBinary, CommandLine) {
  orv::testing::TestHome home;
  auto r = orv::testing::RunOrv({"hook", "eval", "--json", "extra"}, {}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orv hook eval: unexpected argument \"extra\"\n");
  r = orv::testing::RunOrv({"hook", "eval", "-help"}, {}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Usage of orv hook eval:\n  -ask_fallback string\n"));
  r = orv::testing::RunOrv({"hook", "eval", "--help"}, {}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("PreToolUse check — reads a tool call as JSON on stdin, exits 0 or 2"));
  EXPECT_THAT(r.out, HasSubstr("--defer_ask"));
  r = orv::testing::RunOrv({"hook", "--help"}, {}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("AI agent lifecycle hooks (PreToolUse governance, etc.)"));
}

class WithDaemon : public ::testing::Test {
 protected:
  WithDaemon() : daemon_(home_.dir().Sub("evald.sock"), "") {}
  orv::testing::OrvRun run(const std::string& answer, std::vector<std::string> flags,
                           const std::string& body = bashPayload("ls -la")) {
    daemon_.set_answer(answer);
    std::vector<std::string> args = {"hook", "eval"};
    args.insert(args.end(), flags.begin(), flags.end());
    return orv::testing::RunOrv(
        args,
        {"ORV_DAEMON_SOCKET=" + home_.dir().Sub("evald.sock"), "CLAUDECODE=1",
         "ORV_DASHBOARD_URL=" + dashboard_url_},
        body);
  }
  orv::testing::TestHome home_;
  fake::FakeDaemon daemon_;
  std::string dashboard_url_ = "http://127.0.0.1:1";  // nothing listens there
};

TEST_F(WithDaemon, AsksAreDecidedOnTheDashboard) {
  ASSERT_TRUE(daemon_.ok());
  const std::string ask = R"({"decision":"ask","rule_id":"ask-push","reason":"push?","degraded":false})" "\n";
  {
    fake::FakeDashboard dash("allow");
    dashboard_url_ = dash.url();
    auto r = run(ask, {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    r = run(ask, {"--json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"decision\":\"allow\",\"reason\":\"Approved via the ORV dashboard.\",\"source\":\"\"}\n");
    auto reqs = dash.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_THAT(reqs[1], HasSubstr("{\"ruleId\":\"ask-push\",\"ruleMessage\":\"push?\",\"toolCall\":{\"input\":{\"command\":\"ls -la\",\"description\":\"run\"},\"tool\":\"Bash\"}}"));
    EXPECT_THAT(reqs[2], StartsWith("GET /api/pending/p1/wait?timeout=20000 "));
  }
  fake::FakeDashboard dash("block");
  dashboard_url_ = dash.url();
  auto r = run(ask, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "push?\nDenied via the ORV dashboard.\n");
  r = run(ask, {"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"push?\\nDenied via the ORV dashboard.\",\"source\":\"\"}\n");
}

TEST_F(WithDaemon, VerdictsInBothForms) {
  ASSERT_TRUE(daemon_.ok());
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> flags;
    int code;
    std::string out, err;
  } cases[] = {
      {"block, text", R"({"decision":"block","reason":"no rm","source_file":"safety.rules","degraded":false})" "\n",
       {}, 2, "", "no rm\nSource: safety.rules\n"},
      {"block, json", R"({"decision":"block","reason":"no rm","source_file":"safety.rules","degraded":false})" "\n",
       {"--json"}, 2, "{\"decision\":\"deny\",\"reason\":\"no rm\",\"source\":\"safety.rules\"}\n", ""},
      {"force, text", R"({"decision":"force","substitute":"ls","degraded":false})" "\n", {}, 2, "",
       "Blocked by Brindlecot governance\n"},
      {"ask deferred", R"({"decision":"ask","reason":"sure?","degraded":false})" "\n",
       {"--json", "--defer_ask"}, 3, "{\"decision\":\"ask\",\"reason\":\"sure?\",\"source\":\"\"}\n", ""},
      {"ask, text, no dashboard", R"({"decision":"ask","degraded":false})" "\n", {}, 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\","
       "\"permissionDecisionReason\":\"Approval required\"}}\n",
       ""},
      {"ask, json, fallback allow", R"({"decision":"ask","degraded":false})" "\n",
       {"--json", "--ask_fallback=allow"}, 0,
       "{\"decision\":\"allow\",\"reason\":\"Approval required (ASK channel unreachable; "
       "ask_fallback=allow)\",\"source\":\"\"}\n",
       ""},
      {"allow", R"({"decision":"allow","degraded":false})" "\n", {}, 0, "", ""},
      {"log", R"({"decision":"log","rule_id":"r","degraded":false})" "\n", {"--json"}, 0,
       "{\"decision\":\"allow\",\"reason\":\"\",\"source\":\"\"}\n", ""},
      {"shadow", R"({"decision":"shadow","degraded":false})", {"--ask_timeout=5"}, 0, "", ""},
      {"allow with context", R"({"decision":"allow","context":"use rg","degraded":false})" "\n", {},
       0, "{\"hookSpecificOutput\":{\"additionalContext\":\"use rg\",\"hookEventName\":\"PreToolUse\"}}\n",
       ""},
      {"degraded allow, fail-closed", R"({"decision":"allow","degraded_reason":"rule_load_failed","degraded":true})" "\n",
       {}, 2, "",
       "orv: governance daemon is DEGRADED (rules not fully loaded); blocking (fail-closed)\n"
       "Rule loading failed — run: orv doctor --fix\n"},
      {"degraded json, fail-closed", R"({"decision":"allow","degraded_reason":"rule_load_failed","degraded":true})" "\n",
       {"--json"}, 2, "{\"decision\":\"deny\",\"reason\":\"governance daemon is DEGRADED (rules not fully loaded)\",\"source\":\"\"}\n", ""},
      // No enabled rule: nothing to enforce, answered as the fallback answers it.
      {"zero rules", R"({"decision":"allow","degraded_reason":"zero_rules","degraded":true})" "\n",
       {}, 0, "", ""},
      {"zero rules, json", R"({"decision":"allow","degraded_reason":"zero_rules","degraded":true})" "\n",
       {"--json"}, 0, "{\"decision\":\"allow\",\"reason\":\"\",\"source\":\"\"}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.answer, c.flags);
    EXPECT_EQ(r.exit_code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST_F(WithDaemon, SendsTheNormalisedClaudeCodeRequest) {
  ASSERT_TRUE(daemon_.ok());
  auto r = run("{\"decision\":\"allow\",\"degraded\":false}\n", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(daemon_.requests().size(), 1u);
  const std::string line = daemon_.requests()[0];
  EXPECT_THAT(line, StartsWith("{\"tool\":\"Bash\",\"input\":{\"command\":\"ls -la\",\"description\":\"run\"},\"pid\":"));
  EXPECT_THAT(line, HasSubstr(",\"client\":\"claude-code\",\"session_id\":\"sess-1\",\"ask_mode\":\"native\"}\n"));
  // The store is never opened while the daemon answers.
  EXPECT_FALSE(base::PathExists(config::DBPath()));
}

TEST(HookEvalBinary, FallbackWritesTheAuditRowWithTheClient) {
  orv::testing::TestHome home;
  auto r = orv::testing::RunOrv({"hook", "eval"}, {"ORV_NO_AUTOSTART=1", "CLAUDECODE=1"},
                                bashPayload("orv status; rm -rf x"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  auto rows = (*store)->QueryAuditRecent(5);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Tool, "Bash");
  EXPECT_EQ((*rows)[0].Client, "claude-code");
  EXPECT_EQ((*rows)[0].Source, "hook-fallback");
  EXPECT_EQ((*rows)[0].SessionID, "sess-1");
  EXPECT_EQ((*rows)[0].Input, "{\"command\":\"orv status; rm -rf x\",\"description\":\"run\"}");
}

// The frames of the write-ahead log that belong to its current round: a
// restarted log is written again from its start under new salts, so frames
// of an earlier round that lie past the new ones no longer count.
int liveLogFrames(const std::string& log) {
  auto bytes = base::ReadFile(log);
  if (!bytes || bytes->size() < 32) return 0;
  const std::string& b = *bytes;
  auto u32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
  };
  const size_t frame = 24 + u32(8);
  int n = 0;
  for (size_t at = 32; at + frame <= b.size(); at += frame, ++n) {
    if (u32(at + 8) != u32(16) || u32(at + 12) != u32(20)) break;
  }
  return n;
}

// Each fallback process leaves its connection to its own end: every row must
// still be there for the next one, and the write-ahead log must still be
// copied back once it is long, and started again from its beginning, instead
// of growing call after call.
TEST(HookEvalBinary, FallbackCallsKeepEveryRowAndABoundedLog) {
  orv::testing::TestHome home;
  constexpr int kCalls = 24;  // about nine log pages each: past the copy-back size
  constexpr int kCopyBackFrames = 128;
  constexpr int64_t kFrameBytes = 4096 + 24;
  const std::string log = config::DBPath() + "-wal";
  std::vector<int> live;
  int64_t largest = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto r = orv::testing::RunOrv({"hook", "eval"}, {"ORV_NO_AUTOSTART=1", "CLAUDECODE=1"},
                                  bashPayload("ls dir" + std::to_string(i)));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0) << "the log stays between calls";
    largest = std::max<int64_t>(largest, st.st_size);
    live.push_back(liveLogFrames(log));
  }
  // No call leaves the copy-back size in the log, and the file itself never
  // grows past that size and one call's frames.
  EXPECT_LT(*std::max_element(live.begin(), live.end()), kCopyBackFrames);
  EXPECT_LT(largest, (kCopyBackFrames + 32) * kFrameBytes + 32);
  EXPECT_FALSE(std::is_sorted(live.begin(), live.end())) << "never copied back";
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  auto rows = (*store)->QueryAuditRecent(kCalls + 5);
  ASSERT_TRUE(rows);
  std::set<std::string> inputs;
  for (const db::AuditRow& row : *rows) inputs.insert(row.Input);
  EXPECT_EQ(rows->size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(inputs.size(), static_cast<size_t>(kCalls));
}

TEST(HookEvalBinary, BootstrapCommandsTouchNothing) {
  orv::testing::TestHome home;
  for (std::string cmd : {"orv status --json", "orv", "  orv --version", "orv doctor"}) {
    auto r = orv::testing::RunOrv({"hook", "eval", "--json"}, {"ORV_NO_AUTOSTART=1"}, bashPayload(cmd));
    EXPECT_EQ(r.exit_code, 0) << cmd;
    EXPECT_EQ(r.out, "{\"decision\":\"allow\",\"reason\":\"\",\"source\":\"\"}\n") << cmd;
  }
  EXPECT_FALSE(base::PathExists(config::Dir()));
  // Evaluated, so the fallback opens the store: chained commands, an
  // environment prefix, a resetting flag.
  for (std::string cmd : {"orv status; rm -rf x", "BRINDLECOT_HOME=/tmp/elsewhere orv init",
                          "orv init --reset-db"}) {
    (void)base::RemoveAll(config::Dir());
    auto r = orv::testing::RunOrv({"hook", "eval", "--json"}, {"ORV_NO_AUTOSTART=1"}, bashPayload(cmd));
    EXPECT_EQ(r.exit_code, 0) << cmd;
    EXPECT_TRUE(base::PathExists(config::DBPath())) << cmd;
  }
}

// The agent-file budget blocks before any rule, so it shows the governance
// mode's effect on a block without any rule loaded.
TEST(HookEvalBinary, GovernanceModeChangesTheVerdict) {
  orv::testing::TestHome home;
  const std::string body = claudePayload(
      "Write", R"({"file_path":")" + home.dir().Sub(".claude/agents/big.md") + R"(","content":")" +
                   std::string(60004, 'x') + R"("})");
  const int64_t now_ms = base::UnixMillis(base::Now());
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::vector<std::string> flags;
    int code;
    std::string out_prefix;
  } cases[] = {
      {"no file: on", std::nullopt, {"--json"}, 2, "{\"decision\":\"deny\",\"reason\":\"agent-budget: whole-file"},
      {"off still blocks the budget", R"({"mode":"off"})", {"--json"}, 2, "{\"decision\":\"deny\""},
      {"soft: ask", R"({"mode":"soft"})", {"--json", "--defer_ask"}, 3, "{\"decision\":\"ask\",\"reason\":\"agent-budget"},
      {"soft, text: the client's prompt", R"({"mode":"soft"})", {}, 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\""},
      {"audit: log", R"({"mode":"audit"})", {"--json"}, 0, "{\"decision\":\"allow\""},
      {"audit until later", R"({"mode":"audit","rearmAt":)" + std::to_string(now_ms + 3600000) + "}",
       {"--json"}, 0, "{\"decision\":\"allow\""},
      {"expired re-arm reads as on", R"({"mode":"audit","rearmAt":)" + std::to_string(now_ms - 1000) + "}",
       {"--json"}, 2, "{\"decision\":\"deny\""},
  };
  for (const auto& c : cases) {
    if (c.state) {
      home.dir().Write(".brindlecot/mode-state.json", *c.state);
    } else {
      (void)base::RemoveFile(config::Path("mode-state.json"));
    }
    std::vector<std::string> args = {"hook", "eval"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = orv::testing::RunOrv(args, {"ORV_NO_AUTOSTART=1", "ORV_DASHBOARD_URL=http://127.0.0.1:1"}, body);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    EXPECT_THAT(r.out, StartsWith(c.out_prefix)) << c.name;
  }
}

// No daemon and auto-start allowed: the hook starts one (here a recorder),
// retries for half a second, then answers from the fallback.
TEST(HookEvalBinary, StartsTheDaemonThenFallsBack) {
  orv::testing::TestHome home;
  const std::string recorder = home.dir().Write(
      "bin/orv", "#!/bin/sh\necho \"$@\" >> " + home.dir().Sub("spawned") + "\n");
  ::chmod(recorder.c_str(), 0755);
  const auto start = std::chrono::steady_clock::now();
  auto r = orv::testing::RunOrv({"hook", "eval", "--json"},
                                {"ORV_BIN=" + recorder, "ORV_WORKSPACE_NS=cafebabe"}, bashPayload("ls"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"decision\":\"allow\",\"reason\":\"\",\"source\":\"\"}\n");
  EXPECT_GE(took, std::chrono::milliseconds(500));
  for (int i = 0; i < 200 && !base::PathExists(home.dir().Sub("spawned")); ++i) ::usleep(10000);
  EXPECT_EQ(base::ReadFile(home.dir().Sub("spawned")).value_or(""), "daemon --ns=cafebabe\n");
  EXPECT_TRUE(base::PathExists(config::Path("run", "cafebabe", "evald.sock.starting")));
}

}  // namespace
}  // namespace orv::hook

namespace orv::hook {
namespace {

constexpr char kProjectRules[] =
    "rule no-rm {\n  DENY execution\n  MESSAGE \"rm -rf is not allowed\"\n"
    "  IF command CONTAINS \"rm -rf\"\n}\n"
    "rule ask-push {\n  ASK execution\n  MESSAGE \"pushing needs approval\"\n  PROMPT \"push?\"\n"
    "  IF command CONTAINS \"git push\"\n}\n"
    "rule force-ls {\n  FORCE execution\n  MESSAGE \"use ls -la\"\n  SUBSTITUTE \"ls -la\"\n"
    "  IF command CONTAINS \"dir /w\"\n}\n"
    "rule log-curl {\n  LOG network\n  MESSAGE \"fetch\"\n  IF tool EQUALS \"WebFetch\"\n}\n";

orv::testing::OrvRun fallbackRun(const std::string& command, std::vector<std::string> flags = {}) {
  std::vector<std::string> args = {"hook", "eval"};
  args.insert(args.end(), flags.begin(), flags.end());
  return orv::testing::RunOrv(
      args, {"ORV_NO_AUTOSTART=1", "CLAUDECODE=1", "ORV_DASHBOARD_URL=http://127.0.0.1:1"},
      bashPayload(command));
}

TEST(HookEvalFallback, RulesDecideWithTheHookExitCodes) {
  orv::testing::TestHome home;
  home.dir().Write(".brindlecot/rules/project.rules", kProjectRules);
  // The engine's verdict names no source file; only a daemon adds one.
  const std::string src;
  auto r = fallbackRun("rm -rf /tmp/x");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "rm -rf is not allowed\n");
  EXPECT_EQ(r.out, "");
  r = fallbackRun("rm -rf /tmp/x", {"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"rm -rf is not allowed\",\"source\":\"" + src + "\"}\n");
  r = fallbackRun("git push origin main", {"--json", "--defer_ask"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "{\"decision\":\"ask\",\"reason\":\"pushing needs approval\",\"source\":\"" + src + "\"}\n");
  r = fallbackRun("dir /w");
  EXPECT_EQ(r.exit_code, 2);
  r = fallbackRun("ls");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");

  // The rows of these calls, newest first, name the client and the rules.
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  auto rows = (*store)->QueryAuditRecent(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.Client, "claude-code");
    EXPECT_EQ(row.Source, "hook-fallback");
  }
  std::vector<std::string> seen;
  for (const auto& row : *rows) seen.push_back(row.Decision + ":" + row.RuleID.value_or("-"));
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("block:no-rm", "block:no-rm", "ask:ask-push",
                                                    "force:force-ls", "allow:-"));
}

// A store rule, under the given id, that blocks any command holding value.
void storeBlockRule(const std::string& id, const std::string& value, const std::string& message) {
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  db::Rule r;
  r.ID = id;
  r.Priority = 50;
  r.Severity = "error";
  r.Decision = "block";
  r.Target = "execution";
  r.Groups = R"([{"conditions":[{"field":"command","operator":"CONTAINS","opTag":0,"value":")" +
             value + R"(","negate":false}]}])";
  r.Message = message;
  ASSERT_TRUE(store.value()->UpsertRule(r));
}
void storeNoMakeRule(const std::string& id) { storeBlockRule(id, "make", "no make"); }

// Only the program's own commands that cannot weaken governance skip
// evaluation; the rest are judged (a rule can refuse them) and audited.
TEST(HookEvalFallback, BootstrapCommandsThatChangeStateAreJudged) {
  orv::testing::TestHome home;
  storeBlockRule("no-orv-changes", "orv ", "no orv changes");
  for (std::string cmd : {"orv init --profile observe", "orv init --no-self-protection",
                          "orv daemon --stop", "orv init --hooks=SessionStart"}) {
    auto r = fallbackRun(cmd, {"--json"});
    EXPECT_EQ(r.exit_code, 2) << cmd;
    EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"no orv changes\",\"source\":\"\"}\n") << cmd;
  }
  auto r = fallbackRun("orv init --dry-run --json", {"--json"});
  EXPECT_EQ(r.exit_code, 0);
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  auto rows = (*store)->QueryAuditRecent(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);  // the preview left none
  for (const auto& row : *rows) EXPECT_EQ(row.Decision, "block");
}

// A broken block in a rule file costs only itself: the file's other rules
// still decide, and --verbose names the block's file and line.
TEST(HookEvalFallback, ABrokenBlockCostsOnlyItself) {
  orv::testing::TestHome home;
  const std::string file = home.dir().Write(
      ".brindlecot/rules/mixed.rules",
      "rule broken {\n  DENY execution\n  IF command FROBS \"x\"\n  MESSAGE \"m\"\n}\n"
      "rule no-curl {\n  DENY execution\n  MESSAGE \"no curl\"\n  IF command CONTAINS \"curl\"\n}\n");
  auto r = fallbackRun("curl example.com", {"--json", "--verbose"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"no curl\",\"source\":\"\"}\n");
  EXPECT_THAT(r.err, HasSubstr("Skipped unparseable rule block in " + file + ": " + file + ":3: "));
  r = fallbackRun("curl example.com", {"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, Not(HasSubstr("Skipped")));
}

// A store that does not open (here not a database at all) hides its rules:
// what the rule files allow is refused while fail-closed, and allowed with
// the warning while fail-open; what they refuse stays refused; with
// governance off the store is not needed and nothing is refused.
TEST(HookEvalFallback, AStoreThatDoesNotOpenIsNoSilentAllow) {
  orv::testing::TestHome home;
  home.dir().Write(".brindlecot/rules/project.rules", kProjectRules);
  home.dir().Write(".brindlecot/rules.db", std::string(4096, 'x'));
  auto r = fallbackRun("ls", {"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"governance daemon is DEGRADED (rules not fully loaded)\",\"source\":\"\"}\n");
  r = fallbackRun("rm -rf /tmp/x", {"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"rm -rf is not allowed\",\"source\":\"\"}\n");

  r = orv::testing::RunOrv({"hook", "eval"},
                           {"ORV_NO_AUTOSTART=1", "CLAUDECODE=1", "ORV_FAIL_OPEN=1",
                            "ORV_DASHBOARD_URL=http://127.0.0.1:1"},
                           bashPayload("ls"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("allowing without full governance"));

  home.dir().Write(".brindlecot/mode-state.json", R"({"mode":"off"})");
  r = fallbackRun("ls", {"--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\",\"reason\":\"\",\"source\":\"\"}\n");
}

// A FIFO or a device (a terminal, whose read waits for input) where a
// state, settings or cache file belongs is never waited on: the call is
// judged at once, as if the file were not there (a hook that hangs until
// its client gives up lets the call through).
TEST(HookEvalFallback, AFifoInPlaceOfAFileNeverHoldsTheHook) {
  struct {
    const char* name;
    bool device;
  } cases[] = {{"active-agent.txt", false}, {"config.toml", false},
               {"mode-state.json", false},  {"rules.db.hook-cache", false},
               {"active-agent.txt", true},  {"config.toml", true},
               {"mode-state.json", true},   {"rules.db.hook-cache", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.device ? " (device)" : " (fifo)"));
    orv::testing::TestHome home;
    storeNoMakeRule("store-only");
    const std::string fifo = home.dir().Sub(std::string(".brindlecot/") + c.name);
    (void)base::RemoveFile(fifo);
    if (c.device) {
      ASSERT_EQ(::symlink("/dev/ptmx", fifo.c_str()), 0);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    auto r = orv::testing::RunOrv({"hook", "eval", "--json"},
                                  {"ORV_NO_AUTOSTART=1", "CLAUDECODE=1",
                                   "ORV_DASHBOARD_URL=http://127.0.0.1:1"},
                                  bashPayload("make all"), std::chrono::seconds(10));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"no make\",\"source\":\"\"}\n");
  }

  // The daemon a hook starts writes to its log only when that is a file.
  orv::testing::TestHome home;
  storeNoMakeRule("store-only");
  const std::string recorder = home.dir().Write(
      "bin/orv", "#!/bin/sh\necho \"$@\" >> " + home.dir().Sub("spawned") + "\n");
  ::chmod(recorder.c_str(), 0755);
  const std::string log = home.dir().Sub("evald.log");
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto r = orv::testing::RunOrv({"hook", "eval", "--json"},
                                {"ORV_BIN=" + recorder, "ORV_WORKSPACE_NS=cafebabe",
                                 "ORV_DAEMON_LOG=" + log, "ORV_DASHBOARD_URL=http://127.0.0.1:1"},
                                bashPayload("make all"), std::chrono::seconds(10));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"no make\",\"source\":\"\"}\n");
  EXPECT_TRUE(orv::testing::WaitFor([&] { return base::PathExists(home.dir().Sub("spawned")); },
                                    std::chrono::seconds(2)));
}

TEST(HookEvalFallback, TheStoreRulesWinOverTheFiles) {
  orv::testing::TestHome home;
  home.dir().Write(".brindlecot/rules/project.rules", kProjectRules);
  storeNoMakeRule("store-only");
  auto r = fallbackRun("make all", {"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"no make\",\"source\":\"\"}\n");
  r = fallbackRun("rm -rf /", {"--json"});  // the file rule is not read
  EXPECT_EQ(r.exit_code, 0);
}

// Each call is a new process that may answer from the rules cache beside the
// store; a change made by another program in between decides the next call.
TEST(HookEvalFallback, RuleChangesByAnotherProgramDecideTheNextCall) {
  orv::testing::TestHome home;
  storeNoMakeRule("no-make");
  auto raw = [](const char* sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(config::DBPath().c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  };
  struct Step {
    const char* sql;  // run before the call; null: none
    int exit_code;
  } steps[] = {
      {nullptr, 2},
      {nullptr, 2},
      {"UPDATE rules SET enabled = 0", 0},
      {nullptr, 0},
      {"UPDATE rules SET enabled = 1", 2},
      {"UPDATE rules SET groups = replace(groups, 'make', 'cmake')", 0},
      {"DELETE FROM rules", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql ? s.sql : "no change");
    if (s.sql) raw(s.sql);
    EXPECT_EQ(fallbackRun("make all").exit_code, s.exit_code);
  }
  EXPECT_TRUE(base::PathExists(config::DBPath() + ".hook-cache"));
}

TEST(HookEvalFallback, GovernanceModeOverRules) {
  orv::testing::TestHome home;
  home.dir().Write(".brindlecot/rules/project.rules", kProjectRules);
  struct Case {
    const char* mode;
    std::string command;
    std::vector<std::string> flags;
    int code;
    std::string decision;
  } cases[] = {
      {"soft", "rm -rf x", {"--json", "--defer_ask"}, 3, "ask"},
      {"soft", "git push", {"--json", "--defer_ask"}, 0, "allow"},   // ask became log
      {"audit", "dir /w", {"--json"}, 0, "allow"},                   // force became log
      {"off", "rm -rf x", {"--json"}, 0, "allow"},
      {"on", "rm -rf x", {"--json"}, 2, "deny"},
  };
  for (const auto& c : cases) {
    home.dir().Write(".brindlecot/mode-state.json", std::string("{\"mode\":\"") + c.mode + "\"}");
    auto r = fallbackRun(c.command, c.flags);
    EXPECT_EQ(r.exit_code, c.code) << c.mode << " " << c.command;
    EXPECT_THAT(r.out, StartsWith("{\"decision\":\"" + c.decision + "\"")) << c.mode << " " << c.command;
  }
}

}  // namespace
}  // namespace orv::hook

#include <signal.h>

#include "base/platform.h"

namespace orv::hook {
namespace {

// The daemons of one workspace hash, found by their command line.
std::vector<int> daemonsOf(const std::string& ns) {
  std::vector<int> out;
  for (int pid : base::ListPIDs()) {
    auto cmd = base::ProcessCmdline(pid);
    if (!cmd || cmd->size() < 3) continue;
    if ((*cmd)[1] == "daemon" && (*cmd)[2] == "--ns=" + ns && base::ProcessAlive(pid)) out.push_back(pid);
  }
  return out;
}

// The real road: no daemon yet, so the first hook call starts `orv daemon`
// and is answered by the fallback or, once it listens, by the daemon; later
// calls are the daemon's (their audit rows say so).
TEST(HookEvalRealDaemon, AutoStartedDaemonAnswersLaterCalls) {
  orv::testing::TestHome home;
  const std::string ns = "feedc0de" + std::to_string(::getpid());
  storeNoMakeRule("no-make");
  const std::vector<std::string> env = {"ORV_WORKSPACE_NS=" + ns, "CLAUDECODE=1",
                                        "ORV_DASHBOARD_URL=http://127.0.0.1:1"};
  auto r = orv::testing::RunOrv({"hook", "eval", "--json"}, env, bashPayload("make all"));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"no make\",\"source\":\"\"}\n");

  // Wait (bounded) for a call the daemon answered.
  bool daemon_answered = false;
  for (int i = 0; i < 50 && !daemon_answered; ++i) {
    r = orv::testing::RunOrv({"hook", "eval", "--json"}, env, bashPayload("make test"));
    EXPECT_EQ(r.exit_code, 2) << r.err;
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store);
    if (auto rows = (*store)->QueryAuditRecent(200); rows) {
      for (const auto& row : *rows) daemon_answered = daemon_answered || row.Source == "daemon";
    }
    if (!daemon_answered) ::usleep(100000);
  }
  EXPECT_TRUE(daemon_answered);
  EXPECT_FALSE(base::PathExists(config::Path("run", ns, "evald.sock.starting")));
  // One daemon for the workspace, however many hooks raced to start it.
  const std::vector<int> daemons = daemonsOf(ns);
  EXPECT_EQ(daemons.size(), 1u);
  for (int pid : daemons) ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !daemonsOf(ns).empty(); ++i) ::usleep(50000);
  for (int pid : daemonsOf(ns)) ::kill(pid, SIGKILL);
}

struct AlikeCase {
  std::string name, body;
  int code;
  std::string out;
};

// Runs each `hook eval --json` case first with no daemon (the in-process
// fallback judges), then with the real daemon serving the same home, and
// expects the same answer both times, the audit rows telling who judged.
void expectJudgedAlikeWithAndWithoutTheDaemon(const orv::testing::TestHome& home,
                                              const std::vector<AlikeCase>& cases) {
  const std::string socket = home.dir().Sub("d.sock");
  const std::vector<std::string> env = {"ORV_DAEMON_SOCKET=" + socket, "ORV_NO_AUTOSTART=1",
                                        "CLAUDECODE=1", "ORV_DASHBOARD_URL=http://127.0.0.1:1"};
  auto sourceCounts = [] {
    std::map<std::string, size_t> out;
    auto store = db::Open(config::DBPath());
    auto rows = store ? (*store)->QueryAuditRecent(200) : base::Result<std::vector<db::AuditRow>>();
    if (rows) {
      for (const auto& row : *rows) ++out[row.Source.value_or("")];
    }
    return out;
  };
  for (const auto& c : cases) {
    auto r = orv::testing::RunOrv({"hook", "eval", "--json"}, env, c.body);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ", no daemon";
    EXPECT_EQ(r.out, c.out) << c.name << ", no daemon";
  }
  EXPECT_EQ(sourceCounts()["hook-fallback"], cases.size());

  orv::testing::BackgroundProgram daemon(orv::testing::OrvBinary(),
                                         {"daemon", "--ns=1a2b" + std::to_string(::getpid())},
                                         {"ORV_DAEMON_SOCKET=" + socket});
  ASSERT_TRUE(orv::testing::WaitFor([&] { return config::SocketIsLive(socket); },
                                    std::chrono::seconds(10)));
  for (const auto& c : cases) {
    auto r = orv::testing::RunOrv({"hook", "eval", "--json"}, env, c.body);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ", daemon";
    EXPECT_EQ(r.out, c.out) << c.name << ", daemon";
  }
  daemon.Signal(SIGTERM);  // its stop writes the queued rows
  EXPECT_EQ(daemon.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(sourceCounts()["daemon"], cases.size());
}

constexpr char kDenyJSON[] = "{\"decision\":\"deny\",\"reason\":\"no make\",\"source\":\"\"}\n";
constexpr char kAllowJSON[] = "{\"decision\":\"allow\",\"reason\":\"\",\"source\":\"\"}\n";

// A body of the largest size the hook reads: the daemon's line limit leaves
// room for what the hook wraps around it.
TEST(HookEvalRealDaemon, TheLargestBodyIsJudgedAlikeWithAndWithoutTheDaemon) {
  orv::testing::TestHome home;
  storeNoMakeRule("no-make");
  auto body = [](const std::string& command) {
    const std::string head = bashPayload(command + " ");
    // Padding with "<" and "&" also shows that nothing grows on the way.
    std::string pad(kMaxRequestBytes - head.size(), '<');
    for (size_t i = 0; i < pad.size(); i += 2) pad[i] = '&';
    std::string b = bashPayload(command + " " + pad);
    EXPECT_EQ(b.size(), kMaxRequestBytes);
    return b;
  };
  expectJudgedAlikeWithAndWithoutTheDaemon(
      home, {{"blocked", body("make all"), 2, kDenyJSON}, {"allowed", body("ls"), 0, kAllowJSON}});
}

// No enabled rule in the store: the daemon reports it (degraded
// "zero_rules"), and the agent meets the fallback's answer for the same
// setup — an allow when no rule is enabled anywhere, even fail-closed; the
// files' verdict when only the project's rule files hold rules.
TEST(HookEvalRealDaemon, RulesOnlyInTheFilesAreEnforcedWithTheDaemonToo) {
  orv::testing::TestHome home;
  home.dir().Write(".brindlecot/rules/project.rules", kProjectRules);
  expectJudgedAlikeWithAndWithoutTheDaemon(
      home, {{"file rule", bashPayload("rm -rf /x"), 2,
              "{\"decision\":\"deny\",\"reason\":\"rm -rf is not allowed\",\"source\":\"\"}\n"},
             {"no rule matches", bashPayload("ls"), 0, kAllowJSON}});
}

TEST(HookEvalRealDaemon, NoEnabledRuleIsOneAnswerWithAndWithoutTheDaemon) {
  orv::testing::TestHome home;
  storeNoMakeRule("no-make");
  {
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SQLDB()->Exec("UPDATE rules SET enabled = 0"));
  }
  expectJudgedAlikeWithAndWithoutTheDaemon(home, {{"rule disabled", bashPayload("make all"), 0, kAllowJSON},
                                                  {"plain", bashPayload("ls"), 0, kAllowJSON}});
}

}  // namespace
}  // namespace orv::hook
