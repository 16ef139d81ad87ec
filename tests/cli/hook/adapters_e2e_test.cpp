// The built orv binary as each AI client runs it: `orv hook <adapter>` with
// the client's own payload on standard input, against a project's .rules
// files (the in-process fallback, no daemon), a stand-in daemon for the
// daemon-only Antigravity road, and the real daemon once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/fs.h"
#include "cli/codex/spans.h"
#include "config/paths.h"
#include "db/db.h"
#include "hook/fake_daemon.h"
#include "hook/fake_dashboard.h"
#include "cli/hook/adapters_testing.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Five rules shared by every adapter test: no-rm, ask-push and force-dir match shell commands,
// while no-env and ask-deploy match write paths. Each adapter's expected output below is traced
// against these.
constexpr char kRules[] =
    "rule no-rm {\n  DENY execution\n  MESSAGE \"rm -rf is not allowed\"\n"
    "  IF command CONTAINS \"rm -rf\"\n}\n"
    "rule ask-push {\n  ASK execution\n  MESSAGE \"pushing needs approval\"\n  PROMPT \"push?\"\n"
    "  IF command CONTAINS \"git push\"\n}\n"
    "rule force-dir {\n  FORCE execution\n  MESSAGE \"use ls\"\n  SUBSTITUTE \"ls -la\"\n"
    "  IF command CONTAINS \"dir /w\"\n}\n"
    "rule no-env {\n  DENY write\n  MESSAGE \"no .env writes\"\n  IF path CONTAINS \".env\"\n}\n"
    "rule ask-deploy {\n  ASK write\n  MESSAGE \"deploy needs approval\"\n  PROMPT \"ok?\"\n"
    "  IF path CONTAINS \"deploy/\"\n}\n";

// One table row holds the stdin body, the expected exit code, the exact stdout and any extra
// environment entries.
struct Case {
  const char* name;
  std::string body;
  int code;
  std::string out;
  std::vector<std::string> env = {};
};

// A project with rules and no daemon: every call is judged by the
// in-process fallback; no dashboard listens.
class Adapter : public ::testing::Test {
 protected:
  // Installs the rules as the project's rule file in the fresh test home. No store rows exist, so
  // these files alone decide.
  Adapter() { home_.dir().Write(".brindlecot/rules/project.rules", kRules); }

  // Every run disables daemon autostart and points the dashboard and serve port at the fixture's
  // fields. Tests overwrite those fields before calling run to reach a fake dashboard. Extra flags
  // follow the adapter name.
  orv::testing::OrvRun run(const std::string& adapter, const std::string& body,
                           std::vector<std::string> env = {},
                           std::vector<std::string> flags = {}) {
    env.insert(env.end(), {"ORV_NO_AUTOSTART=1", "ORV_DASHBOARD_URL=" + dashboard_url_,
                           "ORV_SERVE_PORT=" + serve_port_});
    std::vector<std::string> args = {"hook", adapter};
    args.insert(args.end(), flags.begin(), flags.end());
    return orv::testing::RunOrv(args, env, body);
  }

  void expectTable(const std::string& adapter, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // stderr is shown only when the exit code differs.
      auto r = run(adapter, c.body, c.env);
      EXPECT_EQ(r.exit_code, c.code) << adapter << ": " << c.name << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << adapter << ": " << c.name;
    }
  }

  // Reopens the store on each call so that rows written by the child processes are seen. A store
  // that cannot be opened or read yields no rows.
  std::vector<db::AuditRow> auditRows() {
    auto store = db::Open(config::DBPath());
    if (!store) return {};
    auto rows = (*store)->QueryAuditRecent(100);
    return rows ? *rows : std::vector<db::AuditRow>{};
  }

  // Declared before home_, so the environment is cleaned before the test home is set up.
  adaptertest::CleanOrvEnv clean_;
  orv::testing::TestHome home_;
  // Port 1 has no listener, so an ask cannot reach a dashboard and each adapter falls back to its
  // own answer.
  std::string dashboard_url_ = "http://127.0.0.1:1";  // nothing listens there
  std::string serve_port_ = "1";
};

TEST(HookGroup, EveryAdapterIsRegisteredInOrder) {
  adaptertest::CleanOrvEnv clean;
  orv::testing::TestHome home;
  auto r = orv::testing::RunOrv({"hook", "--help"});
  ASSERT_EQ(r.exit_code, 0);
  // The two-space indent limits matches to the command lines of the help text. Each later search
  // starts where the previous match was found, so a name listed out of order is not found.
  size_t at = r.out.find("  eval ");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : {"opencode", "antigravity", "codex", "cursor", "grok", "grok-bot", "copilot"}) {
    const size_t next = r.out.find(std::string("\n  ") + name + " ", at);
    EXPECT_NE(next, std::string::npos) << name << " missing or out of order";
    if (next != std::string::npos) at = next;
  }
  // Positional arguments are a usage error where the client sends none.
  r = orv::testing::RunOrv({"hook", "cursor", "extra"}, {}, "");
  // cursor refuses a stray argument with exit 1, while opencode accepts one and answers its empty
  // stdin with exit 0.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("unknown command \"extra\" for \"orv hook cursor\""));
  r = orv::testing::RunOrv({"hook", "opencode", "extra"}, {"ORV_NO_AUTOSTART=1"}, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Adapter, Cursor) {
  // One MiB of 'a' plus the JSON around it, which is over the limit.
  const std::string oversized = R"({"command":")" + std::string(1 << 20, 'a') + "\"}";
  // The cursor adapter exits 0 for every verdict and carries the verdict in permission; only input
  // it cannot read or accept exits 2. Exactly "1" turns on fail-open, "true" does not. An
  // after-event is still evaluated and audited but answered allow.
  expectTable("cursor", {
      {"deny", R"({"hook_event_name":"beforeShellExecution","command":"rm -rf /x","conversation_id":"cv1"})", 0,
       "{\"permission\":\"deny\",\"user_message\":\"[orv] Blocked by rule 'no-rm': rm -rf is not allowed\","
       "\"agent_message\":\"This action was blocked by Brindlecot governance rule 'no-rm'. rm -rf is not allowed\"}\n"},
      {"ask, no dashboard: Cursor's dialog", R"({"hook_event_name":"beforeShellExecution","command":"git push"})", 0,
       "{\"permission\":\"ask\",\"user_message\":\"[orv] Approval required (rule 'ask-push'): pushing needs approval\"}\n"},
      {"force", R"({"hook_event_name":"beforeShellExecution","command":"dir /w"})", 0,
       "{\"permission\":\"deny\",\"user_message\":\"[orv] Redirected by rule 'force-dir': use ls — run instead: ls -la\","
       "\"agent_message\":\"Brindlecot rule 'force-dir' blocks this. Run this instead: ls -la\"}\n"},
      {"allow", R"({"hook_event_name":"beforeShellExecution","command":"ls"})", 0, "{\"permission\":\"allow\"}\n"},
      {"preToolUse write", R"({"hook_event_name":"preToolUse","tool_name":"Write","tool_input":{"file_path":"/p/.env"}})", 0,
       "{\"permission\":\"deny\",\"user_message\":\"[orv] Blocked by rule 'no-env': no .env writes\","
       "\"agent_message\":\"This action was blocked by Brindlecot governance rule 'no-env'. no .env writes\"}\n"},
      {"after-event: evaluated, allowed", R"({"hook_event_name":"afterShellExecution","command":"rm -rf /y"})", 0,
       "{\"permission\":\"allow\"}\n"},
      {"white space", " \n\t", 0, "{\"permission\":\"allow\"}\n"},
      {"malformed", "nope", 2,
       "{\"permission\":\"deny\",\"user_message\":\"[orv] could not parse the Cursor hook payload\"}\n"},
      {"malformed, fail-open", "nope", 0, "{\"permission\":\"allow\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
      {"fail-open must be exactly 1", "nope", 2,
       "{\"permission\":\"deny\",\"user_message\":\"[orv] could not parse the Cursor hook payload\"}\n",
       {"ORV_HOOK_FAIL_OPEN=true"}},
      {"generic call with an empty tool", R"({"tool":"","input":{}})", 2,
       "{\"permission\":\"deny\",\"user_message\":\"[orv] could not parse the Cursor hook payload\"}\n"},
      {"oversized", oversized, 2, "{\"permission\":\"deny\",\"user_message\":\"[orv] oversized input\"}\n"},
  });
  // Every evaluated call, the after-event included, left a row naming Cursor.
  std::vector<std::string> seen;
  // Six rows: white space, malformed and oversized input are never evaluated. conversation_id
  // becomes the session, cv1.
  for (const auto& row : auditRows()) {
    EXPECT_EQ(row.Client.value_or(""), "cursor");
    seen.push_back(row.Decision + ":" + row.RuleID.value_or("-") + ":" + row.SessionID.value_or("-"));
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("block:no-rm:cv1", "ask:ask-push:-", "force:force-dir:-",
                                                    "allow:-:-", "block:no-env:-", "block:no-rm:-"));
}

// The copilot adapter answers an ask without a dashboard as allow rather than as a prompt, and a
// malformed payload exits 1 rather than 2. The CLI form, with its arguments as JSON text in
// toolArgs and a lower-case tool name, is judged all the same.
TEST_F(Adapter, Copilot) {
  expectTable("copilot", {
      {"deny", R"({"hook_event_name":"preToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /x"}})", 0,
       "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"[orv] Blocked by rule 'no-rm': rm -rf is not allowed\"}\n"},
      {"ask, no dashboard: allowed", R"({"command":"git push","sessionId":"s1"})", 0,
       "{\"permissionDecision\":\"allow\"}\n"},
      {"force", R"({"command":"dir /w"})", 0,
       "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"[orv] Redirected by rule 'force-dir': use ls — run instead: ls -la\"}\n"},
      {"allow", R"({"tool_name":"Bash","tool_input":{"command":"ls"}})", 0, "{\"permissionDecision\":\"allow\"}\n"},
      {"postToolUse is observational", R"({"hook_event_name":"postToolUse","command":"rm -rf /y"})", 0,
       "{\"permissionDecision\":\"allow\"}\n"},
      {"empty", "", 0, "{\"permissionDecision\":\"allow\"}\n"},
      {"malformed", "{\"tool\":", 1,
       "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"[orv] could not parse the Copilot hook payload\"}\n"},
      {"malformed, fail-open", "{\"tool\":", 0, "{\"permissionDecision\":\"allow\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
      // The payload the Copilot CLI itself sends, toolArgs as JSON text.
      {"CLI payload", R"({"timestamp":1704614600000,"cwd":"/p","toolName":"bash","toolArgs":"{\"command\":\"rm -rf /x\",\"description\":\"clean\"}"})", 0,
       "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"[orv] Blocked by rule 'no-rm': rm -rf is not allowed\"}\n"},
  });
  // Every row names copilot as its client.
  for (const auto& row : auditRows()) EXPECT_EQ(row.Client.value_or(""), "copilot");
}

// With a dashboard that rejects, the ask becomes a deny that names the dashboard. The third
// request waits for the decision with a 20000 ms timeout, and an ORV_ASK_DASHBOARD_TIMEOUT_MS of
// 90000 is cut to 25000.
TEST_F(Adapter, Copilot_AskDecidedOnTheDashboard) {
  orv::hook::fake::FakeDashboard dash("block");
  dashboard_url_ = dash.url();
  auto r = run("copilot", R"({"command":"git push"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"[orv] Denied via ORV dashboard (rule 'ask-push'): pushing needs approval\"}\n");
  auto reqs = dash.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_THAT(reqs[2], StartsWith("GET /api/pending/p1/wait?timeout=20000 "));
  // The override never goes above the cap below Copilot's 30 s hook time-out.
  r = run("copilot", R"({"command":"git push"})", {"ORV_ASK_DASHBOARD_TIMEOUT_MS=90000"});
  reqs = dash.requests();
  EXPECT_THAT(reqs.back(), StartsWith("GET /api/pending/p1/wait?timeout=25000 "));
}

// The grok adapter exits 2 on a deny and maps its own tool names, so edit and write are judged as
// writes. Shell calls pass until the data home's orv-eval-terminal file says on.
TEST_F(Adapter, Grok) {
  expectTable("grok", {
      {"deny", R"({"hookEventName":"PreToolUse","toolName":"write","toolInput":{"file_path":"/p/.env"},"sessionId":"g1"})", 2,
       "{\"decision\":\"deny\",\"reason\":\"[orv] Blocked by rule 'no-env': no .env writes\"}\n"},
      {"ask, no dashboard: Grok's prompt", R"({"toolName":"edit","toolInput":{"file_path":"deploy/app.yaml"}})", 0,
       "{\"decision\":\"ask\",\"reason\":\"[orv] Approval required (rule 'ask-deploy'): deploy needs approval\"}\n"},
      {"allow", R"({"toolName":"write","toolInput":{"file_path":"notes.txt"}})", 0, "{\"decision\":\"allow\"}\n"},
      {"shell calls pass while terminal evaluation is off",
       R"({"toolName":"run_terminal_command","toolInput":{"command":"rm -rf /"}})", 0, "{\"decision\":\"allow\"}\n"},
      {"empty", "", 0, "{\"decision\":\"allow\"}\n"},
      {"malformed", "{]", 2, "{\"decision\":\"deny\",\"reason\":\"[orv] could not parse the Grok hook payload\"}\n"},
      {"malformed, fail-open", "{]", 0, "{\"decision\":\"allow\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
  });
  // With the terminal switch on, Grok's shell calls are evaluated.
  home_.dir().Write(".brindlecot/orv-eval-terminal", "on\n");
  // With the switch on, the same rm call is denied with exit 2.
  auto r = run("grok", R"({"toolName":"run_terminal_command","toolInput":{"command":"rm -rf /"}})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"[orv] Blocked by rule 'no-rm': rm -rf is not allowed\"}\n");
  // The audit row records the aliased tool Write and the session g1 taken from sessionId.
  bool grok_row = false;
  for (const auto& row : auditRows()) {
    EXPECT_EQ(row.Client.value_or(""), "grok");
    grok_row = grok_row || (row.Tool == "Write" && row.SessionID.value_or("") == "g1");
  }
  EXPECT_TRUE(grok_row) << "the aliased tool and the session reach the audit row";
}

// An ask under permission_mode Plan goes to the dashboard, which rejects it here, giving a deny
// with exit 2. The pending request names the client's own tool write, not the Write seen in audit
// rows.
TEST_F(Adapter, Grok_PlanModeAsksTheDashboardWithTheClientsToolName) {
  orv::hook::fake::FakeDashboard dash("block");
  dashboard_url_ = dash.url();
  auto r = run("grok", R"({"toolName":"write","toolInput":{"file_path":"deploy/a"},"permission_mode":"Plan"})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"[orv] Denied via ORV dashboard (rule 'ask-deploy'): deploy needs approval\"}\n");
  auto reqs = dash.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_THAT(reqs[1], HasSubstr("\"toolCall\":{\"input\":{\"file_path\":\"deploy/a\"},\"tool\":\"write\"}"));
}

// grok-bot reads several payload shapes (tool/input, tool_name/tool_input and toolName/toolInput)
// and exits 2 on a deny. A shell call passes while terminal evaluation is off, and a payload
// without a tool is malformed.
TEST_F(Adapter, GrokBot) {
  expectTable("grok-bot", {
      // The destination decides: onto the machine is a write of .env ...
      {"copy from the box", R"({"tool":"CopyFromBox","input":{"computer_path":"/home/u/.env","box_path":"/box/x"}})", 2,
       "{\"decision\":\"deny\",\"reason\":\"[orv] Blocked by rule 'no-env': no .env writes\"}\n"},
      // ... into the box it is not, though the source is the same file.
      {"copy to the box", R"({"tool":"CopyToBox","input":{"computer_path":"/home/u/.env","box_path":"/box/x"}})", 0,
       "{\"decision\":\"allow\"}\n"},
      {"an input the decoder refuses", R"({"tool":"CopyFromBox","input":{"computer_path":"/home/u/.env","n":"\ud800"}})", 2,
       "{\"decision\":\"deny\",\"reason\":\"[orv] Blocked by rule 'no-env': no .env writes\"}\n"},
      {"Cursor form", R"({"tool_name":"Write","tool_input":{"file_path":"/p/.env"},"conversation_id":"c"})", 2,
       "{\"decision\":\"deny\",\"reason\":\"[orv] Blocked by rule 'no-env': no .env writes\"}\n"},
      {"ask, no dashboard", R"({"toolName":"edit","toolInput":{"path":"deploy/x"}})", 0,
       "{\"decision\":\"ask\",\"reason\":\"[orv] Approval required (rule 'ask-deploy'): deploy needs approval\"}\n"},
      {"shell passes while terminal evaluation is off", R"({"tool":"Shell","input":{"command":"rm -rf /"}})", 0,
       "{\"decision\":\"allow\"}\n"},
      {"white space", "   ", 0, "{\"decision\":\"allow\"}\n"},
      {"malformed", R"({"input":{}})", 2, "{\"decision\":\"deny\",\"reason\":\"[orv] could not parse the Grok Bot hook payload\"}\n"},
      {"malformed, fail-open", R"({"input":{}})", 0, "{\"decision\":\"allow\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
  });
  // Every row names grok-bot as its client.
  for (const auto& row : auditRows()) EXPECT_EQ(row.Client.value_or(""), "grok-bot");

  // An approved ask; the pending approval names the canonical tool and the mapped input.
  orv::hook::fake::FakeDashboard dash("allow");
  dashboard_url_ = dash.url();
  // The snake-case copy_from_box is mapped to Write, and computer_path is copied into file_path
  // and path so path rules see it. deploy/x matches ask-deploy, which the dashboard approves.
  auto r = run("grok-bot", R"({"tool":"copy_from_box","input":{"computer_path":"deploy/x"}})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  auto reqs = dash.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_THAT(reqs[1], HasSubstr("\"toolCall\":{\"input\":{\"computer_path\":\"deploy/x\",\"file_path\":\"deploy/x\",\"path\":\"deploy/x\"},\"tool\":\"Write\"}"));
}

// The opencode adapter always exits 0 and carries its verdict as decision, ruleId and message,
// with substitute added for a force. orv_status is allowed as a bootstrap tool, while orv_exec is
// evaluated. A field of the wrong type fails closed with the decoder's message.
TEST_F(Adapter, OpenCode) {
  expectTable("opencode", {
      {"block", R"({"hook":"tool.execute.before","tool":"bash","args":{"command":"rm -rf /x"},"sessionID":"o1"})", 0,
       "{\"decision\":\"block\",\"ruleId\":\"no-rm\",\"message\":\"rm -rf is not allowed\"}\n"},
      {"ask, no dashboard", R"({"tool":"bash","args":{"command":"git push"}})", 0,
       "{\"decision\":\"ask\",\"ruleId\":\"ask-push\",\"message\":\"pushing needs approval\"}\n"},
      {"force", R"({"tool":"bash","args":{"command":"dir /w"}})", 0,
       "{\"decision\":\"force\",\"ruleId\":\"force-dir\",\"message\":\"use ls\",\"substitute\":\"ls -la\"}\n"},
      {"allow", R"({"tool":"bash","args":{"command":"ls"}})", 0, "{\"decision\":\"allow\",\"ruleId\":\"\",\"message\":\"\"}\n"},
      {"orv's own MCP tool", R"({"tool":"orv_status","args":{"command":"rm -rf /"}})", 0,
       "{\"decision\":\"allow\",\"ruleId\":\"\",\"message\":\"orv bootstrap tool — always allowed\"}\n"},
      // Another MCP server's tool that merely looks like orv's is governed.
      {"a look-alike is evaluated", R"({"tool":"orv_exec","args":{"command":"rm -rf /"}})", 0,
       "{\"decision\":\"block\",\"ruleId\":\"no-rm\",\"message\":\"rm -rf is not allowed\"}\n"},
      {"empty", "", 0, "{\"decision\":\"allow\",\"ruleId\":\"\",\"message\":\"empty stdin — pass-through\"}\n"},
      // What the plugin's JSON.stringify writes for a lone surrogate is
      // ordinary text: the call is judged, not refused or, under fail-open,
      // let through unjudged.
      {"a lone surrogate escape", R"({"tool":"bash","args":{"command":"rm -rf /x","d":"\ud800"}})", 0,
       "{\"decision\":\"block\",\"ruleId\":\"no-rm\",\"message\":\"rm -rf is not allowed\"}\n"},
      {"a lone surrogate escape, fail-open", R"({"tool":"bash","args":{"command":"rm -rf /x","d":"\ud800"}})", 0,
       "{\"decision\":\"block\",\"ruleId\":\"no-rm\",\"message\":\"rm -rf is not allowed\"}\n",
       {"ORV_HOOK_FAIL_OPEN=1"}},
      {"malformed", R"({"tool":"bash","subagent":"yes"})", 0,
       "{\"decision\":\"block\",\"ruleId\":\"\",\"message\":\"ORV hook error (fail-closed): stdin parse error: "
       "json: cannot unmarshal string into field subagent of type bool\"}\n"},
  });
  // Under fail-open a parse error is answered allow with the error in the message; without it, an
  // args array is refused with block.
  auto r = run("opencode", "{", {"ORV_HOOK_FAIL_OPEN=1"});
  EXPECT_THAT(r.out, StartsWith("{\"decision\":\"allow\",\"ruleId\":\"\",\"message\":\"ORV hook error (fail-open): stdin parse error: "));
  r = run("opencode", R"({"tool":"bash","args":[1]})");
  EXPECT_THAT(r.out, StartsWith("{\"decision\":\"block\",\"ruleId\":\"\",\"message\":\"ORV hook error (fail-closed): stdin parse error: "));

  // The metadata travels in "_opencode"; without any, the args stay as they are.
  r = run("opencode", R"({"tool":"read","args":{"path":"a"},"toolUseID":"tu1","subagent":true,"agent":""})");
  // subagent false adds nothing, so glob's args are stored unchanged.
  r = run("opencode", R"({"tool":"glob","args":{"pattern":"*"},"subagent":false})");
  std::map<std::string, std::string> inputs;
  for (const auto& row : auditRows()) {
    EXPECT_EQ(row.Client.value_or(""), "opencode");
    inputs[row.Tool] = row.Input;
  }
  EXPECT_EQ(inputs["read"], R"({"_opencode":{"subagent":true,"toolUseID":"tu1"},"path":"a"})");
  EXPECT_EQ(inputs["glob"], R"({"pattern":"*"})");
  // The bootstrap tool was allowed without leaving an audit row.
  EXPECT_EQ(inputs.count("orv_status"), 0u);
}

// An after-event is answered log and posts a completion notice to the serve port, with the token
// from the data home's dashboard.token. serve_port_ is the part of the fake's URL after its last
// colon.
TEST_F(Adapter, OpenCode_AfterEventSendsTheNotice) {
  home_.dir().Write(".brindlecot/dashboard.token", R"({"token":"tok-1","created_at":1})");
  orv::hook::fake::FakeDashboard dash("allow");
  serve_port_ = dash.url().substr(dash.url().rfind(':') + 1);
  auto r = run("opencode", R"({"hook":"tool.execute.after","tool":"bash","args":{"command":"rm -rf /"},"sessionID":"o2"})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"log\",\"ruleId\":\"\",\"message\":\"post-tool audit recorded\"}\n");
  auto reqs = dash.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0], StartsWith("POST /api/notify-tool-complete "));
  EXPECT_THAT(reqs[0], HasSubstr("X-Brindlecot-Token: tok-1\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("{\"client\":\"opencode\",\"session\":\"o2\",\"tool\":\"bash\",\"ts_ms\":"));
  // A bootstrap tool's after-event sends nothing; a dashboard that is down changes nothing.
  r = run("opencode", R"({"hook":"tool.execute.after","tool":"orv_check"})");
  // The bootstrap tool orv_check sent nothing, so the count stays at one.
  EXPECT_EQ(dash.requests().size(), 1u);
  // Back to a port with no listener: the notice fails and the answer is unchanged.
  serve_port_ = "1";
  r = run("opencode", R"({"hook":"tool.execute.after","tool":"bash"})");
  EXPECT_EQ(r.out, "{\"decision\":\"log\",\"ruleId\":\"\",\"message\":\"post-tool audit recorded\"}\n");
}

// opencode waits 60000 ms for the decision, and a rejection is answered block under the ask rule's
// id.
TEST_F(Adapter, OpenCode_AskDecidedOnTheDashboard) {
  orv::hook::fake::FakeDashboard dash("block");
  dashboard_url_ = dash.url();
  auto r = run("opencode", R"({"tool":"bash","args":{"command":"git push"}})");
  EXPECT_EQ(r.out, "{\"decision\":\"block\",\"ruleId\":\"ask-push\",\"message\":\"pushing needs approval\"}\n");
  EXPECT_THAT(dash.requests().back(), StartsWith("GET /api/pending/p1/wait?timeout=60000 "));
}

// ---- Codex: in process, complete governance, its own final audit row ----

TEST_F(Adapter, Codex) {
  // codex writes nothing to stdout: exit 0 allows, and exit 2 refuses with the reason on stderr.
  // An ask without a dashboard and a force are refusals too, and an orv command is refused when
  // the bootstrap path yields no governed decision.
  const std::string waiver =
      "Approval required. Review the pending request in the ORV dashboard, or run \"orv exceptions "
      "add <rule-id> --help\" to create a scoped waiver; then retry.\n";
  auto claude = [](const std::string& command) {
    return R"({"session_id":"cx1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")" +
           command + "\"}}";
  };
  std::string exactly_1mib = claude("ls");
  // Padding with spaces keeps the JSON valid and makes the body exactly 1 << 20 = 1048576 bytes.
  exactly_1mib.append((1 << 20) - exactly_1mib.size(), ' ');
  struct CodexCase {
    const char* name;
    std::string body;
    int code;
    std::string err;
  } cases[] = {
      {"allow", claude("ls"), 0, ""},
      {"deny", claude("rm -rf /x"), 2, "rm -rf is not allowed\n"},
      {"ask, no dashboard", claude("git push"), 2, "pushing needs approval\n" + waiver},
      {"force", claude("dir /w"), 2, "use ls\nUse this substitute instead: ls -la\n"},
      {"orv's own commands get no bypass", claude("orv status"), 2,
       "orv hook codex: bootstrap bypass did not produce a governed decision; blocking (fail-closed)\n"},
      {"white space", " ", 2, "orv hook codex: empty or missing request body\n"},
      {"malformed", R"({"hook_event_name":"PreToolUse"})", 2,
       "orv hook codex: malformed request: wire: missing tool / tool_name\n"},
      {"exactly 1 MiB is evaluated", exactly_1mib, 0, ""},
      {"one byte more is refused", exactly_1mib + " ", 2,
       "orv hook codex: stdin exceeds maximum size (1048576 bytes)\n"},
  };
  for (const auto& c : cases) {
    auto r = run("codex", c.body);
    EXPECT_EQ(r.exit_code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // One final row per evaluated call; a refusal without a rule records block.
  std::vector<std::string> seen;
  // White space, malformed and oversized bodies leave no row. The six evaluated calls each carry
  // the session cx1, and the bootstrap refusal has no rule, so it appears as block:-.
  for (const auto& row : auditRows()) {
    EXPECT_EQ(row.Source.value_or(""), "hook-final");
    EXPECT_EQ(row.Client.value_or(""), "codex");
    EXPECT_EQ(row.SessionID.value_or(""), "cx1");
    seen.push_back(row.Decision + ":" + row.RuleID.value_or("-"));
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("allow:-", "block:no-rm", "ask:ask-push",
                                                    "force:force-dir", "block:-", "allow:-"));
}

// A configuration file the reader must refuse (a key of 200,000 dotted
// segments) leaves the hook answering: governance reads as incomplete, the
// call is refused with the hook's own words, and rules still decide.
TEST_F(Adapter, Codex_AnswersOverAConfigurationTooDeepToRead) {
  // The key becomes a.a.….a.z, with 200000 segments under [database].
  std::string deep = "[database]\n";
  for (int i = 0; i < 200000; ++i) deep += "a.";
  home_.dir().Write(".brindlecot/config.toml", deep + "z = 1\n");
  // Makes the test home the project, so the config.toml written above is the project's file.
  const std::string project = "ORV_PROJECT_CWD=" + home_.path();
  auto r = run("codex", R"({"tool_name":"Bash","tool_input":{"command":"ls"}})", {project});
  EXPECT_EQ(r.exit_code, 2);
  // Even ls is refused: the configuration could not be read, so governance counts as degraded.
  EXPECT_THAT(r.err, StartsWith("orv hook codex: governance is degraded"));
  r = run("codex", R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /x"}})", {project});
  EXPECT_EQ(r.exit_code, 2);
  // A command that a rule blocks still gets that rule's own message.
  EXPECT_EQ(r.err, "rm -rf is not allowed\n");
}

// --client is trimmed, and a blank value falls back to ORV_CLIENT, so the rows name codex-desktop
// and codex-cli.
TEST_F(Adapter, Codex_ClientAttribution) {
  const std::string body = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
  auto r = run("codex", body, {}, {"--client=  codex-desktop "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run("codex", body, {"ORV_CLIENT=codex-cli"}, {"--client=  "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> clients;
  for (const auto& row : auditRows()) clients.push_back(row.Client.value_or(""));
  EXPECT_THAT(clients, ::testing::UnorderedElementsAre("codex-desktop", "codex-cli"));
}

TEST_F(Adapter, Codex_FailClosedOnDegradedGovernanceAndOnALostAuditRow) {
  const std::string body = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
  // A store that cannot be opened: the rules are incomplete and the final
  // row has nowhere to go.
  const std::string blocker = home_.dir().Write("not-a-dir", "x");
  // A store path under a regular file cannot be opened. The rules are then incomplete, and the
  // final row also has nowhere to go, which makes two separate reasons to refuse.
  const std::string db = "ORV_DB_PATH=" + blocker + "/rules.db";
  auto r = run("codex", body, {db});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, StartsWith("orv hook codex: governance is degraded (rules not fully loaded); blocking (fail-closed)\n"
                                "orv hook codex: final audit persistence failed: open final Codex audit database: "));
  EXPECT_THAT(r.err, ::testing::EndsWith("; blocking (fail-closed)\n"));
  // Fail-open lets the degraded allow through, but not the lost row.
  r = run("codex", body, {db, "ORV_FAIL_OPEN=1"});
  // ORV_FAIL_OPEN=1 covers only the degraded allow; the lost audit row still exits 2.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, StartsWith("orv hook codex: warning: governance is degraded (rules not fully loaded); allowing because ORV_FAIL_OPEN=1\n"
                                "orv hook codex: final audit persistence failed: "));
  // With the store back, fail-open is honoured for the degraded allow only
  // (no rules at all leaves the evaluation incomplete).
  (void)base::RemoveFile(home_.dir().Sub(".brindlecot/rules/project.rules"));
  // With the default store and no rule file, the evaluation counts as incomplete, and fail-open
  // lets the allow through with a warning.
  r = run("codex", body, {"ORV_FAIL_OPEN=1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "orv hook codex: warning: governance is degraded (rules not fully loaded); allowing because ORV_FAIL_OPEN=1\n");
  // Only the exact value 1 opens; "true" refuses.
  r = run("codex", body, {"ORV_FAIL_OPEN=true"});
  EXPECT_EQ(r.exit_code, 2);
}

// --source is matched with its case, so "Plugin" is rejected.
TEST_F(Adapter, Codex_SourceAndPluginConflict) {
  const std::string body = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
  auto r = run("codex", body, {}, {"--source=Plugin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "orv hook codex: invalid --source \"Plugin\" (want native or plugin)\n");

  // The Codex home is a folder inside the test home, passed through CODEX_HOME.
  const std::string codex_home = home_.dir().Sub("codex-home");
  const std::string config = home_.dir().Write(
      "codex-home/config.toml", std::string("model = \"o3\"\n") + std::string(kCodexGlobalBeginMarker) +
                                    "\n" + std::string(kCodexGlobalEndMarker) + "\n");
  // The config holds the exact begin and end markers at the start of their lines with nothing
  // between, so the plugin run refuses and names the file.
  r = run("codex", body, {"CODEX_HOME=" + codex_home}, {"--source=plugin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "ORV native Codex governance is already configured in " + config +
                       ". Choose one delivery path: disable the orv-governance plugin, or run orv "
                       "uninstall to remove the native installation before enabling the plugin.\n");
  // Native delivery does not look; without the native span the plugin runs.
  r = run("codex", body, {"CODEX_HOME=" + codex_home}, {"--source=native"});
  // Native delivery does not check for the span.
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // What the plugin hook makes of the global config (C): only an exact,
  // balanced native span at the first column is a conflict; what cannot be
  // read strictly or trusted blocks too.
  const std::string b(kCodexGlobalBeginMarker), e(kCodexGlobalEndMarker);
  const std::string p(kCodexProjectBeginMarker), pe(kCodexProjectEndMarker);
  // A block between the project markers; on its own it is no conflict.
  const std::string project_span =
      p + "\n[mcp_servers.orv-governance]\ncommand = \"orv\"\nargs = [\"mcp-server\", "
          "\"--client=codex\"]\n\n[mcp_servers.orv-governance.env]\nORV_CLIENT = \"codex\"\n\n"
          "[mcp_servers.orv-governance.tools.orv_check]\napproval_mode = \"approve\"\n\n"
          "[mcp_servers.orv-governance.tools.orv_evaluate]\napproval_mode = \"approve\"\n\n"
          "[mcp_servers.orv-governance.tools.orv_status]\napproval_mode = \"approve\"\n" + pe + "\n";
  struct Case {
    const char* name;
    std::string content;
    int code;
    std::string err;  // prefix of standard error
  } cases[] = {
      {"foreign settings", "model = \"o3\"\n", 0, ""},
      {"indented markers", "  " + b + "\n  " + e + "\n", 0, ""},
      {"project span alone", project_span, 0, ""},
      {"empty line between the markers", b + "\n\n" + e + "\n", 2,
       config + ": customized ORV managed global span: global span bytes differ from the exact "
                "generated ORV structure\n"},
      {"begin marker alone", b + "\n", 2,
       config + ": malformed ORV managed span \"" + b + "\"/\"" + e +
           "\": expected exactly one balanced marker pair\n"},
      {"malformed", "a =\n", 2, config + " is malformed TOML: line 1:"},
  };
  // Each case rewrites the config, and stderr is compared as a prefix.
  for (const auto& c : cases) {
    home_.dir().Write("codex-home/config.toml", c.content);
    r = run("codex", body, {"CODEX_HOME=" + codex_home}, {"--source=plugin"});
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.name;
  }
  // The target holds harmless settings, so the refusals below come from the link alone.
  const std::string elsewhere = home_.dir().Write("elsewhere.toml", "model = \"o3\"\n");
  ASSERT_TRUE(base::RemoveFile(config));
  ASSERT_EQ(::symlink(elsewhere.c_str(), config.c_str()), 0);
  r = run("codex", body, {"CODEX_HOME=" + codex_home}, {"--source=plugin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "refusing symlink Codex config " + config + "\n");
  ASSERT_TRUE(base::RemoveFile(config));
  // A hard link shares the inode, giving the config a link count of 2.
  ASSERT_EQ(::link(elsewhere.c_str(), config.c_str()), 0);
  r = run("codex", body, {"CODEX_HOME=" + codex_home}, {"--source=plugin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "refusing hard-linked Codex config " + config + " (link count 2)\n");
  // The Codex home itself a link.
  ASSERT_EQ(::symlink(codex_home.c_str(), home_.dir().Sub("codex-link").c_str()), 0);
  r = run("codex", body, {"CODEX_HOME=" + home_.dir().Sub("codex-link")}, {"--source=plugin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "transaction parent " + home_.dir().Sub("codex-link") + " is not a directory\n");
}

// A daemon (or any peer) that answers a decision outside the known words is
// answered as a denial by every output form, never as allow.
TEST_F(Adapter, UnknownDecisionsFromTheDaemonAreDenials) {
  // The fake daemon listens on a socket in the test home and answers permit to every call;
  // ORV_DAEMON_SOCKET points each hook at it.
  orv::hook::fake::FakeDaemon daemon(home_.dir().Sub("evald.sock"),
                                     "{\"decision\":\"permit\",\"rule_id\":\"r\",\"degraded\":false}\n");
  ASSERT_TRUE(daemon.ok());
  const std::vector<std::string> env = {"ORV_DAEMON_SOCKET=" + home_.dir().Sub("evald.sock")};
  // The backslashes are JSON escapes of the quotes, because the reason appears inside each
  // adapter's JSON output.
  const std::string why = "[orv] Blocked: unrecognized orv decision \\\"permit\\\"";
  struct {
    const char* adapter;
    std::string body;
    int code;
    std::string out;
  } cases[] = {
      {"cursor", R"({"hook_event_name":"beforeShellExecution","command":"ls"})", 0,
       "{\"permission\":\"deny\",\"user_message\":\"" + why + "\",\"agent_message\":\"" + why + "\"}\n"},
      {"copilot", R"({"command":"ls"})", 0,
       "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"" + why + "\"}\n"},
      {"grok", R"({"toolName":"write","toolInput":{"file_path":"notes.txt"}})", 2,
       "{\"decision\":\"deny\",\"reason\":\"" + why + "\"}\n"},
      {"grok-bot", R"({"tool":"Write","input":{"file_path":"notes.txt"}})", 2,
       "{\"decision\":\"deny\",\"reason\":\"" + why + "\"}\n"},
      {"opencode", R"({"tool":"bash","args":{"command":"ls"}})", 0,
       "{\"decision\":\"block\",\"ruleId\":\"r\",\"message\":\"unrecognized orv decision \\\"permit\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.adapter, c.body, env);
    EXPECT_EQ(r.exit_code, c.code) << c.adapter << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.adapter;
  }
  // The eval hook exits 2 on the unknown decision, in text form and in --json form alike.
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"--json"}}) {
    std::vector<std::string> args = {"hook", "eval"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = orv::testing::RunOrv(args, env, R"({"tool_name":"Bash","tool_input":{"command":"ls"}})");
    EXPECT_EQ(r.exit_code, 2) << (flags.empty() ? "text" : "json");
  }
}

// A rule in the store only (no rule file): blocks any command with "make".
void StoreNoMakeRule() {
  // An ASSERT failure inside this void helper returns from the helper only; the calling test
  // continues with the failure recorded.
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  db::Rule rule;
  rule.ID = "no-make";
  rule.Priority = 50;
  rule.Severity = "error";
  rule.Decision = "block";
  rule.Target = "execution";
  rule.Groups = R"([{"conditions":[{"field":"command","operator":"CONTAINS","opTag":0,"value":"make","negate":false}]}])";
  rule.Message = "no make";
  ASSERT_TRUE((*store)->UpsertRule(rule));
}

// A store that cannot be read leaves only the rule files to judge a call;
// with the rules living in the store alone, that judgement allows
// everything. Every gating adapter refuses such an allow while fail-closed
// holds, in its own deny form and with its own failure exit; fail-open lets
// it through, and after-events stay observational.
TEST_F(Adapter, AllowsOfAnUnreadableStoreAreRefusedUnderFailClosed) {
  // With the rule file gone, the store is the only place a rule lives.
  ASSERT_TRUE(base::RemoveFile(home_.dir().Sub(".brindlecot/rules/project.rules")));
  StoreNoMakeRule();
  const std::string cursor = R"({"hook_event_name":"beforeShellExecution","command":"make all"})";
  const std::string copilot = R"({"tool_name":"Bash","tool_input":{"command":"make all"}})";
  const std::string grok = R"({"toolName":"bash","toolInput":{"command":"make all"}})";
  const std::string opencode = R"({"tool":"bash","args":{"command":"make all"}})";
  // The store judges while it can be read.
  home_.dir().Write(".brindlecot/orv-eval-terminal", "on\n");
  // While the store can be read, no-make denies for cursor, and for grok once terminal evaluation
  // is on.
  EXPECT_EQ(run("cursor", cursor).out,
            "{\"permission\":\"deny\",\"user_message\":\"[orv] Blocked by rule 'no-make': no make\","
            "\"agent_message\":\"This action was blocked by Brindlecot governance rule 'no-make'. no make\"}\n");
  EXPECT_EQ(run("grok", grok).out, "{\"decision\":\"deny\",\"reason\":\"[orv] Blocked by rule 'no-make': no make\"}\n");

  // The store file and its -wal and -shm side files are removed so no earlier state remains.
  for (const char* side : {"", "-wal", "-shm"}) (void)base::RemoveFile(config::DBPath() + side);
  // 8192 bytes of 'x' replace the store, so the calls below cannot read it, and with no rule file
  // they would otherwise be allowed.
  home_.dir().Write(".brindlecot/rules.db", std::string(8192, 'x'));
  const std::string why =
      "[orv] governance is DEGRADED (rules not fully loaded); blocking (fail-closed). Run: orv doctor --fix";
  // Each adapter refuses in its own form: cursor, grok and grok-bot exit 2, copilot exits 1, and
  // opencode exits 0 with block. Both ORV_HOOK_FAIL_OPEN and ORV_FAIL_OPEN let the allow through,
  // and after-events still answer allow.
  expectTable("cursor", {
      {"gating", cursor, 2, "{\"permission\":\"deny\",\"user_message\":\"" + why + "\"}\n"},
      {"fail-open", cursor, 0, "{\"permission\":\"allow\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
      {"program-wide fail-open", cursor, 0, "{\"permission\":\"allow\"}\n", {"ORV_FAIL_OPEN=1"}},
      {"after-event", R"({"hook_event_name":"afterShellExecution","command":"make all"})", 0,
       "{\"permission\":\"allow\"}\n"},
  });
  expectTable("copilot", {
      {"gating", copilot, 1, "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"" + why + "\"}\n"},
      {"fail-open", copilot, 0, "{\"permissionDecision\":\"allow\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
      {"after-event", R"({"hook_event_name":"postToolUse","command":"make all"})", 0,
       "{\"permissionDecision\":\"allow\"}\n"},
  });
  expectTable("grok", {
      {"gating", grok, 2, "{\"decision\":\"deny\",\"reason\":\"" + why + "\"}\n"},
      {"fail-open", grok, 0, "{\"decision\":\"allow\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
  });
  expectTable("grok-bot", {
      {"gating", R"({"tool":"Shell","input":{"command":"make all"}})", 2,
       "{\"decision\":\"deny\",\"reason\":\"" + why + "\"}\n"},
  });
  expectTable("opencode", {
      {"gating", opencode, 0, "{\"decision\":\"block\",\"ruleId\":\"\",\"message\":\"" + why + "\"}\n"},
      {"fail-open", opencode, 0, "{\"decision\":\"allow\",\"ruleId\":\"\",\"message\":\"\"}\n",
       {"ORV_HOOK_FAIL_OPEN=1"}},
  });
  // Under fail-open the client is let through with a warning it can log.
  auto r = run("cursor", cursor, {"ORV_HOOK_FAIL_OPEN=1"});
  // The warning goes to stderr while stdout carries the allow.
  EXPECT_THAT(r.err, HasSubstr("orv: warning — governance is DEGRADED (rules not fully loaded); "
                               "allowing without full governance\n"));
  // Shell calls that terminal evaluation leaves to Grok are no verdict of
  // the rules, and pass as before.
  ASSERT_TRUE(base::RemoveFile(home_.dir().Sub(".brindlecot/orv-eval-terminal")));
  // Without the terminal switch, grok lets the shell call pass, since no rule gave that verdict.
  r = run("grok", grok);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
}

// The daemon's own word that its rules are not fully loaded, or an answer
// that does not say, refuses an allow the same way, Antigravity included.
TEST_F(Adapter, IncompleteDaemonAllowsAreRefusedUnderFailClosed) {
  // The empty answer is replaced by set_answer before each round.
  orv::hook::fake::FakeDaemon daemon(home_.dir().Sub("evald.sock"), "");
  ASSERT_TRUE(daemon.ok());
  const std::string sock = "ORV_DAEMON_SOCKET=" + home_.dir().Sub("evald.sock");
  struct {
    std::string answer;
    std::string why;
  } answers[] = {
      {R"({"decision":"log","degraded_reason":"rule_load_failed","degraded":true})",
       "governance is DEGRADED (rules not fully loaded); blocking (fail-closed). Rule loading failed — run: orv doctor --fix"},
      {R"({"decision":"allow","rule_id":""})",
       "governance degraded state is unknown (the evaluator did not report it); blocking (fail-closed)"},
  };
  for (const auto& a : answers) {
    daemon.set_answer(a.answer + "\n");
    // Every adapter prefixes "[orv] " except antigravity, whose reason begins with "orv ".
    const std::string why = "[orv] " + a.why;
    struct {
      const char* adapter;
      std::string body;
      int code;
      std::string out;
      std::vector<std::string> env = {};
    } cases[] = {
        {"cursor", R"({"hook_event_name":"preToolUse","tool_name":"Write","tool_input":{"file_path":"a"}})", 2,
         "{\"permission\":\"deny\",\"user_message\":\"" + why + "\"}\n"},
        {"copilot", R"({"command":"ls"})", 1,
         "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"" + why + "\"}\n"},
        {"grok", R"({"toolName":"write","toolInput":{"file_path":"a"}})", 2,
         "{\"decision\":\"deny\",\"reason\":\"" + why + "\"}\n"},
        {"grok-bot", R"({"tool":"Write","input":{"file_path":"a"}})", 2,
         "{\"decision\":\"deny\",\"reason\":\"" + why + "\"}\n"},
        {"opencode", R"({"tool":"bash","args":{"command":"ls"}})", 0,
         "{\"decision\":\"block\",\"ruleId\":\"\",\"message\":\"" + why + "\"}\n"},
        {"antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"ls"}}})", 0,
         "{\"decision\":\"deny\",\"reason\":\"orv " + a.why + "\"}\n"},
        // Antigravity has no fail-open switch of its own ...
        {"antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"ls"}}})", 0,
         "{\"decision\":\"deny\",\"reason\":\"orv " + a.why + "\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
        // ... but follows the program-wide one.
        {"antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"ls"}}})", 0,
         "{\"decision\":\"allow\"}\n", {"ORV_FAIL_OPEN=1"}},
        {"copilot", R"({"command":"ls"})", 0, "{\"permissionDecision\":\"allow\"}\n", {"ORV_HOOK_FAIL_OPEN=1"}},
    };
    // Taken by reference, so the socket entry is appended to the case's own env.
    for (auto& c : cases) {
      c.env.push_back(sock);
      auto r = run(c.adapter, c.body, c.env);
      EXPECT_EQ(r.exit_code, c.code) << c.adapter << ": " << a.answer << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << c.adapter << ": " << a.answer;
    }
  }
  // A daemon whose store holds no enabled rule allows everything; the
  // project's rule files, which the store never took, still judge the call
  // on Antigravity's road too.
  daemon.set_answer(R"({"decision":"allow","degraded_reason":"zero_rules","degraded":true})" "\n");
  // The daemon reports zero_rules, so the project's rule files judge the call: ls is allowed and
  // rm -rf is denied with the rule's message.
  auto r = run("antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"ls"}}})", {sock});
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  r = run("antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"rm -rf /x"}}})", {sock});
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"rm -rf is not allowed\"}\n");
  // With no rule anywhere the daemon's allow stands.
  ASSERT_TRUE(base::RemoveFile(home_.dir().Sub(".brindlecot/rules/project.rules")));
  // With the rule file gone, the daemon's allow stands.
  r = run("antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"rm -rf /x"}}})", {sock});
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
}

// An answer that cannot reach the client (standard output full) is no
// clean exit: a deny lost on the way must not leave exit 0 behind, so the
// adapters that gate by exit code too end with their failure code.
TEST_F(Adapter, AnAnswerThatCannotBeWrittenIsAFailure) {
  // Every write to /dev/full fails with ENOSPC on Linux; without it the test cannot run.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct {
    const char* adapter;
    const char* body;
    int code;
  } cases[] = {
      {"cursor", R"({"hook_event_name":"beforeShellExecution","command":"rm -rf /x"})", 2},
      {"copilot", R"({"command":"rm -rf /x"})", 1},
      {"grok", R"({"toolName":"write","toolInput":{"file_path":"notes.txt"}})", 2},
      {"grok-bot", R"({"tool":"Write","input":{"file_path":"notes.txt"}})", 2},
      // An ask handed to Claude Code's own prompt that never reaches it
      // would read as a silent allow.
      {"eval", R"({"tool_name":"Bash","tool_input":{"command":"git push"}})", 2},
  };
  for (const auto& c : cases) {
    // The shell redirects stdout to /dev/full and exec replaces itself with orv, so the exit code
    // is orv's own. $0 is the binary and $1 the adapter.
    auto r = orv::testing::RunProgram(
        "/bin/sh", {"-c", "exec \"$0\" hook \"$1\" >/dev/full", orv::testing::OrvBinary(), c.adapter},
        {"ORV_NO_AUTOSTART=1", "ORV_DASHBOARD_URL=" + dashboard_url_}, std::string(c.body));
    // cursor exits 0 on a deny it could write; a deny that could not be written turns into exit 2.
    EXPECT_EQ(r.exit_code, c.code) << c.adapter << "\n" << r.err;
  }
}

// ---- Antigravity: the daemon alone ----

class AntigravityAdapter : public Adapter {
 protected:
  // The base constructor has already run, so home_ exists and the rule file is written. ask() sets
  // the daemon's answer and points the hook at the socket.
  AntigravityAdapter() : daemon_(home_.dir().Sub("evald.sock"), "") {}
  orv::testing::OrvRun ask(const std::string& answer, const std::string& body,
                           std::vector<std::string> env = {}) {
    daemon_.set_answer(answer);
    env.push_back("ORV_DAEMON_SOCKET=" + home_.dir().Sub("evald.sock"));
    return run("antigravity", body, env);
  }
  orv::hook::fake::FakeDaemon daemon_;
};

// antigravity always exits 0 and turns the daemon's verdict into allow, deny or ask. log is an
// allow, force is a deny because no substitute can be passed on, and an unknown or missing
// decision is a deny.
TEST_F(AntigravityAdapter, DaemonVerdicts) {
  ASSERT_TRUE(daemon_.ok());
  const std::string call = R"({"toolCall":{"name":"run_command","args":{"CommandLine":"rm -rf /","Cwd":"/tmp"}},"stepIdx":3,"conversationId":"ag1","workspacePaths":["/w"]})";
  struct AgCase {
    const char* name;
    std::string answer;
    std::string out;
  } cases[] = {
      {"block", R"({"decision":"block","rule_id":"no-rm","reason":"rm -rf is not allowed","degraded":false})",
       "{\"decision\":\"deny\",\"reason\":\"rm -rf is not allowed\"}\n"},
      {"allow", R"({"decision":"allow","degraded":false})", "{\"decision\":\"allow\"}\n"},
      {"log with an empty reason", R"({"decision":"log","degraded":false})", "{\"decision\":\"allow\"}\n"},
      {"ask, no dashboard", R"({"decision":"ask","reason":"","degraded":false})",
       "{\"decision\":\"ask\",\"reason\":\"Approval required by ORV governance rule\"}\n"},
      {"force", R"({"decision":"force","substitute":"ls","degraded":false})",
       "{\"decision\":\"deny\",\"reason\":\"Substitution required by ORV governance rule; original call denied\"}\n"},
      {"unknown decision", R"({"decision":"perhaps","degraded":false})",
       "{\"decision\":\"deny\",\"reason\":\"unrecognized orv decision \\\"perhaps\\\"\"}\n"},
      {"an answer without a decision", R"({"degraded":false})",
       "{\"decision\":\"deny\",\"reason\":\"orv evaluation unavailable (daemon unreachable or evaluation failed)\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = ask(std::string(c.answer) + "\n", call);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  // Only the mapped argument goes to the daemon; no process id.
  ASSERT_FALSE(daemon_.requests().empty());
  // The first request shows the mapping: CommandLine becomes command, Cwd, stepIdx and
  // workspacePaths are not sent, conversationId becomes session_id, and the line ends with a
  // newline.
  EXPECT_EQ(daemon_.requests()[0],
            "{\"tool\":\"run_command\",\"input\":{\"command\":\"rm -rf /\"},\"client\":\"antigravity\",\"session_id\":\"ag1\"}\n");
  // A lone surrogate escape is read as U+FFFD, as Antigravity's encoder
  // meant it, and the call is judged rather than refused as unreadable.
  auto r = ask("{\"decision\":\"allow\",\"degraded\":false}\n",
               R"({"toolCall":{"name":"run_command","args":{"CommandLine":"ls \udc00"}}})");
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  // EF BF BD is the UTF-8 encoding of U+FFFD.
  EXPECT_THAT(daemon_.requests().back(), HasSubstr("{\"command\":\"ls \xEF\xBF\xBD\"}"));
}

// Input problems become a deny with exit 0, never an allow, and without a daemon there is no
// in-process fallback.
TEST_F(AntigravityAdapter, FailsClosed) {
  ASSERT_TRUE(daemon_.ok());
  const std::string allow = "{\"decision\":\"allow\",\"degraded\":false}\n";
  std::string at_limit = R"({"toolCall":{"name":"view_file","args":{"AbsolutePath":"/a"}}})";
  // Padded with spaces to exactly 5 << 20 = 5242880 bytes; one byte more is refused.
  at_limit.append((5 << 20) - at_limit.size(), ' ');
  struct AgCase {
    const char* name;
    std::string body;
    std::string out;
  } cases[] = {
      {"white space", " \n", "{\"decision\":\"deny\",\"reason\":\"empty stdin\"}\n"},
      {"no tool name", R"({"toolCall":{"args":{}}})", "{\"decision\":\"deny\",\"reason\":\"stdin missing toolCall.name\"}\n"},
      {"5 MiB is read", at_limit, "{\"decision\":\"allow\"}\n"},
      {"one byte more is refused", at_limit + " ",
       "{\"decision\":\"deny\",\"reason\":\"stdin exceeds maximum size (5242880 bytes)\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = ask(allow, c.body);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  // Members that are not used must still have their types.
  for (std::string body : {R"({"toolCall":{"name":"x"},"stepIdx":1.5})", R"({"toolCall":{"name":"x"},"workspacePaths":"/w"})",
                           R"({"toolCall":{"name":"x","args":[1]}})", "{"}) {
    // Fields the adapter ignores are still type-checked: a fractional stepIdx, a string
    // workspacePaths and an args array all fail parsing, as does a lone "{".
    auto r = ask(allow, body);
    EXPECT_EQ(r.exit_code, 0) << body;
    EXPECT_THAT(r.out, StartsWith("{\"decision\":\"deny\",\"reason\":\"stdin parse error: ")) << body;
  }
  // No daemon: no fallback, no start, and fail-open is not honoured.
  auto r = run("antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"ls"}}})",
               {"ORV_HOOK_FAIL_OPEN=1", "ORV_DAEMON_SOCKET=" + home_.dir().Sub("none.sock")});
  // The socket does not exist. ORV_HOOK_FAIL_OPEN is ignored, and the deny stands.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"orv evaluation unavailable (daemon unreachable or evaluation failed)\"}\n");
  // Nothing was evaluated in process, so the store has no rows.
  EXPECT_TRUE(auditRows().empty());
}

// The pending request maps TargetFile to path and CodeContent to content, and carries the daemon's
// rule id with an empty message. It waits with a 15000 ms timeout, and the dashboard's approval
// comes back as an allow with a reason.
TEST_F(AntigravityAdapter, AskOnTheDashboard) {
  ASSERT_TRUE(daemon_.ok());
  const std::string call = R"({"toolCall":{"name":"write_to_file","args":{"TargetFile":"deploy/a","CodeContent":"x"}}})";
  orv::hook::fake::FakeDashboard dash("allow");
  dashboard_url_ = dash.url();
  auto r = ask("{\"decision\":\"ask\",\"rule_id\":\"ask-deploy\",\"degraded\":false}\n", call);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\",\"reason\":\"Approved via ORV dashboard\"}\n");
  auto reqs = dash.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_THAT(reqs[1], HasSubstr("{\"ruleId\":\"ask-deploy\",\"ruleMessage\":\"\",\"toolCall\":{\"input\":{\"content\":\"x\",\"path\":\"deploy/a\"},\"tool\":\"write_to_file\"}}"));
  EXPECT_THAT(reqs[2], StartsWith("GET /api/pending/p1/wait?timeout=15000 "));
}

// The real daemon, started the way a workspace runs it, judges from the store.
TEST_F(Adapter, Antigravity_RealDaemon) {
  // Including the pid makes the namespace differ between concurrent test processes.
  const std::string ns = "a9e7" + std::to_string(::getpid());
  orv::testing::ScopedEnv ns_env("ORV_WORKSPACE_NS", ns);
  StoreNoMakeRule();
  // The child sends its standard streams to /dev/null and becomes orv daemon in that namespace. If
  // exec fails, _exit(127) ends it without running the parent's cleanup.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(orv::testing::OrvBinary().c_str(), "orv", "daemon", ("--ns=" + ns).c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Read after ORV_WORKSPACE_NS is set, then polled for up to 500 × 10 ms = 5 s until the daemon
  // answers on it.
  const std::string socket = config::DaemonSocketPath();
  for (int i = 0; i < 500 && !config::SocketIsLive(socket); ++i) ::usleep(10000);
  EXPECT_TRUE(config::SocketIsLive(socket));
  // No ORV_DAEMON_SOCKET is given, so the hook finds the daemon on its default socket and judges
  // by no-make, which exists in the store only.
  auto r = run("antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"make all"}}})");
  EXPECT_EQ(r.out, "{\"decision\":\"deny\",\"reason\":\"no make\"}\n");
  r = run("antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"ls"}}})");
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  ::kill(pid, SIGTERM);
  int status = 0;
  // Waits up to 5 s for the daemon to exit after SIGTERM.
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  // If the daemon is still running, SIGKILL and a blocking waitpid reap it so no child outlives
  // the test.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace
}  // namespace orv::cli
