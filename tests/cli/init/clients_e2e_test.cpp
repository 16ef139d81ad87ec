// `orv init --client=<id>` for the editor-hosted clients, through the built
// binary, in a project folder inside a fresh test home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/jsontree.h"
#include "base/text.h"
#include "cli/init/client_project.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using base::json::Node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class InitClientsBinary : public ClientProject {
 protected:
  // Every run passes --yes and --accept-terms, so init neither prompts nor stops at the terms
  // gate, and any extra flags go after the client flag. The working directory is project_ and the
  // run has a 30-second limit. A non-zero exit is recorded as a test failure, labelled with the
  // client id and stderr, but the result is still returned so callers can inspect its output.
  testing::OrvRun Init(const std::string& client, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"init", "--yes", "--accept-terms", "--client=" + client};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::OrvRun r = testing::RunOrv(args, {"CI=1", "ORV_BIN=orv", "ORV_CLIENT=none"},
                                        std::string(), std::chrono::seconds(30), project_);
    EXPECT_EQ(r.exit_code, 0) << client << ": " << r.err;
    return r;
  }
  static Node Read(const std::string& path) { return ReadJSON(path); }
  // Serialises the preToolUse array of the project's .cursor/hooks.json compactly, so one string
  // comparison checks both the entries and their order. Find results are dereferenced without
  // checks, so a missing hooks or preToolUse key crashes the test instead of failing it.
  std::string PreToolUse() const {
    return base::json::WriteTree(*Read(P(".cursor/hooks.json")).Find("hooks")->Find("preToolUse"));
  }
};

TEST_F(InitClientsBinary, CursorThenGrokBotShareTheCursorFiles) {
  // The hooks file already holds a foreign preToolUse entry, version 2 and an unknown key x whose
  // number is written as 1.0. The assertions below expect all three to survive two installs
  // unchanged.
  home_.dir().Write("proj/.cursor/hooks.json",
                    R"({"version":2,"x":[1.0],"hooks":{"preToolUse":[{"command":"other"}]}})");
  testing::OrvRun r = Init("cursor");
  // Only the first run's stderr is checked for the sandbox summary: deny by default with zero
  // allowed hosts.
  EXPECT_THAT(r.err, HasSubstr("(network egress: default=deny, 0 allowed)"));
  Init("cursor");
  Node hooks = Read(P(".cursor/hooks.json"));
  EXPECT_EQ(hooks.Find("version")->Text(), "2");
  EXPECT_EQ(base::json::WriteTree(*hooks.Find("x")), "[1.0]");
  // The adapter registers 8 hook events, so the hooks object holds 8 members after the merge.
  EXPECT_EQ(hooks.Find("hooks")->Members().size(), 8u);
  EXPECT_EQ(PreToolUse(),
            R"([{"command":"other"},{"command":"orv hook cursor","failClosed":true,"timeout":30}])");
  EXPECT_EQ(base::json::WriteTree(*hooks.Find("hooks")->Find("postToolUse")),
            R"([{"command":"orv hook cursor","timeout":30}])");
  EXPECT_EQ(base::json::WriteTree(Read(P(".cursor/sandbox.json"))),
            R"({"networkPolicy":{"allow":[],"default":"deny"}})");
  // The same server entry is expected in both the project's and the home's mcp.json. Its keys must
  // come out as command, args, env in that order, not sorted.
  for (const std::string& mcp : {P(".cursor/mcp.json"), home_.dir().Sub(".cursor/mcp.json")}) {
    const Node doc = Read(mcp);
    const Node* entry = doc.Find("mcpServers")->Find("orv-governance");
    ASSERT_NE(entry, nullptr) << mcp;
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry->Members()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("command", "args", "env"));
    EXPECT_EQ(base::json::WriteTree(*entry->Find("args")),
              R"(["mcp-server","--client=cursor","--tools=core"])");
  }

  // The grok-bot install writes into the same .cursor files and puts its marker block at the very
  // start of AGENTS.md.
  Init("grok-bot");
  EXPECT_THAT(*base::ReadFile(P("AGENTS.md")), StartsWith("<!-- ORV_GROK_BOT_BEGIN -->"));
  // Reinstalling cursor after grok-bot replaces only its own command. The expected order is
  // foreign, grok-bot, cursor, and the two MCP servers live under separate names.
  Init("cursor");
  EXPECT_EQ(PreToolUse(),
            R"([{"command":"other"},{"command":"orv hook grok-bot","failClosed":true,"timeout":30},)"
            R"({"command":"orv hook cursor","failClosed":true,"timeout":30}])");
  const Node servers = *Read(P(".cursor/mcp.json")).Find("mcpServers");
  EXPECT_NE(servers.Find("orv-governance"), nullptr);
  EXPECT_NE(servers.Find("orv-governance-grok-bot"), nullptr);
}

TEST_F(InitClientsBinary, CopilotSecondInstallChangesNoFile) {
  Init("copilot");
  const std::string hookFile = home_.dir().Sub(".copilot/hooks/orv-governance.json");
  EXPECT_EQ(base::json::WriteTree(Read(hookFile)),
            R"({"hooks":{"postToolUse":[{"bash":"orv hook copilot","timeoutSec":30,"type":"command"}],)"
            R"("preToolUse":[{"bash":"orv hook copilot","timeoutSec":30,"type":"command"}]},"version":1})");
  const Node entry = *Read(P(".vscode/mcp.json")).Find("servers")->Find("orv-governance");
  EXPECT_EQ(entry.Find("type")->Text(), "stdio");
  EXPECT_EQ(base::json::WriteTree(*entry.Find("env")), R"({"ORV_CLIENT":"copilot"})");
  EXPECT_THAT(*base::ReadFile(P(".github/copilot-instructions.md")),
              StartsWith("\n<!-- ORV_GOVERNANCE_START -->"));

  const std::string files[] = {hookFile, P(".vscode/mcp.json"), P(".github/copilot-instructions.md")};
  std::vector<std::string> first;
  for (const auto& f : files) first.push_back(*base::ReadFile(f));
  Init("copilot");
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(*base::ReadFile(files[i]), first[i]) << files[i];
}

TEST_F(InitClientsBinary, ReplitLinkAndBlock) {
  home_.dir().Write("proj/replit.md", "# App\n");
  Init("replit", {"--mcp-tools=core,onboarding"});
  Init("replit", {"--mcp-tools=core,onboarding"});
  const std::string text = *base::ReadFile(P("replit.md"));
  EXPECT_THAT(text, StartsWith("# App\n\n<!-- ORV_GOVERNANCE_START -->\n"));
  EXPECT_EQ(text.find("ORV_GOVERNANCE_START"), text.rfind("ORV_GOVERNANCE_START"));

  std::string link = std::string(base::TrimSpace(*base::ReadFile(P(".brindlecot/replit-install.url"))));
  // The query key "?mcp=" is 5 characters long, which is why the value starts at at + 5.
  const size_t at = link.find("?mcp=");
  ASSERT_NE(at, std::string::npos) << link;
  std::string value = link.substr(at + 5);
  // Only the three percent escapes for the characters standard base64 can contain (+, / and =) are
  // undone before decoding.
  value = base::ReplaceAll(base::ReplaceAll(base::ReplaceAll(value, "%2B", "+"), "%2F", "/"), "%3D", "=");
  auto json = base::Base64Decode(value);
  ASSERT_TRUE(json) << value;
  const Node config = *base::json::ParseTree(*json);
  EXPECT_THAT(config.Find("baseUrl")->Text(), StartsWith("https://"));
  EXPECT_EQ(config.Find("displayName")->Text(), "Brindlecot Governance");
  // The header value is the --mcp-tools list exactly as it was passed to both installs.
  EXPECT_EQ(base::json::WriteTree(*config.Find("headers")),
            R"([{"name":"X-ORV-Tools","value":"core,onboarding"}])");
}

// The gate the Grok bot is told to run, filled in as told (the command
// JSON-escaped), governs the command and runs nothing of it: a quote in the
// command cannot end the shell string around the JSON.
TEST_F(InitClientsBinary, GrokBotGateGovernsTheCommandAndRunsNoneOfIt) {
  // The environment mimics a real user: the test-folder and home overrides are set empty, and HOME
  // points at the test home.
  std::vector<std::string> user = {"BRINDLECOT_TEST_DIR=", "BRINDLECOT_HOME=",
                                   "HOME=" + home_.path(), "ORV_CLIENT=none", "CI=1"};
  home_.dir().Write("proj/.brindlecot/rules/team.rules",
                    "rule no-prod-drop {\n  DENY execution\n  priority 95\n"
                    "  MESSAGE \"Never drop the production database\"\n"
                    "  IF command CONTAINS \"drop-prod-db\"\n}\n");
  testing::OrvRun r = testing::RunOrv({"init", "--yes", "--accept-terms", "--client=grok-bot"}, user,
                                      std::string(), std::chrono::seconds(30), project_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string agents = *base::ReadFile(P("AGENTS.md"));
  // The gate is the heredoc call to the hook whose JSON body opens with the Shell tool name.
  const size_t from = agents.find("orv hook grok-bot <<'ORV_EOF'\n{\"tool\":\"Shell\"");
  ASSERT_NE(from, std::string::npos) << agents;
  // The end is the first "ORV_EOF\n" after the line that opens the heredoc; adding 8, the length
  // of that terminator, keeps the closing line inside the gate.
  const size_t to = agents.find("ORV_EOF\n", agents.find('\n', from) + 1) + 8;
  const std::string gate = agents.substr(from, to - from);

  // Shell calls of the Grok bot are evaluated once terminal evaluation is on.
  home_.dir().Write(".brindlecot/orv-eval-terminal", "1\n");
  // The orv the bot finds on its search path is the built one.
  const std::string bin = home_.dir().Sub("bin");
  ASSERT_TRUE(base::MkdirAll(bin));
  // A symlink in a private bin folder, with PATH limited to it and the system folders, makes the
  // gate's bare orv resolve to the built binary.
  ASSERT_EQ(::symlink(testing::OrvBinary().c_str(), (bin + "/orv").c_str()), 0);
  std::vector<std::string> env = user;
  env.insert(env.end(), {"ORV_NO_AUTOSTART=1", "PATH=" + bin + ":/usr/bin:/bin"});
  // Any command substitution that actually ran would create this file.
  const std::string pwned = home_.dir().Sub("pwned");
  // The first case combines a quote-escape sequence, $( ) and backticks, and it contains
  // drop-prod-db, so the team rule denies it with exit 2. The second case keeps its substitution
  // inside single quotes and matches no rule, so it is allowed with exit 0.
  struct Case {
    std::string command;  // as the bot runs it
    int exit;
  } cases[] = {
      {"echo 'it'\"'\"'s' $(touch " + pwned + ") `touch " + pwned + "`; ./drop-prod-db", 2},
      {"echo '$(touch " + pwned + ")'", 0},
  };
  for (const auto& c : cases) {
    std::string escaped;
    // AppendQuoted produces a JSON string literal with its surrounding double quotes. substr(1,
    // size - 2) removes those quotes, so only the escaped body replaces <cmd>.
    base::json::AppendQuoted(escaped, c.command);
    const std::string filled =
        base::ReplaceAll(gate, "<cmd>", escaped.substr(1, escaped.size() - 2));
    testing::OrvRun run = testing::RunProgram("/bin/sh", {"-c", filled}, env, std::nullopt,
                                              std::chrono::seconds(30), project_);
    EXPECT_EQ(run.exit_code, c.exit) << filled << "\n" << run.out << run.err;
    // The quoted ORV_EOF delimiter stops the shell from expanding the heredoc body. The pwned file
    // staying absent shows that neither the shell nor the evaluation ran a substitution.
    EXPECT_FALSE(base::PathExists(pwned)) << filled;
  }
}

}  // namespace
}  // namespace orv::cli
