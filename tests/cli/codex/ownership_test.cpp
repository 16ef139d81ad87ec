#include "cli/codex/ownership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/codex/spans.h"

namespace orv::cli {
namespace {

const std::vector<std::string> kArgs = {"mcp-server", "--client=codex"};
const std::map<std::string, std::string> kEnv = {{"ORV_CLIENT", "codex"}};

std::string global(const std::string& client = "codex", bool mcp = true,
                   std::vector<initClaudeHookEvent> events = codexNativeHookEvents(),
                   std::string command = "/opt/orv/bin/orv") {
  return codexRenderGlobalSpan("/opt/orv/bin/orv", client, events, mcp, command,
                               {"mcp-server", "--client=" + client}, {{"ORV_CLIENT", client}});
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  return base::ReplaceAll(s, from, to);
}

TEST(CodexExactOwnership, Spans) {
  const std::string project = codexRenderProjectSpan("orv", kArgs, kEnv);
  struct Case {
    const char* name;
    std::string span;
    bool project;
    std::string error;  // empty: orv's own
  } cases[] = {
      {"markers alone", global("codex", false, {}), false, ""},
      {"hooks and MCP", global(), false, ""},
      {"codex-desktop", global("codex-desktop"), false, ""},
      {"tool groups", codexRenderGlobalSpan("/o/orv", "codex", codexNativeHookEvents(), true, "/o/orv",
                                            {"mcp-server", "--client=codex", "--tools=x"}, kEnv),
       false, ""},
      {"empty tool groups",
       codexRenderGlobalSpan("/o/orv", "codex", {}, true, "/o/orv",
                             {"mcp-server", "--client=codex", "--tools="}, kEnv),
       false, "global managed MCP client/args do not match the generated hook model"},
      {"CRLF", replaced(global(), "\n", "\r\n"), false, ""},
      {"MCP without hooks, absolute", global("codex", true, {}), false, ""},
      {"MCP without hooks, bare orv", global("codex", true, {}, "orv"), false,
       "global managed MCP command is not an absolute installed executable"},
      {"MCP command differs from hooks", global("codex", true, codexNativeHookEvents(), "/else/orv"),
       false, "global managed MCP command differs from the managed hook executable"},
      {"hooks codex, MCP codex-desktop",
       replaced(global(), "ORV_CLIENT = \"codex\"", "ORV_CLIENT = \"codex-desktop\""), false,
       "global managed MCP client/args do not match the generated hook model"},
      {"timeout changed", replaced(global(), "timeout = 30", "timeout = 31"), false,
       "global span bytes differ from the exact generated ORV structure"},
      {"blank line added", replaced(global("codex", false, {}), "\n", "\n\n"), false,
       "global span bytes differ from the exact generated ORV structure"},
      {"comment added", replaced(global(), "type = \"command\"", "type = \"command\"\n# mine"),
       false, "global span bytes differ from the exact generated ORV structure"},
      {"UserPromptSubmit", replaced(global(), "hooks.Stop", "hooks.UserPromptSubmit"), false,
       "unsupported managed hook event \"UserPromptSubmit\""},
      {"foreign command", replaced(global(), "'hook' 'codex'", "'hook' 'eval'"), false,
       "managed hook command is not an exact ORV command"},
      {"fifth MCP key", replaced(global(), "args = [", "startup_timeout_sec = 5\nargs = ["), false,
       "managed MCP server does not have the generated field set"},
      {"approval changed",
       replaced(global(), "orv_status]\napproval_mode = \"approve\"", "orv_status]\napproval_mode = \"prompt\""),
       false, "managed MCP tools are not the generated approval set"},
      {"bare carriage return", replaced(global(), "timeout = 30\n", "timeout = 30\r"), false,
       "managed span contains a bare carriage return"},
      {"end marker without line break", global().substr(0, global().size() - 1), false,
       "global span bytes differ from the exact generated ORV structure"},
      {"project", project, true, ""},
      {"project with an absolute command", codexRenderProjectSpan("/opt/orv", kArgs, kEnv), true,
       "project span is not the generated portable ORV MCP model"},
      {"project with a key added", replaced(project, "# BEGIN ORV CODEX PROJECT MCP (managed by orv; do not edit)\n", "# BEGIN ORV CODEX PROJECT MCP (managed by orv; do not edit)\nx = 1\n"), true,
       "project span is not the generated portable ORV MCP model"},
  };
  for (const auto& c : cases) {
    auto st = codexValidateExactManagedSpan(c.span, c.project);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(CodexExactOwnership, Unquote) {
  EXPECT_EQ(codexUnquoteManagedPosix("'a'\"'\"'b'"), std::make_pair(std::string("a'b"), true));
  EXPECT_FALSE(codexUnquoteManagedPosix("'a'b'").second);
  EXPECT_FALSE(codexUnquoteManagedPosix("'").second);
  EXPECT_FALSE(codexUnquoteManagedPosix("abc").second);
}

}  // namespace
}  // namespace orv::cli
