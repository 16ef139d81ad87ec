// The lifecycle hooks run in-process through the command-line parser: a
// temporary home, a project folder as working directory, local HTTP servers
// in place of the dashboard and the sound-cue endpoint, and the exit routine
// replaced by one that records the status.
#include "cli/hook/lifecycle.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "cli/probes.h"
#include "config/paths.h"
#include "db/db.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The rule counts as one rule, and session-start's banner reports it as "1 rule active".
constexpr char kOneRule[] =
    "rule block-rm {\n"
    "  DENY execution\n"
    "  MESSAGE \"no rm\"\n"
    "  IF command CONTAINS \"rm -rf\"\n"
    "}\n";
// An ambient rule carries only a message. Session-start lists it in its digest as "- fact-db · The
// store is SQLite", and countRules includes it among the rule headers.
constexpr char kAmbient[] =
    "rule fact-db {\n"
    "  AMBIENT\n"
    "  MESSAGE \"The store is SQLite\"\n"
    "}\n";
// A project settings file with both kinds of comment and trailing commas.
constexpr char kWiredSettings[] =
    "// Claude Code settings\n"
    "{\n"
    "  /* orv governance */\n"
    "  \"hooks\": {\n"
    "    \"PreToolUse\": [\n"
    "      {\"matcher\": \"*\", \"hooks\": [{\"type\": \"command\", \"command\": \"orv hook eval\"},]},\n"
    "    ],\n"
    "  },\n"
    "}\n";

// Answers every request with 200 and records it.
testing::HttpReply okReply(const testing::HttpExchange&) { return {200, "{\"ok\":true}"}; }

// This is the outcome of one in-process hook run. exit_code stays empty if the command never calls
// the exit function it was given.
struct HookRun {
  std::optional<int> exit_code;  // what the command ended the process with
  std::string out;
  std::string err;
  // elapsed covers only Execute, so no process start-up is included, unlike the end-to-end test.
  std::chrono::milliseconds elapsed{0};
};

using Builder = std::unique_ptr<cmdline::Command> (*)(lifecycleExitFunc);

// The fixture clears every ORV_ variable the hooks read and creates the project folder inside the
// temporary home. It then makes that folder the working directory for the test's lifetime.
class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    for (const char* name : {"ORV_CLIENT", "ORV_SESSION_ID", "ORV_SERVE_PORT", "ORV_SFX_PORT",
                             "ORV_SFX_DISABLED", "ORV_SESSION_BANNER", "ORV_DB_PATH"}) {
      // Each variable is unset through a ScopedEnv, and its earlier value comes back when the
      // entry is destroyed.
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    project_ = home_.dir().Sub("proj");
    EXPECT_TRUE(base::MkdirAll(project_));
    // cwd_ is emplaced only after the folder exists. Because cwd_ is declared last, it is
    // destroyed first, so the old working directory is restored before the other members go.
    cwd_.emplace(project_);
  }
  // std::vector's own destructor promises no element order, so the explicit pop_back loop is what
  // guarantees reverse restoration.
  ~LifecycleTest() override {
    // Restore in reverse, so a variable set twice gets its first value back.
    while (!env_.empty()) env_.pop_back();
  }

  // Setting a name again stacks a new ScopedEnv over the previous one instead of replacing it.
  // Both are undone in reverse by the destructor.
  void Set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }
  // The path is relative to the temporary home, and the full path written is returned;
  // CheckHookWiringGoNamesTheLayer compares against it.
  std::string Write(const std::string& rel, const std::string& content) {
    return home_.dir().Write(rel, content);
  }
  // The rule goes into the project's own rules folder, where countRules and the banner find it.
  void AddProjectRule() { Write("proj/.brindlecot/rules/main.rules", kOneRule); }

  // `orv hook <sub> args...` with stdin, through a root and a hook group.
  HookRun Run(Builder build, std::vector<std::string> args, const std::string& stdin_text = "") {
    HookRun r;
    // Errors and usage are silenced so the streams hold only what the hook itself writes, which
    // lets the tests compare them exactly.
    auto root = cmdline::Command::New({.use = "orv", .silence_errors = true, .silence_usage = true});
    auto* hook = root->AddCommand({.use = "hook"});
    // The exit function records the status in r instead of ending the test process. This is how
    // exit status 2 from health is observed.
    auto* sub = hook->AddCommand(build([&r](int code) { r.exit_code = code; }));
    // The command path is prefixed here, so callers pass only flags, for example {"--client", "
    // codex "}.
    args.insert(args.begin(), {"hook", sub->Name()});
    std::istringstream in(stdin_text);
    std::ostringstream out, err;
    root->SetIn(&in);
    root->SetOut(&out);
    root->SetErr(&err);
    const auto start = std::chrono::steady_clock::now();
    // Execute is expected to succeed even when the hook's status is 2, because the status goes
    // through the exit function rather than the return value.
    EXPECT_TRUE(root->Execute(args));
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // This opens the store at config::DBPath(), which follows ORV_DB_PATH and the home. It reads up
  // to 50 recent rows and closes the store. On a failed open or query it returns no rows, and a
  // failed open also fails the test.
  std::vector<db::AuditRow> AuditRows() {
    auto store = db::Open(config::DBPath());
    EXPECT_TRUE(store);
    if (!store) return {};
    auto rows = (*store)->QueryAuditRecent(50);
    (void)(*store)->Close();
    return rows ? *rows : std::vector<db::AuditRow>{};
  }

  testing::TestHome home_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::string project_;
  std::optional<testing::ScopedCwd> cwd_;
};

// ---- health ----

TEST_F(LifecycleTest, HealthInEmptyHomeAsksForAttention) {
  // With no settings, no store and no rules, health reports all three problems on stderr, writes
  // nothing to stdout and exits with 2.
  HookRun r = Run(newHookHealthCmd, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "\n⚠  ORV governance needs attention:\n\n"
            "   • Governance is not set up yet — run: orv init --client=claude-code\n"
            "   • No rule store at " + config::DBPath() + " — run: orv init\n"
            "   • No governance rules found — run: orv init\n"
            "\nRun: orv init  (then restart Claude Code)\n\n");
}

TEST_F(LifecycleTest, HealthWiredWithOneRuleIsSilent) {
  Write("proj/.claude/settings.json", kWiredSettings);
  AddProjectRule();
  // Opening the store creates it, which is the same file init would leave. With wiring, a rule and
  // a store, health has nothing to say.
  ASSERT_TRUE(db::Open(config::DBPath()));  // the store init leaves
  HookRun r = Run(newHookHealthCmd, {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(LifecycleTest, HealthNamesASettingsFileWithoutTheHook) {
  // A settings file without the PreToolUse hook gets its own bullet. The project rule keeps the
  // no-rules bullet out of the report.
  Write("proj/.claude/settings.json", "{\"hooks\": {}}");
  AddProjectRule();
  HookRun r = Run(newHookHealthCmd, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("   • orv hook not registered — run: orv init\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("No governance rules")));
}

// ---- the probes health is built from ----

TEST_F(LifecycleTest, CheckHookWiringGoNamesTheLayer) {
  const std::string hook = "{\"hooks\":{\"PreToolUse\":[{\"hooks\":[{\"command\":\"orv hook eval\"}]}]}}";
  // With no settings file in any layer, the message differs from the one for files that exist
  // without the hook.
  EXPECT_EQ(checkHookWiringGo(project_),
            std::make_pair(false, std::string("no .claude/settings.json found — run: orv init "
                                              "--client=claude-code")));
  // Only the local layer registers the hook, so its path is returned even though the project file
  // also exists.
  const std::string local = Write("proj/.claude/settings.local.json", hook);
  const std::string project = Write("proj/.claude/settings.json", "{}");
  EXPECT_EQ(checkHookWiringGo(project_), std::make_pair(true, local));
  // Once both project layers register the hook, the project file wins over the local one.
  Write("proj/.claude/settings.json", hook);
  EXPECT_EQ(checkHookWiringGo(project_), std::make_pair(true, project));
  // A registering global file wins over both project layers and is reported by a fixed label
  // rather than by its path.
  Write(".claude/settings.json", hook);
  EXPECT_EQ(checkHookWiringGo(project_),
            std::make_pair(true, std::string("~/.claude/settings.json — global")));
  // All three files exist but none registers the hook, which gives the not-registered message.
  Write("proj/.claude/settings.json", "{}");
  Write("proj/.claude/settings.local.json", "{}");
  Write(".claude/settings.json", "{}");
  EXPECT_EQ(checkHookWiringGo(project_),
            std::make_pair(false, std::string("PreToolUse hook not registered in any settings "
                                              "layer — run: orv init")));
}

TEST_F(LifecycleTest, CountRulesPrefersTheStore) {
  // With no rule files and no store, the count is 0 and the text is empty.
  EXPECT_EQ(countRules(project_), std::make_pair(int64_t{0}, std::string()));
  AddProjectRule();
  Write("proj/.brindlecot/rules/more.rules", std::string(kOneRule) + kAmbient);
  // The count is 1 from main.rules plus 2 from more.rules, which holds kOneRule followed by
  // kAmbient, for 3 in total.
  EXPECT_EQ(countRules(project_).first, 3);  // headers, ambient ones included
  {
    // Once the store holds a rule, its count of 1 replaces the 3 found in files.
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store);
    db::Rule rule;
    rule.ID = "stored";
    rule.Decision = "block";
    rule.Target = "execution";
    ASSERT_TRUE((*store)->UpsertRule(rule));
    ASSERT_TRUE((*store)->Close());
  }
  EXPECT_EQ(countRules(project_).first, 1);
}

// ---- session-start ----

TEST_F(LifecycleTest, SessionStartPrintsTheBannerAndRecordsTheOpening) {
  // The banner names the default port; something answering there would
  // change it.
  if (lifecycleDashboardUp("http://127.0.0.1:5599", 400ms)) GTEST_SKIP() << "port 5599 in use";
  // The rule makes the banner say "1 rule active". Nothing answers on 5599, so the URL carries the
  // serve hint.
  AddProjectRule();
  HookRun r = Run(newHookSessionStartCmd, {},
                  R"({"session_id":"s-1","transcript_path":"/t/x.jsonl"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            R"j({"systemMessage":"ORV: 1 rule active · Dashboard: http://127.0.0.1:5599 (run: orv serve)"})j");
  // Session-start writes exactly one row, marking the opening.
  auto rows = AuditRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Tool, "__session");
  EXPECT_EQ(rows[0].Input,
            R"({"cwd":")" + project_ + R"(","event":"open","transcript_path":"/t/x.jsonl"})");
  EXPECT_EQ(rows[0].Decision, "allow");
  EXPECT_EQ(rows[0].Source, "cli");
  EXPECT_EQ(rows[0].Client, "claude-code");
  EXPECT_EQ(rows[0].SessionID, "s-1");
  // An opening has no duration, so the row records 0.
  EXPECT_EQ(rows[0].DurationNS, 0);
  // The ID must have the form of a random UUID: version nibble 4, and a variant nibble of 8, 9, a
  // or b.
  EXPECT_THAT(rows[0].ID, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                       "[0-9a-f]{12}"));
}

TEST_F(LifecycleTest, SessionStartBannerDigestAndSwitch) {
  // A dashboard answers on ORV_SERVE_PORT, so the banner ends with its URL and no serve hint.
  testing::LocalHttpServer dash(okReply);
  Set("ORV_SERVE_PORT", std::to_string(dash.port()));
  const std::string up = "Dashboard: " + dash.url();
  // The other folder has no rules, and the store opens, so the count is known to be 0 and the
  // banner warns.
  const std::string other = home_.dir().Sub("other");
  ASSERT_TRUE(base::MkdirAll(other));

  // No rules anywhere, the store opened: known to be 0.
  EXPECT_EQ(lifecycleBuildSessionStartBanner(other),
            "ORV: ⚠ NOT enforcing here — 0 rules apply to this directory · run `orv init` to "
            "govern it · " + up);
  // The cwd given on standard input decides, and the digest rides along.
  AddProjectRule();
  // With the ambient rule added the project now has two rules, and the ambient one feeds the
  // digest.
  Write("proj/.brindlecot/rules/mem_arch.rules", kAmbient);
  // The cwd is given on stdin, so the project is chosen by the input rather than by the working
  // directory.
  HookRun r = Run(newHookSessionStartCmd, {}, R"({"cwd":")" + project_ + R"("})");
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["systemMessage"], "ORV: 2 rules active · " + up);
  EXPECT_EQ((*doc)["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_THAT((*doc)["hookSpecificOutput"]["additionalContext"].get<std::string>(),
              HasSubstr("- fact-db · The store is SQLite"));
  // The order of keys in the parsed document shows that the hook-specific part is written before
  // the banner.
  EXPECT_EQ(doc->begin().key(), "hookSpecificOutput");

  // The project switches the banner off; the environment brings it back.
  Write("proj/.brindlecot/config.toml",
        "[other]\nsession_banner = true\n[hook]\n# note\nsession_banner = false # quiet\n");
  // The [other] section also sets session_banner, but only the [hook] value counts, so the banner
  // is gone while the digest stays.
  r = Run(newHookSessionStartCmd, {}, "");
  EXPECT_THAT(r.out, Not(HasSubstr("systemMessage")));
  EXPECT_THAT(r.out, HasSubstr("additionalContext"));
  // The environment variable overrides the project's config.toml in both directions.
  Set("ORV_SESSION_BANNER", "1");
  EXPECT_EQ(lifecycleBuildSessionStartBanner(project_), "ORV: 2 rules active · " + up);
  // With the banner off and the ambient file removed, there is neither banner nor digest, and the
  // hook prints nothing at all.
  Set("ORV_SESSION_BANNER", "0");
  (void)base::RemoveFile(home_.dir().Sub("proj/.brindlecot/rules/mem_arch.rules"));
  r = Run(newHookSessionStartCmd, {}, "");
  EXPECT_EQ(r.out, "");  // neither banner nor digest: nothing at all
  EXPECT_EQ(r.exit_code, 0);
}

// Only a key directly under a [hook] header turns the banner off, and only when its value is the
// bare word false. A quoted "false", another section, a top-level key or [hook.x] leaves the
// banner on.
TEST_F(LifecycleTest, SessionBannerSwitchReadsOnlyTheHookSection) {
  AddProjectRule();
  struct Case {
    const char* config;
    bool want;
  } cases[] = {
      {"[hook]\nsession_banner = false\n", false},
      {"  [hook]  \n  session_banner=false#x\n", false},
      {"[hook]\nsession_banner = \"false\"\n", true},
      {"[hook]\nsession_banner = true\nsession_banner = false\n", true},  // the first key decides
      {"[hooks]\nsession_banner = false\n", true},
      {"session_banner = false\n", true},
      {"[hook.x]\nsession_banner = false\n", true},
      {"[hook]\nother = 1\n[x]\n[hook]\nsession_banner = false\n", false},
  };
  // The same file is rewritten for each case, so each result depends only on that case's text.
  for (const auto& c : cases) {
    Write("proj/.brindlecot/config.toml", c.config);
    EXPECT_EQ(lifecycleSessionBannerEnabled(project_), c.want) << c.config;
  }
}

// A store that cannot open: nothing is reported, the count is unknown.
TEST_F(LifecycleTest, StoreThatDoesNotOpenIsSilent) {
  // The dashboard is up, so any difference in the banner comes from the store alone.
  testing::LocalHttpServer dash(okReply);
  Set("ORV_SERVE_PORT", std::to_string(dash.port()));
  // A folder at the store path cannot be opened as a store.
  const std::string not_a_store = home_.dir().Sub("store-is-a-folder");
  ASSERT_TRUE(base::MkdirAll(not_a_store));
  Set("ORV_DB_PATH", not_a_store);
  // The pair (0, false) means the count is unknown rather than zero.
  EXPECT_EQ(lifecycleResolveEffectiveRuleCount(project_), std::make_pair(int64_t{0}, false));
  HookRun r = Run(newHookSessionStartCmd, {}, R"({"session_id":"s"})");
  EXPECT_EQ(r.exit_code, 0);
  // When the count is unknown, the banner says "governance active" with no number and no warning.
  EXPECT_EQ(r.out, R"({"systemMessage":"ORV: governance active · Dashboard: )" + dash.url() + R"("})");
  EXPECT_EQ(r.err, "");
  // Session-writing commands stay silent with exit 0 even though they cannot record their rows.
  for (Builder b : std::initializer_list<Builder>{newHookPreCompactCmd, newHookSessionEndCmd,
                                                  newHookPostEvalCmd}) {
    r = Run(b, {}, R"({"session_id":"s","tool_use_id":"t"})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  // Rule files are counted even when the store fails, which gives (1, true).
  AddProjectRule();  // the rule files still count
  EXPECT_EQ(lifecycleResolveEffectiveRuleCount(project_), std::make_pair(int64_t{1}, true));
}

// ---- the event commands ----

TEST_F(LifecycleTest, SessionEndRecordsTheRowAndNotifiesTheDashboard) {
  testing::LocalHttpServer dash(okReply);
  // The port is surrounded by spaces to check that it is trimmed before use, as SmallForms also
  // shows for " 6000 ".
  Set("ORV_SERVE_PORT", " " + std::to_string(dash.port()) + " ");
  // The token file is in the dashboard's JSON form, and its token field becomes the
  // x-brindlecot-token header.
  Write(".brindlecot/dashboard.token", R"({"token":"tok-1","created_at":1})");
  // The --client value is trimmed to codex, and the camelCase names sessionId and transcriptPath
  // are accepted on stdin.
  HookRun r = Run(newHookSessionEndCmd, {"--client", " codex "},
                  R"({"sessionId":"a1b2c3d4-e5f6-7890-abcd-ef0123456789","transcriptPath":"/t.jsonl"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");

  auto rows = AuditRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Tool, "__session");
  EXPECT_EQ(rows[0].Input, R"({"cwd":")" + project_ + R"(","event":"end","transcript_path":"/t.jsonl"})");
  EXPECT_EQ(rows[0].Source, "cli");
  EXPECT_EQ(rows[0].Client, "codex");
  EXPECT_EQ(rows[0].SessionID, "a1b2c3d4-e5f6-7890-abcd-ef0123456789");

  // The test waits up to 2 seconds for the notice before inspecting it.
  ASSERT_TRUE(dash.WaitForRequests(1, 2s));
  const auto req = dash.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/notify-eval");
  EXPECT_EQ(req.headers.at("x-brindlecot-token"), "tok-1");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  // agent_id is the first 8 characters of the session ID with dashes removed, and session_key is
  // client:agent_id. Keys appear in sorted order, and ts_ms is a 13-digit millisecond time.
  EXPECT_THAT(req.body,
              MatchesRegex(R"(\{"lifecycle":\[\{"agent_id":"a1b2c3d4","client":"codex","event":"end",)"
                           R"("session_id":"a1b2c3d4-e5f6-7890-abcd-ef0123456789",)"
                           R"("session_key":"codex:a1b2c3d4","ts_ms":[0-9]{13}\}\]\})"));
}

TEST_F(LifecycleTest, EventCommandsWithoutASession) {
  testing::LocalHttpServer dash(okReply);
  Set("ORV_SERVE_PORT", std::to_string(dash.port()));
  Set("ORV_SESSION_ID", "env-session");
  // A bare token is not the dashboard's file format: no header.
  Write(".brindlecot/dashboard.token", "bare-token\n");
  // Pre-compact reports its event as "compact", while the other two commands use their own names.
  const std::pair<Builder, std::string> commands[] = {{newHookPreCompactCmd, "compact"},
                                                      {newHookStopCmd, "stop"},
                                                      {newHookSubagentStopCmd, "subagent-stop"}};
  // n is the running count of notices, one per command, which WaitForRequests waits for.
  size_t n = 0;
  for (const auto& [build, event] : commands) {
    // The input is not JSON, so none of these commands receives a session ID on stdin.
    HookRun r = Run(build, {}, "not json");
    EXPECT_EQ(r.exit_code, 0) << event;
    ASSERT_TRUE(dash.WaitForRequests(++n, 2s)) << event;
    const auto req = dash.requests().back();
    EXPECT_EQ(req.headers.count("x-brindlecot-token"), 0u);
    // With no session ID, the notice sends null and the fallback key "claude-code:solo". The
    // client defaults to claude-code.
    EXPECT_THAT(req.body, MatchesRegex(R"(\{"lifecycle":\[\{"client":"claude-code","event":")" +
                                       event +
                                       R"(","session_id":null,"session_key":"claude-code:solo",)"
                                       R"("ts_ms":[0-9]+\}\]\})"));
    auto rows = AuditRows();
    ASSERT_FALSE(rows.empty());
    // rows[0] must be the row this command just wrote. Its input holds only cwd and event, with no
    // transcript_path.
    EXPECT_EQ(rows[0].Input, R"({"cwd":")" + project_ + R"(","event":")" + event + R"("})");
    EXPECT_EQ(rows[0].SessionID, "env-session");  // the row falls back to the environment
  }
}

// ---- post-eval ----

class PostEvalTest : public LifecycleTest {
 protected:
  // Both the dashboard and the sound-cue endpoint are local servers that answer 200 and record
  // what they receive.
  PostEvalTest() {
    Set("ORV_SERVE_PORT", std::to_string(dash_.port()));
    Set("ORV_SFX_PORT", std::to_string(sfx_.port()));
  }
  // The notice sent for one input (none when nothing was sent).
  std::optional<base::json::OrderedJson> Notice(const std::string& input) {
    // The request count taken before the run is how Notice tells whether this run sent anything.
    const size_t before = dash_.requests().size();
    HookRun r = Run(newHookPostEvalCmd, {}, input);
    EXPECT_EQ(r.exit_code, 0);
    if (dash_.requests().size() == before) return std::nullopt;
    auto doc = base::json::Parse(dash_.requests().back().body);
    EXPECT_TRUE(doc);
    return doc ? std::optional(*doc) : std::nullopt;
  }
  testing::LocalHttpServer dash_{okReply};
  testing::LocalHttpServer sfx_{okReply};
};

// output_tokens is the length in UTF-16 units divided by 4 and rounded up. For example,
// "abcdefghij" is 10 units and gives 3, and compact {"a":1} is 7 units and gives 2. A null
// response gives 0. duration_ms is rounded, so 12.5 becomes 13. A negative or string duration is
// left out.
TEST_F(PostEvalTest, OutputTokensAndDuration) {
  struct Case {
    std::string members;
    int64_t tokens;
    std::optional<int64_t> duration;
  } cases[] = {
      {R"("tool_response":"abcdefghij","duration_ms":12.5)", 3, 13},
      {R"("tool_response":{"a": 1},"durationMs":-1)", 2, std::nullopt},
      {R"("tool_response":null,"duration_ms":0)", 0, 0},
      {R"("duration_ms":"5")", 0, std::nullopt},
      {R"("toolResponse":{"b":[1.50,true],"a":"<&>"})", 7, std::nullopt},  // {"a":"<&>","b":[1.5,true]}
      {R"("tool_response":"😀😀")", 1, std::nullopt},                      // 4 UTF-16 units
  };
  for (const auto& c : cases) {
    auto notice = Notice(R"({"tool_use_id":"tu-1",)" + c.members + "}");
    ASSERT_TRUE(notice) << c.members;
    EXPECT_EQ((*notice)["tool_use_id"], "tu-1");
    EXPECT_EQ((*notice)["output_tokens"], c.tokens) << c.members;
    EXPECT_TRUE((*notice)["ts_ms"].is_number_integer());
    if (c.duration) {
      EXPECT_EQ((*notice)["duration_ms"], *c.duration) << c.members;
    } else {
      EXPECT_FALSE(notice->contains("duration_ms")) << c.members;
    }
  }
  // The body is the last case's notice: 1 token, keys sorted, and no duration.
  const auto req = dash_.requests().back();
  EXPECT_EQ(req.target, "/api/notify-tool-complete");
  EXPECT_THAT(req.body, MatchesRegex(R"(\{"output_tokens":1,"tool_use_id":"tu-1","ts_ms":[0-9]+\})"));
  // None of these inputs has a tool name, and without one no cue is sent.
  EXPECT_TRUE(sfx_.requests().empty());  // no tool name, no cue
}

TEST_F(PostEvalTest, NothingForEmptyOrNonObjectInput) {
  // Empty, blank, array, truncated and plain-string inputs are all ignored without a notice.
  for (const char* input : {"", "  \n", "[1,2]", "{\"tool_use_id\":", "\"x\""}) {
    EXPECT_FALSE(Notice(input)) << input;
  }
  // An empty tool_use_id counts as none, so no notice is sent.
  EXPECT_FALSE(Notice(R"({"tool_use_id":"","tool_response":"x"})"));
  EXPECT_TRUE(sfx_.requests().empty());
}

// The cue carries the beginning of the agent's commands and paths: another
// user listening on its port gets none of it.
TEST_F(PostEvalTest, SoundCueGoesToNoOtherUsersListener) {
  // The helper returns nothing when it cannot listen as another user, and the test is then
  // skipped.
  auto theirs = testing::LocalHttpServerOfAnotherUser(okReply);
  if (!theirs) GTEST_SKIP() << "needs root to listen as another user";
  Set("ORV_SFX_PORT", std::to_string(theirs->port()));
  (void)Notice(R"({"tool_name":"Bash","tool_input":{"command":"export TOKEN=s3cr3t"}})");
  EXPECT_TRUE(theirs->requests().empty());
}

// Query values are form-encoded, with keys in sorted order. A slash path is cut to its base name,
// while the backslash path is kept whole and encoded. Commands are cut to 64 characters and
// patterns to 32. Empty strings and non-string values are dropped. A non-object tool_input
// contributes nothing.
TEST_F(PostEvalTest, SoundCueQuery) {
  struct Case {
    std::string input;
    std::string query;
  } cases[] = {
      {R"({"tool_name":"Read","tool_input":{"file_path":"src/app/main.go"}})",
       "path=main.go&tool=Read"},
      {R"({"toolName":"Read","tool_input":{"file_path":"C:\\src\\x.go"}})",
       "path=C%3A%5Csrc%5Cx.go&tool=Read"},
      {R"({"tool_name":"Bash","tool_input":{"command":")" + std::string(100, 'a') + R"("}})",
       "command=" + std::string(64, 'a') + "&tool=Bash"},
      {R"({"tool_name":"Grep","tool_input":{"pattern":")" + std::string(40, 'p') +
           R"(","query":"a b&c","url":"","file_path":5}})",
       "pattern=" + std::string(32, 'p') + "&query=a+b%26c&tool=Grep"},
      {R"({"tool_name":"Web","tool_input":"not an object","toolInput":{"url":"http://x"}})",
       "tool=Web"},  // the first key present is taken, whatever it holds
  };
  for (const auto& c : cases) {
    const size_t before = sfx_.requests().size();
    Run(newHookPostEvalCmd, {}, c.input);
    // Exactly one cue is sent per run.
    ASSERT_EQ(sfx_.requests().size(), before + 1) << c.input;
    const auto req = sfx_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/sfx?" + c.query) << c.input;
    EXPECT_EQ(req.body, "");
    // No header of its own: only what HTTP needs to frame the request.
    std::vector<std::string> names;
    for (const auto& [name, value] : req.headers) names.push_back(name);
    // The request must carry only the host and content-length headers.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("host", "content-length")) << c.input;
  }
  // None of the inputs in the table has a tool use ID, so the dashboard received nothing.
  EXPECT_TRUE(dash_.requests().empty());  // no tool use id, no notice

  // The switch silences the cue only.
  Set("ORV_SFX_DISABLED", "1");
  // With the cue disabled, the notice is still sent, and the cue count stays at the number of
  // table cases.
  EXPECT_TRUE(Notice(R"({"tool_use_id":"t","tool_name":"Read"})"));
  EXPECT_EQ(sfx_.requests().size(), std::size(cases));
}

TEST(LifecycleRoutines, SmallForms) {
  // The variable is unset first so that each inner ScopedEnv restores to the unset state.
  testing::ScopedEnv port("ORV_SERVE_PORT", std::nullopt);
  struct {
    const char* value;
    int want;
  } ports[] = {{"", 5599}, {"abc", 5599}, {"0", 5599}, {"-5", 5599}, {" 6000 ", 6000},
               {"+7000", 7000}, {"80x", 5599}};
  for (const auto& p : ports) {
    testing::ScopedEnv set("ORV_SERVE_PORT", std::string(p.value));
    EXPECT_EQ(lifecycleServePort(), p.want) << p.value;
  }
  // These are ceil(units / 4) values: 0 units gives 0, and 2 units gives 1 both for "ab" and for
  // two invalid bytes.
  EXPECT_EQ(lifecycleOutputTokens(""), 0);
  EXPECT_EQ(lifecycleOutputTokens("ab"), 1);
  EXPECT_EQ(lifecycleOutputTokens("\xff\xfe"), 1);  // each invalid byte one unit
  EXPECT_EQ(lifecycleAgentIDFromSessionID("a1-b2"), "a1b2");
  // An ID made only of dashes leaves an empty agent ID.
  EXPECT_EQ(lifecycleAgentIDFromSessionID("--"), "");
  // The dashboard's session keys count characters; a byte cut split the third.
  EXPECT_EQ(lifecycleAgentIDFromSessionID("日本語-日本語-日本語"), "日本語日本語日本");
  {
    // A port value containing an @ would change the URL's authority, so no URL is built and no cue
    // is sent.
    testing::ScopedEnv sfx("ORV_SFX_PORT", std::string("1@example.com"));
    EXPECT_EQ(lifecycleSfxURL("tool=x"), std::nullopt);  // never off this machine
  }
  testing::ScopedEnv sfx("ORV_SFX_PORT", std::nullopt);
  EXPECT_EQ(lifecycleSfxURL("tool=x"), "http://127.0.0.1:8080/sfx?tool=x");
}

// ---- dead endpoints ----

// Every lifecycle hook, against a refused port and against one that accepts
// but never answers, ends with 0 within its deadlines plus a margin.
TEST_F(LifecycleTest, DeadEndpointsAreBoundedByTheirDeadlines) {
  // The rule gives session-start a count, so its deadline is spent only on the dashboard probe.
  AddProjectRule();
  constexpr auto kMargin = 1000ms;
  struct Case {
    Builder build;
    std::string input;
    // The deadlines are the library's own timeout constants. Post-eval may wait for both the cue
    // and the notice.
    std::chrono::milliseconds deadlines;  // the network waits it may take
  } cases[] = {
      {newHookPostEvalCmd, R"({"tool_use_id":"t","tool_name":"Bash","tool_response":"x"})",
       kLifecycleSfxTimeout + kLifecycleNoticeTimeout},
      {newHookSessionStartCmd, R"({"session_id":"s"})", kLifecycleHealthProbeTimeout},
      {newHookPreCompactCmd, R"({"session_id":"s"})", kLifecycleNoticeTimeout},
      {newHookSessionEndCmd, R"({"session_id":"s"})", kLifecycleNoticeTimeout},
      {newHookStopCmd, R"({"session_id":"s"})", kLifecycleNoticeTimeout},
      {newHookSubagentStopCmd, R"({"session_id":"s"})", kLifecycleNoticeTimeout},
  };
  testing::SilentListener silent;
  // The refused port fails at once, while the silent one makes each call wait out its timeout.
  for (int port : {testing::ClosedPort(), silent.port()}) {
    Set("ORV_SERVE_PORT", std::to_string(port));
    Set("ORV_SFX_PORT", std::to_string(port));
    for (const auto& c : cases) {
      HookRun r = Run(c.build, {}, c.input);
      EXPECT_EQ(r.exit_code, 0) << c.input;
      EXPECT_LT(r.elapsed, c.deadlines + kMargin) << c.input << " port " << port;
      // The lower bound applies only to the silent peer. A refused connection returns at once, so
      // it cannot show the full wait.
      if (port == silent.port()) {
        // The silent peer was really waited for, up to the deadline.
        EXPECT_GE(r.elapsed, c.deadlines - 50ms) << c.input;
      }
    }
  }
  // ORV_SERVE_PORT is still the silent port here. Because the dashboard probe fails, the banner
  // keeps the serve hint.
  HookRun r = Run(newHookSessionStartCmd, {}, "");
  EXPECT_THAT(r.out, HasSubstr("(run: orv serve)"));
}

}  // namespace
}  // namespace orv::cli
