#include "hook/hook.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "config/paths.h"
#include "db/db.h"
#include "hook/fallback.h"
#include "hook/grok.h"
#include "hook/verdict.h"
#include "testing/testing.h"

namespace orv::hook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

wire::Request bash(const std::string& command) {
  wire::Request r;
  r.Tool = "Bash";
  r.Input = "{\"command\":" + (command == "<none>" ? std::string("5") : "\"" + command + "\"") + "}";
  return r;
}

TEST(BootstrapBypass, OwnHarmlessCommandsOnly) {
  struct Case {
    std::string command;
    bool bypass;
  } cases[] = {
      {"orv status --json", true},
      {"orv", true},
      {"  orv --version", true},
      {"orv doctor", true},
      {"orv -h", true},
      {"orv init", true},
      {"orv init --dry-run --json", true},
      {"orv init --list", true},
      {"orv daemon --status", true},
      {"orv serve --help", true},
      {"orv status; rm -rf x", false},
      {"orv status | cat", false},
      {"orv status && x", false},
      {"orv $(x)", false},
      {"orv `x`", false},
      {"orv status > f", false},
      {"orv status\nrm -rf x", false},
      {"orv.exe status", false},
      // The command is judged as decoded: a metacharacter spelt as an
      // escape still refuses, an escaped letter still reads as itself.
      {R"(orv status \u003b rm -rf x)", false},
      {R"(orv status\nrm -rf x)", false},
      {R"(orv status \u0026\u0026 x)", false},
      {R"(orv \u0073tatus)", true},
      {R"(\u006frv status)", true},
      {R"(o\u0072v status)", true},
      {R"(  \u006frv status)", true},
      {"  orb status", false},
      {"echo orv status", false},
      {"/usr/bin/orv status", false},
      {"ORV status", false},
      {"orv rule sync", false},
      {"-X=1 orv status", false},
      {"", false},
      {"<none>", false},
      // Former bypass holes: an environment prefix can redirect the data
      // home, and these flags reset, delete or force state.
      {"FOO=1 BAR=x orv doctor", false},
      {"1X=1 orv status", false},
      {"BRINDLECOT_HOME=/tmp/x orv init", false},
      {"orv init --reset-db", false},
      {"orv doctor --reset", false},
      {"orv init --force", false},
      {"orv init -f", false},
      {"orv serve --uninstall", false},
      {"orv init --force=true", false},
      {"orv status --json --reset-all", false},
      // Only flags that print or preview may follow: anything that sets a
      // profile, overwrites, drops rules or moves a setting is evaluated.
      {"orv init --client=claude-code", false},
      {"orv init --profile observe", false},
      {"orv init --overwrite", false},
      {"orv init --no-rules", false},
      {"orv init --no-self-protection", false},
      {"orv init --home=/tmp/x", false},
      {"orv init --hooks=PreToolUse", false},
      {"orv init --mcp-tools=none", false},
      {"orv daemon --stop", false},
      {"orv init --json --yes", false},
      {"orv --version --force", false},
      {"orv status -v", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isBootstrapBypass(bash(c.command)), c.bypass) << c.command;
  }
  wire::Request other = bash("orv status");
  other.Tool = "bash";
  EXPECT_FALSE(isBootstrapBypass(other));
  other.Tool = "Bash";
  other.Input = "not json";
  EXPECT_FALSE(isBootstrapBypass(other));
}

TEST(BootstrapBypass, Words) {
  EXPECT_EQ(splitFirst("  a\tb c"), std::make_pair(std::string_view("a"), std::string_view("b c")));
  EXPECT_EQ(splitFirst("abc"), std::make_pair(std::string_view("abc"), std::string_view()));
  EXPECT_TRUE(isEnvAssign("A_1="));
  EXPECT_TRUE(isEnvAssign("1X=1"));
  EXPECT_FALSE(isEnvAssign("=x"));
  EXPECT_FALSE(isEnvAssign("-X=1"));
  EXPECT_FALSE(isEnvAssign("orv"));
}

// Runs the fast path's parser, capturing what it prints.
struct Parsed {
  int rc;
  EvalOptions opts;
  std::string err;
};
Parsed parse(std::vector<std::string_view> args) {
  Parsed p{};
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = ::open_memstream(&buf, &len);
  p.rc = parseHookEvalArgs(args, &p.opts, err);
  std::fclose(err);
  p.err.assign(buf, len);
  std::free(buf);
  return p;
}

TEST(FastPathFlags, Forms) {
  Parsed p = parse({"hook", "eval", "--json", "-verbose", "--ask_mode=tty", "-ask_fallback",
                    "allow", "--defer_ask=true", "--ask_timeout", "5"});
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_TRUE(p.opts.JSON);
  EXPECT_TRUE(p.opts.Verbose);
  EXPECT_TRUE(p.opts.DeferAsk);
  EXPECT_EQ(p.opts.AskMode, "tty");
  EXPECT_EQ(p.opts.AskFallback, "allow");

  p = parse({"hook", "eval", "--json=false", "--ask_mode", "--json"});
  ASSERT_EQ(p.rc, 0);
  EXPECT_FALSE(p.opts.JSON);
  EXPECT_EQ(p.opts.AskMode, "--json");  // a value is taken even when it looks like a flag

  EXPECT_EQ(parse({"hook", "eval", "--", "--json"}).err,
            "orv hook eval: unexpected argument \"--json\"\n");

  // Not the fast path's: other commands and help requests.
  EXPECT_EQ(parse({"hook"}).rc, -1);
  EXPECT_EQ(parse({"hook", "codex"}).rc, -1);
  EXPECT_EQ(parse({"eval", "hook"}).rc, -1);
  EXPECT_EQ(parse({"hook", "eval", "--json", "--help"}).rc, -1);
  EXPECT_EQ(parse({"hook", "eval", "-h"}).rc, -1);
}

TEST(FastPathFlags, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string first_line;
  } cases[] = {
      {{"hook", "eval", "extra"}, "orv hook eval: unexpected argument \"extra\""},
      {{"hook", "eval", "--json", "extra"}, "orv hook eval: unexpected argument \"extra\""},
      {{"hook", "eval", "--nope"}, "flag provided but not defined: -nope"},
      {{"hook", "eval", "--ask_mode"}, "flag needs an argument: -ask_mode"},
      {{"hook", "eval", "--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"hook", "eval", "---json"}, "bad flag syntax: ---json"},
      {{"hook", "eval", "-help"}, "Usage of orv hook eval:"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.rc, 1) << c.first_line;
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.first_line);
  }
  EXPECT_THAT(parse({"hook", "eval", "--nope"}).err,
              HasSubstr("\n  -ask_mode string\n    \tASK handler: native|tty|dashboard (default "
                        "from config)\n"));
}

TEST(Grok, ToolNames) {
  EXPECT_EQ(GrokAliasTool("SHELL"), "Bash");
  EXPECT_EQ(GrokAliasTool("search_replace"), "Write");
  EXPECT_EQ(GrokAliasTool("web_search"), "WebSearch");
  EXPECT_EQ(GrokAliasTool("MyTool"), "MyTool");
  EXPECT_EQ(GrokBotAliasTool("websearch"), "WebFetch");
  EXPECT_EQ(GrokBotAliasTool("CopyFromBox"), "Write");
  EXPECT_EQ(GrokBotAliasTool("list_dir"), "Glob");
  EXPECT_EQ(GrokBotAliasTool("MyTool"), "MyTool");
}

TEST(Grok, TerminalSwitchSources) {
  testing::TestHome home;
  EXPECT_FALSE(TerminalEvalEnabled());
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::optional<std::string> prefs;       // data home
    std::optional<std::string> home_prefs;  // ~/.brindlecot (same as the data home here)
    bool want;
  } cases[] = {
      {"empty marker", "", R"({"prefs":{"orv_eval_terminal":true}})", std::nullopt, false},
      {"marker yes", " Yes\n", std::nullopt, std::nullopt, true},
      {"marker off", "OFF", std::nullopt, std::nullopt, false},
      {"prefs string on", std::nullopt, R"({"rev":3,"prefs":{"orv_eval_terminal":"on"}})",
       std::nullopt, true},
      {"prefs null", std::nullopt, R"({"prefs":{"orv_eval_terminal":null}})", std::nullopt, false},
      {"prefs number skipped", std::nullopt, R"({"prefs":{"orv_eval_terminal":1}})", std::nullopt,
       false},
      {"prefs not json", std::nullopt, "{", std::nullopt, false},
  };
  for (const auto& c : cases) {
    (void)base::RemoveFile(config::TerminalEvalFlagPath());
    (void)base::RemoveFile(config::Path("terminal", "prefs.json"));
    if (c.marker) home.dir().Write(".brindlecot/orv-eval-terminal", *c.marker);
    if (c.prefs) home.dir().Write(".brindlecot/terminal/prefs.json", *c.prefs);
    EXPECT_EQ(TerminalEvalEnabled(), c.want) << c.name;
  }
  (void)base::RemoveFile(config::TerminalEvalFlagPath());
  (void)base::RemoveFile(config::Path("terminal", "prefs.json"));
  EXPECT_TRUE(ShouldSkipGrokTerminalEval("grok-bot", "Bash"));
  EXPECT_TRUE(ShouldSkipGrokTerminalEval(" Grok ", "shell"));
  EXPECT_FALSE(ShouldSkipGrokTerminalEval("grok", "Write"));
  EXPECT_FALSE(ShouldSkipGrokTerminalEval("cursor", "Bash"));
}

TEST(PendingAudit, AppendsOneOwnerOnlyLinePerCall) {
  testing::TestHome home;
  wire::Request r = bash("ls  -la");
  r.Input = "{ \"command\" : \"a<b\" }";
  r.Client = "claude-code";
  appendPendingAudit(r);
  r.Client.clear();
  r.Input = "not json";
  appendPendingAudit(r);  // does not encode: nothing written
  r.Input = "";
  appendPendingAudit(r);
  auto text = base::ReadFile(config::PendingAuditPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"client\":\"claude-code\",\"input\":{\"command\":\"a\\u003cb\"},\"source\":"
            "\"fail-open\",\"tool\":\"Bash\"}\n"
            "{\"input\":{},\"source\":\"fail-open\",\"tool\":\"Bash\"}\n");
  EXPECT_EQ(base::StatPath(config::PendingAuditPath()).mode, 0600u);
}

// The daemon's import moves the file away and then takes its lock once: a
// hook that opened the file before the move and gets the lock after it
// writes into the file that bears the name now, never into the moved one
// (which the import may have read to its end already).
TEST(PendingAudit, LineNeverLandsInAFileMovedAwayForImport) {
  testing::TestHome home;
  const std::string pending = config::PendingAuditPath();
  home.dir().Write(".brindlecot/pending_audit.jsonl", "");
  const int held = ::open(pending.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // another appender is writing
  std::thread hook([] { appendPendingAudit(bash("ls")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the hook has opened the file
  const std::string moved = pending + ".importing";
  ASSERT_EQ(::rename(pending.c_str(), moved.c_str()), 0);
  ::close(held);
  hook.join();
  EXPECT_EQ(base::ReadFile(moved).value_or("?"), "");
  EXPECT_EQ(base::ReadFile(pending).value_or(""),
            "{\"input\":{\"command\":\"ls\"},\"source\":\"fail-open\",\"tool\":\"Bash\"}\n");
}

TEST(FallbackRules, ProjectThenUserFolderAndCompleteness) {
  testing::TestHome home;
  home.dir().Write(".brindlecot/rules/p.rules",
                   "rule a {\n  DENY execution\n  MESSAGE \"project\"\n  IF command CONTAINS \"x\"\n}\n");
  home.dir().Write(".brindlecot/policy/user/u.rules",
                   "rule a {\n  ALLOW execution\n  MESSAGE \"user\"\n  IF command CONTAINS \"x\"\n}\n"
                   "rule b {\n  LOG execution\n  MESSAGE \"b\"\n  IF command CONTAINS \"y\"\n}\n");
  EXPECT_EQ(fallbackDefaultRulesDir(), home.dir().Sub(".brindlecot/rules"));
  auto [rules, complete] = fallbackRulesFromFilesWithState(false);
  std::vector<std::string> ids;
  for (const auto& r : rules) ids.push_back(r.ID + ":" + r.Decision);
  EXPECT_THAT(ids, ElementsAre("a:block", "b:log"));
  EXPECT_TRUE(complete);

  home.dir().Write(".brindlecot/rules/sub/bad.rules", "rule {\n");
  std::tie(rules, complete) = fallbackRulesFromFilesWithState(false);
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_FALSE(complete);

  // A missing folder is complete and contributes nothing.
  auto [none, none_complete] = fallbackLoadGatingDBRulesWithState(home.dir().Sub("nothing"), false);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_complete);
}

TEST(FallbackRules, FleetFilesMarkTheSourcesIncomplete) {
  testing::TestHome home;
  EXPECT_EQ(fallbackFleetStatus(), std::make_pair(false, true));
  home.dir().Write(".brindlecot/agent.jwt", "x");
  EXPECT_EQ(fallbackFleetStatus(), std::make_pair(true, true));
}

TEST(Fallback, RandomUUIDShape) {
  EXPECT_THAT(fallbackRandomUUID(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(fallbackRandomUUID(), fallbackRandomUUID());
}

TEST(Fallback, BudgetRefusalStandsInEveryModeAndWritesItsAuditRow) {
  testing::TestHome home;
  wire::Request r;
  r.Tool = "Write";
  r.Input = R"({"file_path":")" + home.dir().Sub(".claude/agents/big.md") + R"(","content":")" +
            std::string(60004, 'x') + R"("})";
  r.Client = "claude-code";
  r.SessionID = "s9";
  home.dir().Write(".brindlecot/mode-state.json", R"({"mode":"off"})");
  LocalVerdict v = evalLocalFallback(r, EvalOptions{});
  ASSERT_TRUE(v.result);
  EXPECT_EQ(v.result->Decision, "block");
  EXPECT_EQ(v.result->SourceFile, "agent-budget (native guard)");
  EXPECT_TRUE(v.result->DegradedKnown);
  EXPECT_FALSE(v.result->Degraded);

  EvalOptions complete;
  complete.RequireCompleteGovernance = true;
  complete.LocalFinalAuditOwner = true;
  v = evalLocalFallback(r, complete);
  EXPECT_TRUE(v.result->Degraded);  // a budget refusal is no complete rule evaluation

  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  auto rows = (*store)->QueryAuditRecent(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);  // the final-audit owner wrote none
  EXPECT_EQ((*rows)[0].Source, "hook-fallback");
  EXPECT_EQ((*rows)[0].Decision, "block");
  EXPECT_EQ((*rows)[0].Client, "claude-code");
  EXPECT_EQ((*rows)[0].SessionID, "s9");
  EXPECT_GT((*rows)[0].DurationNS.value_or(0), 0);
}

TEST(Fallback, CompleteGovernanceMarksIncompleteSourcesDegraded) {
  testing::TestHome home;
  home.dir().Write(".brindlecot/rules/p.rules",
                   "rule no-rm {\n  DENY execution\n  MESSAGE \"no\"\n  IF command CONTAINS \"rm\"\n}\n");
  EvalOptions opts;
  opts.RequireCompleteGovernance = true;
  opts.LocalFinalAuditOwner = true;
  auto verdict = [&](const std::string& cmd) { return *evalLocalFallback(bash(cmd), opts).result; };
  EXPECT_EQ(verdict("rm x").Decision, "block");
  EXPECT_FALSE(verdict("rm x").Degraded);
  EXPECT_FALSE(verdict("ls").Degraded);  // no match, but a complete evaluation

  home.dir().Write(".brindlecot/rules/broken.rules", "rule {\n");
  EXPECT_TRUE(verdict("ls").Degraded);
  EXPECT_EQ(verdict("rm x").Decision, "block");  // the good file still counts
  (void)base::RemoveFile(home.dir().Sub(".brindlecot/rules/broken.rules"));

  home.dir().Write(".brindlecot/agent.jwt", "x");
  EXPECT_TRUE(verdict("ls").Degraded);
  (void)base::RemoveFile(home.dir().Sub(".brindlecot/agent.jwt"));

  // Without complete governance the verdict is never marked degraded.
  home.dir().Write(".brindlecot/rules/broken.rules", "rule {\n");
  EXPECT_FALSE(evalLocalFallback(bash("ls"), EvalOptions{}).result->Degraded);
}

TEST(FinalCodexAudit, RecordsTheRefusalOnceUnderTheEvaluationID) {
  testing::TestHome home;
  EvalOutcome o;
  o.state = EvaluationState::kReady;
  o.request = bash("ls");
  o.request->Client = "codex";
  o.result.emplace();
  o.result->Decision = "allow";
  o.result->RuleID = "r1";
  o.eval_id = "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(WriteFinalCodexAudit(o, 2));
  ASSERT_TRUE(WriteFinalCodexAudit(o, 2));  // delivered twice: success, one row
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  auto row = (*store)->QueryAuditByID(o.eval_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Decision, "block");
  EXPECT_FALSE((*row)->RuleID.has_value());
  EXPECT_EQ((*row)->Source, "hook-final");
  EXPECT_EQ((*store)->QueryAuditRecent(10)->size(), 1u);

  EvalOutcome none;
  none.request = bash("ls");
  none.eval_id = "22222222-2222-4333-8444-555555555555";
  ASSERT_TRUE(WriteFinalCodexAudit(none, 0));
  EXPECT_EQ((*(*store)->QueryAuditByID(none.eval_id))->Decision, "allow");

  none.eval_id.clear();
  auto st = WriteFinalCodexAudit(none, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "final Codex audit ID is unavailable");
  EXPECT_TRUE(WriteFinalCodexAudit(EvalOutcome{}, 2));  // no request: nothing to record
}

// The output forms, captured from memory streams.
struct Output {
  int code;
  std::string out, err;
};
Output render(const wire::EvalResult& v, const EvalOptions& opts) {
  char *ob = nullptr, *eb = nullptr;
  size_t ol = 0, el = 0;
  std::FILE* out = ::open_memstream(&ob, &ol);
  std::FILE* err = ::open_memstream(&eb, &el);
  wire::Request req = bash("ls");
  Output o;
  o.code = opts.JSON ? handleDecisionJSON(v, req, opts, out) : handleDecision(v, req, opts, out, err);
  std::fclose(out);
  std::fclose(err);
  o.out.assign(ob, ol);
  o.err.assign(eb, el);
  std::free(ob);
  std::free(eb);
  return o;
}

TEST(VerdictOutput, Forms) {
  testing::TestHome home;  // no dashboard, no fallback configured
  auto verdict = [](std::string d, std::string reason = "", std::string src = "") {
    wire::EvalResult r;
    r.Decision = std::move(d);
    r.Reason = std::move(reason);
    r.SourceFile = std::move(src);
    return r;
  };
  EvalOptions text, json, deferred, fallback_allow, fallback_upper;
  json.JSON = deferred.JSON = fallback_allow.JSON = fallback_upper.JSON = true;
  deferred.DeferAsk = true;
  fallback_allow.AskFallback = "allow";
  fallback_upper.AskFallback = "ALLOW";
  wire::EvalResult ctx = verdict("allow");
  ctx.Context = "x";
  wire::EvalResult degraded = verdict("allow");
  degraded.Degraded = true;
  degraded.DegradedReason = "weird";
  const std::string unreachable =
      "Approval required\\nApproval required — dashboard/ASK channel unreachable; start `orv "
      "serve` or set ask_fallback=\\\"allow\\\" (config [hook].ask_fallback, ORV_ASK_FALLBACK, "
      "or --ask_fallback=allow) to restore fail-open.";
  struct Case {
    const char* name;
    wire::EvalResult v;
    EvalOptions opts;
    int code;
    std::string out, err;
  } cases[] = {
      {"text allow with context", ctx, text, 0,
       "{\"hookSpecificOutput\":{\"additionalContext\":\"x\",\"hookEventName\":\"PreToolUse\"}}\n",
       ""},
      {"text block from a file", verdict("block", "", "a.rules"), text, 2, "",
       "Blocked by Brindlecot governance\nSource: a.rules\n"},
      {"text force", verdict("force", "use ls"), text, 2, "", "use ls\n"},
      {"text ask, dashboard down", verdict("ask"), text, 0,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\","
       "\"permissionDecisionReason\":\"Approval required\"}}\n",
       ""},
      {"text log", verdict("log", "seen"), text, 0, "", ""},
      // A decision outside the known words refuses in both forms.
      {"text unknown decision", verdict("permit", "r"), text, 2, "", "r\n"},
      {"text empty decision", verdict(""), text, 2, "", "Blocked by Brindlecot governance\n"},
      {"json deferred ask", verdict("ask"), deferred, 3,
       "{\"decision\":\"ask\",\"reason\":\"Approval required\",\"source\":\"\"}\n", ""},
      {"json ask, no fallback", verdict("ask"), json, 2,
       "{\"decision\":\"deny\",\"reason\":\"" + unreachable + "\",\"source\":\"\"}\n", ""},
      {"json ask, fallback allow", verdict("ask", "", "s.rules"), fallback_allow, 0,
       "{\"decision\":\"allow\",\"reason\":\"Approval required (ASK channel unreachable; "
       "ask_fallback=allow)\",\"source\":\"s.rules\"}\n",
       ""},
      {"json ask, fallback ALLOW is deny", verdict("ask"), fallback_upper, 2,
       "{\"decision\":\"deny\",\"reason\":\"" + unreachable + "\",\"source\":\"\"}\n", ""},
      {"json block", verdict("block", "", "b.rules"), json, 2,
       "{\"decision\":\"deny\",\"reason\":\"Blocked by Brindlecot governance\",\"source\":"
       "\"b.rules\"}\n",
       ""},
      {"json unknown decision", verdict("Allow"), json, 2,
       "{\"decision\":\"deny\",\"reason\":\"Blocked by Brindlecot governance\",\"source\":\"\"}\n", ""},
      {"json shadow", verdict("shadow", "quiet"), json, 0,
       "{\"decision\":\"allow\",\"reason\":\"quiet\",\"source\":\"\"}\n", ""},
      {"json degraded, fail-closed", degraded, json, 2,
       "{\"decision\":\"deny\",\"reason\":\"governance daemon is DEGRADED (rules not fully "
       "loaded)\",\"source\":\"\"}\n",
       ""},
      {"text degraded, fail-closed", degraded, text, 2, "",
       "orv: governance daemon is DEGRADED (rules not fully loaded); blocking (fail-closed)\nRun: "
       "orv doctor --fix\n"},
  };
  for (const auto& c : cases) {
    Output o = render(c.v, c.opts);
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
  }

  testing::ScopedEnv open("ORV_FAIL_OPEN", "1");
  Output o = render(degraded, text);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err,
            "orv: warning — governance daemon is DEGRADED (rules not fully loaded); allowing "
            "without full governance\nRun: orv doctor --fix\n");
  o = render(degraded, json);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(degradedHint("zero_rules"),
            "No enabled rules are loaded — run: orv rule sync (or check: orv status)");
}

}  // namespace
}  // namespace orv::hook
