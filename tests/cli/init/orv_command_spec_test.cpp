/*
 * Tests helpers for launching the MCP server and editing Codex configuration. The launch spec must
 * point at the resolved running executable, carry client arguments and environment, and omit env
 * from its JSON when empty. TOML escaping, removal of one named server table with its sub-tables,
 * and the legacy shell wrapper are checked. The wrapper must be identical across clients except
 * for its install banner line.
 */
#include "cli/init/orv_command_spec.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/platform.h"
#include "base/text.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;

TEST(OrvCommandSpec, LaunchesTheRealProgram) {
  auto spec = resolveOrvCommandSpecGo("cursor");
  ASSERT_TRUE(spec) << spec.error().message();
  char buf[4096];
  // realpath resolves symlinks, so the spec must hold the fully resolved path of the running test
  // binary.
  ASSERT_NE(::realpath(base::SelfExecutable().c_str(), buf), nullptr);
  EXPECT_EQ(spec->Command, buf);
  EXPECT_THAT(spec->Args, ElementsAre("mcp-server", "--client=cursor"));
  EXPECT_EQ(spec->Env, (std::map<std::string, std::string>{{"ORV_CLIENT", "cursor"}}));
  // Fixing the command makes the JSON expectation independent of where the test runs.
  spec->Command = "/opt/orv";
  EXPECT_EQ(base::json::WriteTree(spec->ToJSON()),
            R"({"command":"/opt/orv","args":["mcp-server","--client=cursor"],"env":{"ORV_CLIENT":"cursor"}})");
  // With an empty Env the "env" key is left out of the JSON entirely.
  spec->Env.clear();
  EXPECT_EQ(base::json::WriteTree(spec->ToJSON()),
            R"({"command":"/opt/orv","args":["mcp-server","--client=cursor"]})");
}

TEST(CodexText, EscapeToml) {
  // Backslashes and quotes each gain a backslash, so the four characters a\"b become a\\\"b.
  EXPECT_EQ(codexEscapeToml("a\\\"b"), "a\\\\\\\"b");
  // A line break is left as-is; only backslashes are escaped here.
  EXPECT_EQ(codexEscapeToml("C:\\x\n"), "C:\\\\x\n");
}

// Removal cuts the named table and its dotted sub-tables up to the next unrelated header. Output
// uses LF line endings and runs of blank lines collapse to one. A table whose name only begins
// with the target name is kept.
TEST(CodexText, StripMcpServerBlock) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"server and its sub-table go, the next stays",
       "model = \"o3\"\n\n[mcp_servers.orv-governance]\ncommand = \"orv\"\n\n"
       "[mcp_servers.orv-governance.env]\nORV_CLIENT = \"codex\"\n\n[mcp_servers.other]\n"
       "command = \"x\"\n",
       "model = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\"\n"},
      {"only that server", "[mcp_servers.orv-governance]\ncommand = \"orv\"\n", ""},
      {"crlf", "a = 1\r\n\r\n\r\n[mcp_servers.orv-governance]\r\nx = 1\r\n\r\n\r\nb = 2\r\n",
       "a = 1\n"},  // lines after the block stay cut until the next header
      {"blank runs collapse", "a = 1\n\n[mcp_servers.orv-governance]\nx = 1\n[b]\n\n\n\nc = 2\n",
       "a = 1\n\n[b]\n\nc = 2\n"},
      {"similar name kept", "[mcp_servers.orv-governance-bot]\nx = 1\n",
       "[mcp_servers.orv-governance-bot]\nx = 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codexStripMcpServerBlock(c.in, "orv-governance"), c.want) << c.name;
  }
}

TEST(CodexText, LegacyWrapperDiffersOnlyInTheClientLine) {
  const std::vector<std::string> codex = base::Split(codexShellWrapperScript("codex"), "\n");
  const std::vector<std::string> gemini = base::Split(codexShellWrapperScript("gemini"), "\n");
  ASSERT_EQ(codex.size(), 50u);  // 49 lines and the final line feed
  EXPECT_EQ(codex.back(), "");
  EXPECT_EQ(codex[0], "#!/bin/bash");
  EXPECT_EQ(codex[5], "# Installed by: orv init (last client: codex)");
  EXPECT_EQ(codex[31],
            "ESCAPED=$(printf '%s' \"$COMMAND\" | sed 's/\\\\/\\\\\\\\/g; s/\"/\\\\\"/g; "
            "s/$/\\\\n/g' | tr -d '\\n' | sed 's/\\\\n$//')");
  EXPECT_TRUE(codex[41].ends_with(" hook eval"));
  EXPECT_EQ(codex[48], "fi");
  // Index 5 is the banner naming the client; every other line must match between clients.
  for (size_t i = 0; i < codex.size(); ++i) {
    if (i != 5) {
      EXPECT_EQ(codex[i], gemini[i]) << i;
    }
  }
}

}  // namespace
}  // namespace orv::cli
