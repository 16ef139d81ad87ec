/*
 * Tests how adapter toggles are loaded and resolved: the errors reported for a bad global toggles
 * file, and the order in which command-line flags, then the file, then built-in defaults decide
 * each adapter's hooks and MCP settings. It also covers parsing of the tool-group flag and
 * removing the MCP entry from a JSON config. Toggle files are written into a scoped test home and
 * read back through the same config reader init uses.
 */
#include "cli/init/toggles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "config/paths.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

EnabledHooks hooksOf(std::initializer_list<std::string> ids) {
  // The in_place construction gives an engaged set, even when it is empty. That keeps it distinct
  // from nullopt, which the tests use for "every hook on".
  return EnabledHooks(std::in_place, ids.begin(), ids.end());
}

std::optional<config::AgentTogglesFile> readToggles(const testing::TestHome& home,
                                                    const std::string& json) {
  // The JSON is written into the test home's toggles file and then parsed by the config reader. A
  // read error is recorded as a test failure and becomes nullopt.
  home.dir().Write(".brindlecot/agent-toggles.json", json);
  auto t = config::ReadGlobalAgentToggles();
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : std::nullopt;
}

TEST(AgentToggles, FileErrorsNameTheFileAndTheFix) {
  testing::TestHome home;
  auto missing = initLoadAgentToggles();
  ASSERT_TRUE(missing);
  // A missing file is not an error; the loader returns an empty optional.
  EXPECT_FALSE(missing->has_value());

  const std::string path = config::Path("agent-toggles.json");
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {R"({"version": 2, "agents": {}})",
       path + " has unknown schema version 2 (expected 1) — fix the file, or reset to defaults by "
              "deleting it: rm " + path},
      {R"({"agents": {}})", path + " has unknown schema version 0 (expected 1)"},
      {"{not json", path + " is not valid JSON ("},
      {R"({"version": 1, "agents": {"cursor": {"hooks": {"Stop": "yes"}}}})",
       path + " is not valid JSON ("},
  };
  for (const auto& c : cases) {
    home.dir().Write(".brindlecot/agent-toggles.json", c.content);
    auto t = initLoadAgentToggles();
    ASSERT_FALSE(t) << c.content;
    // Every error has the same prefix and ends with the same trailer line telling the user how to
    // recover.
    EXPECT_THAT(t.error().message(),
                ::testing::StartsWith("init: cannot resolve adapter toggles — " + c.want));
    EXPECT_THAT(t.error().message(),
                ::testing::EndsWith("\n[orv] Fix or delete the file above, then re-run orv init."));
  }
}

TEST(AgentToggles, ResolutionOrderFlagsThenFileThenDefaults) {
  testing::TestHome home;
  const auto file = readToggles(home, R"({"version": 1, "agents": {
      "codex": {"hooks": {"Stop": false, "Bogus": true}},
      "gemini": {"mcp": {"orv-governance": {"enabled": false}}},
      "cursor": {"mcp": {"orv-governance": {"toolGroups": ["core", "onboarding"]}}}}})");
  initFlags none;

  auto claude = initToggleStateFor("claude-code", std::nullopt, none);
  // For an adapter missing from the file, with no flags given, hooks stay nullopt (every hook on),
  // MCP is off and there are no tool groups.
  EXPECT_EQ(claude.hooks, std::nullopt);
  EXPECT_FALSE(claude.mcpEnabled);
  EXPECT_TRUE(claude.toolGroups.empty());

  auto cursorDefault = initToggleStateFor("cursor", std::nullopt, none);
  // For this adapter the default is MCP on with only the "core" group, and the file's list
  // replaces that default.
  EXPECT_TRUE(cursorDefault.mcpEnabled);
  EXPECT_THAT(cursorDefault.toolGroups, ElementsAre("core"));
  EXPECT_THAT(initToggleStateFor("cursor", file, none).toolGroups, ElementsAre("core", "onboarding"));

  // codex-desktop reads the codex entry; SessionEnd is never a Codex hook.
  EXPECT_EQ(initToggleStateFor("codex-desktop", file, none).hooks,
            hooksOf({"PreToolUse", "PostToolUse", "UserPromptSubmit", "SessionStart",
                     "PreCompact", "SubagentStop"}));
  EXPECT_FALSE(initToggleStateFor("gemini", file, none).mcpEnabled);

  initFlags tools;
  tools.mcpToolsExplicit = true;
  tools.mcpTools = "core";
  // An explicit tools flag overrides the file's "enabled": false.
  EXPECT_TRUE(initToggleStateFor("gemini", file, tools).mcpEnabled);
  tools.mcpTools = " , ";
  auto blank = initToggleStateFor("gemini", file, tools);
  // A list that is blank after trimming still enables MCP, falling back to the "core" group.
  EXPECT_TRUE(blank.mcpEnabled);
  EXPECT_THAT(blank.toolGroups, ElementsAre("core"));
  // An adapter that gets no MCP entry stays off even when the flag is given.
  EXPECT_FALSE(initToggleStateFor("aider", file, tools).mcpEnabled);

  initFlags hooks;
  hooks.hooksExplicit = true;
  hooks.hooks = "PreToolUse,Stop";
  // Explicit hook flags override the file, so the Stop hook the file turned off comes back.
  EXPECT_EQ(initToggleStateFor("claude-code", file, hooks).hooks, hooksOf({"PreToolUse", "Stop"}));
  EXPECT_EQ(initToggleStateFor("codex", file, hooks).hooks, hooksOf({"PreToolUse", "Stop"}));
  // The same flag gives an empty set for this adapter.
  EXPECT_EQ(initToggleStateFor("cursor", file, hooks).hooks, hooksOf({}));
  hooks.hooks = "";  // given but empty: every hook on, the file is not consulted
  EXPECT_EQ(initToggleStateFor("codex", file, hooks).hooks, std::nullopt);
  hooks.hooks = "none";
  // "none" gives an explicit empty set. Hook names are case-sensitive, so "pretooluse" matches
  // nothing and also gives an empty set.
  EXPECT_EQ(initToggleStateFor("claude-code", file, hooks).hooks, hooksOf({}));
  hooks.hooks = "pretooluse";
  EXPECT_EQ(initToggleStateFor("claude-code", file, hooks).hooks, hooksOf({}));
}

TEST(AgentToggles, ToolGroupsAndMcpEntryRemoval) {
  // The parser trims entries and drops empty ones, but it keeps duplicates and their order.
  EXPECT_THAT(initParseMcpToolGroupsFlag(" core, ,onboarding,core "),
              ElementsAre("core", "onboarding", "core"));
  orvCommandSpec spec{"/opt/orv", {"mcp-server", "--client=cursor"}, {{"ORV_CLIENT", "cursor"}}};
  // The groups are joined with commas into one --tools= argument on a copy, and the original spec
  // keeps its two arguments.
  orvCommandSpec withGroups = initApplyMcpToolGroups(spec, {"core", "onboarding"});
  EXPECT_THAT(withGroups.Args, ElementsAre("mcp-server", "--client=cursor", "--tools=core,onboarding"));
  EXPECT_EQ(spec.Args.size(), 2u);
  EXPECT_EQ(initApplyMcpToolGroups(spec, {}).Args.size(), 2u);

  testing::TempDir dir;
  const std::string path =
      dir.Write("mcp.json", R"({"mcpServers": {"orv-governance": {"command": "x"}}, "n": 1.50})");
  std::ostringstream err;
  ASSERT_TRUE(initRemoveJSONMcpEntry(path, "mcpServers", err));
  // Removing the entry leaves the parent object empty but keeps the other keys and the number text
  // "1.50". The file is rewritten with two-space indentation and a final newline.
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"mcpServers\": {},\n  \"n\": 1.50\n}\n");
  EXPECT_EQ(err.str(), "[orv] MCP disabled by toggle — removed orv-governance from " + path + "\n");
  const std::string broken = dir.Write("broken.json", "{oops");
  // A file that cannot be parsed is left as it is, and the call still reports success.
  ASSERT_TRUE(initRemoveJSONMcpEntry(broken, "mcpServers", err));
  EXPECT_EQ(*base::ReadFile(broken), "{oops");
}

}  // namespace
}  // namespace orv::cli
