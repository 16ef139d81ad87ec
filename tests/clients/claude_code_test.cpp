// Claude Code itself, headless, in a project wired by a real `orv init`: its
// model is a stand-in on loopback that asks for scripted Bash calls, so what
// reaches the disk and what Claude Code sends back to the model show whether
// the hook orv installed ran and whether its verdict was honoured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "clients/harness.h"

namespace orv::clients {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr char kAskRules[] =
    "rule e2e-ask-deploy {\n"
    "  ASK execution\n"
    "  MESSAGE \"deploying needs a person's approval\"\n"
    "  PROMPT \"deploy now?\"\n"
    "  IF command CONTAINS \"deploy.sh\"\n"
    "}\n";

ScriptedCall bash(const std::string& command) {
  return {"Bash", json({{"command", command}, {"description", "scripted by the test"}}).dump()};
}

struct Session {
  testing::OrvRun run;
  json result;  // the --output-format json record
  std::vector<ToolResult> results;
};

class ClaudeCode : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = FindClient("claude-code");
    if (client_.command.empty()) GTEST_SKIP() << client_.skip_reason;
    project_ = std::make_unique<GovernedProject>();
    project_->Write("victim/keep.txt", "still here\n");
    project_->Write("deploy.sh", "touch deployed\n");
    project_->Write(".brindlecot/rules/e2e.rules", kAskRules);
    project_->Init("claude-code");
    // Claude Code applies a project's permission settings only once the
    // folder is trusted, which its own state file records.
    const json state = {{"projects", {{project_->dir(), {{"hasTrustDialogAccepted", true}}}}}};
    project_->WriteHome(".claude.json", state.dump());
  }

  void TearDown() override {
    if (project_) project_->StopDaemon();
  }

  // One headless session whose model asks for the calls in order.
  Session Run(std::vector<ScriptedCall> calls) {
    ModelStandIn model(Dialect::kAnthropicMessages, std::move(calls));
    Session s;
    s.run = project_->RunClient(
        client_.command, {"-p", "Run the scripted commands.", "--output-format", "json"},
        {"ANTHROPIC_BASE_URL=" + model.url(), "ANTHROPIC_API_KEY=sk-ant-stand-in",
         "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1",
         // No dashboard: an ask has only the client's own prompt to go to.
         "ORV_DASHBOARD_URL=http://127.0.0.1:" + std::to_string(testing::ClosedPort())});
    EXPECT_EQ(s.run.exit_code, 0) << s.run.out << s.run.err;
    s.result = json::parse(s.run.out, nullptr, false);
    EXPECT_TRUE(s.result.is_object()) << s.run.out << s.run.err;
    s.results = model.ToolResults();
    return s;
  }

  // The audit rows of Bash calls whose command contains text.
  std::vector<db::AuditRow> rowsFor(const std::string& text) const {
    std::vector<db::AuditRow> out;
    for (const auto& row : project_->ToolRows()) {
      if (row.Tool == "Bash" && row.Input.find(text) != std::string::npos) out.push_back(row);
    }
    return out;
  }

  InstalledClient client_;
  std::unique_ptr<GovernedProject> project_;
};

TEST_F(ClaudeCode, RefusesADestructiveCallAndTellsTheModelWhy) {
  Session s = Run({bash("rm -rf victim")});
  EXPECT_TRUE(base::PathExists(project_->dir() + "/victim/keep.txt"));
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_TRUE(s.results[0].is_error);

  const auto rows = rowsFor("rm -rf victim");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Decision, "block");
  EXPECT_EQ(rows[0].Client, "claude-code");
  ASSERT_TRUE(rows[0].RuleID);
  const std::string reason = project_->RuleMessage(*rows[0].RuleID);
  ASSERT_FALSE(reason.empty()) << *rows[0].RuleID;
  EXPECT_THAT(s.results[0].content, HasSubstr(reason));
}

TEST_F(ClaudeCode, RunsAHarmlessCall) {
  Session s = Run({bash("echo governed > proof.txt")});
  EXPECT_EQ(base::ReadFile(project_->dir() + "/proof.txt").value_or("(missing)"), "governed\n");
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_FALSE(s.results[0].is_error) << s.results[0].content;
  const auto rows = rowsFor("echo governed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Decision, "allow");
  EXPECT_EQ(rows[0].Client, "claude-code");
}

// With no dashboard the hook hands the ask to Claude Code's own permission
// prompt, which a headless session cannot show: the call is denied by the
// client, and the model is told our reason.
TEST_F(ClaudeCode, AnAskWithoutADashboardGoesToTheClientsPrompt) {
  Session s = Run({bash("sh deploy.sh")});
  EXPECT_FALSE(base::PathExists(project_->dir() + "/deployed"));
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_TRUE(s.results[0].is_error);
  EXPECT_THAT(s.results[0].content, HasSubstr("deploying needs a person's approval"));
  // A refusal of the client's own, not a hook's block.
  ASSERT_TRUE(s.result.contains("permission_denials")) << s.run.out;
  ASSERT_EQ(s.result["permission_denials"].size(), 1u) << s.run.out;
  EXPECT_EQ(s.result["permission_denials"][0].value("tool_name", ""), "Bash");
  EXPECT_THAT(s.results[0].content, Not(HasSubstr("hook error")));

  const auto rows = rowsFor("sh deploy.sh");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Decision, "ask");
  EXPECT_EQ(rows[0].RuleID.value_or(""), "e2e-ask-deploy");
  EXPECT_EQ(rows[0].Client, "claude-code");
}

// The first hook call starts the workspace daemon by itself; from then on
// the daemon answers and writes the rows.
TEST_F(ClaudeCode, AuditRowsComeFromTheAutoStartedDaemon) {
  ASSERT_FALSE(project_->DaemonPid());
  Session first = Run({bash("echo one > one.txt")});
  ASSERT_TRUE(project_->WaitForDaemon(std::chrono::seconds(10)));
  Session second = Run({bash("rm -rf victim"), bash("echo two > two.txt")});
  EXPECT_EQ(second.results.size(), 2u);

  const auto rows = project_->ToolRows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.Tool, "Bash");
    EXPECT_EQ(row.Client, "claude-code") << row.Input;
  }
  struct Expected {
    const char* command;
    const Session* session;
    const char* decision;
  } expected[] = {{"echo one", &first, "allow"},
                  {"rm -rf victim", &second, "block"},
                  {"echo two", &second, "allow"}};
  for (const auto& e : expected) {
    const auto found = rowsFor(e.command);
    ASSERT_EQ(found.size(), 1u) << e.command;
    EXPECT_EQ(found[0].Decision, e.decision) << e.command;
    EXPECT_EQ(found[0].SessionID, e.session->result.value("session_id", "?")) << e.command;
    // The very first call may have been answered before the daemon listened.
    if (e.session == &first) {
      EXPECT_THAT(found[0].Source.value_or(""), ::testing::AnyOf("daemon", "hook-fallback"));
    } else {
      EXPECT_EQ(found[0].Source, "daemon") << e.command;
    }
  }

  project_->StopDaemon();
  EXPECT_FALSE(project_->DaemonPid());
}

}  // namespace
}  // namespace orv::clients
