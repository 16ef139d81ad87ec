/*
 * Tests codexRemoveExactLegacyTOML, which strips legacy ORV entries from config text. It returns
 * the remaining text, the number of [[hooks]] blocks removed and whether an MCP block went. It
 * also tests the path and command recognisers behind it. A block is removed only when it matches a
 * known legacy shape exactly. Anything ambiguous is refused with its own message: an extra key, a
 * partial tools set, a comment in or right after the block, an inline table, or an orv-governance
 * hook with another when. Unrelated text comes back unchanged.
 */
#include "cli/codex/legacy_toml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv::cli {
namespace {

// Every block built by mcp ends with this env subtable, and its leading newline puts a blank line
// before it.
const std::string kEnvTable = "\n[mcp_servers.orv-governance.env]\nORV_CLIENT = \"codex\"\n";

// extra is inserted after args and before the env table, so a line such as enabled = true lands
// inside the main server table.
std::string mcp(const std::string& command, const std::string& args,
                const std::string& extra = "") {
  return "[mcp_servers.orv-governance]\ncommand = \"" + command + "\"\nargs = [" + args + "]\n" +
         extra + kEnvTable;
}

// Cases that give only an error leave want, hooks and mcp value-initialised; the loop never reads
// those fields for them.
TEST(CodexLegacyTOML, Removal) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // empty: success
    std::string want;
    // Number of legacy [[hooks]] blocks the removal reports having cut.
    int hooks;
    // Whether a legacy MCP block was removed.
    bool mcp;
  } cases[] = {
      {"bare orv", "model = \"x\"\n\n" + mcp("orv", "\"mcp-server\""), "", "model = \"x\"\n\n", 0, true},
      {"client argument", mcp("orv", "\"mcp-server\", \"--client=codex\""), "", "", 0, true},
      {"upper-case platform binary", mcp(R"(C:\\Tools\\ORV-WIN32-X64.EXE)", "\"mcp-server\""), "", "", 0, true},
      {"npx.cmd", mcp("npx.cmd", "\"-y\", \"@brindlecot/orv\", \"mcp-server\""), "", "", 0, true},
      {"bun with the development CLI",
       mcp("bun", "\"run\", \"/home/u/brindlecot-gov/src/cli.ts\", \"mcp-server\""), "", "", 0, true},
      {"bun with a relative CLI", mcp("bun", "\"run\", \"src/cli.ts\", \"mcp-server\""),
       "conflicting mcp_servers.orv-governance block is not an exact ORV legacy entry"},
      {"a fifth key", mcp("orv", "\"mcp-server\"", "enabled = true\n"),
       "conflicting legacy ORV MCP key \"enabled\""},
      {"approval tools",
       mcp("orv", "\"mcp-server\"") +
           "[mcp_servers.orv-governance.tools.orv_check]\napproval_mode = \"approve\"\n"
           "[mcp_servers.orv-governance.tools.orv_evaluate]\napproval_mode = \"approve\"\n"
           "[mcp_servers.orv-governance.tools.orv_status]\napproval_mode = \"approve\"\n",
       "", "", 0, true},
      {"partial tools",
       mcp("orv", "\"mcp-server\"") + "[mcp_servers.orv-governance.tools.orv_check]\napproval_mode = \"approve\"\n",
       "conflicting legacy ORV MCP tools block"},
      {"comment after the last key", mcp("orv", "\"mcp-server\"") + "# mine\n",
       "legacy ORV MCP block contains comments; refusing to guess ownership"},
      {"hash inside a value",
       mcp("bun", "\"run\", \"/home/u#1/brindlecot-gov/src/cli.ts\", \"mcp-server\""),
       "legacy ORV MCP block contains comments; refusing to guess ownership"},
      {"inline table",
       "mcp_servers.orv-governance = { command = \"orv\", args = [\"mcp-server\"], env = { "
       "ORV_CLIENT = \"codex\" } }\n",
       "legacy ORV MCP value is not represented by removable table blocks"},
      {"legacy hook block",
       "[[hooks]]\nname = \"orv-governance\"\nwhen = \"pre_tool_use\"\ncommand = \"orv mcp-server\"\n\n# "
       "kept\n",
       "", "\n# kept\n", 1, false},
      {"hook block with a trailing comment",
       "[[hooks]]\nname = \"orv-governance\"\nwhen = \"pre_tool_use\"\ncommand = \"orv mcp-server\"\n# x\n",
       "legacy ORV hook table has an attached trailing comment; refusing to guess ownership"},
      {"hook block with an inline comment",
       "[[hooks]]\nname = \"orv-governance\"\nwhen = \"pre_tool_use\" # x\ncommand = \"orv mcp-server\"\n",
       "legacy ORV hook table contains an inline or attached comment; refusing to guess ownership"},
      {"hook block of another name", "[[hooks]]\nname = \"mine\"\nwhen = \"x\"\n", "",
       "[[hooks]]\nname = \"mine\"\nwhen = \"x\"\n", 0, false},
      {"hook block with another when",
       "[[hooks]]\nname = \"orv-governance\"\nwhen = \"post_tool_use\"\ncommand = \"orv mcp-server\"\n",
       "conflicting [[hooks]] name=orv-governance block"},
      {"nothing legacy", "model = \"x\"\n", "", "model = \"x\"\n", 0, false},
  };
  // The cases show the cut edges. In "bare orv", "model = \"x\"\n\n" plus the block leaves "model
  // = \"x\"\n\n", so the blank line before the block stays. In "legacy hook block", the four hook
  // lines go and "\n# kept\n" stays. A comment directly under the block, with no blank line, is
  // refused instead.
  for (const auto& c : cases) {
    // A '#' anywhere in the block counts as a comment, even inside a quoted path as in "hash
    // inside a value". A bun command is accepted only with an absolute CLI path.
    auto r = codexRemoveExactLegacyTOML("C", c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    // Successful cases print the error message if the call unexpectedly fails.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Data, c.want) << c.name;
    EXPECT_EQ(r->HookBlocks, c.hooks) << c.name;
    EXPECT_EQ(r->MCP, c.mcp) << c.name;
  }
}

// Accepted absolute paths are a drive letter with a backslash, a POSIX root, and a UNC path with
// share and file. Rejected are drive-relative C:orv, a UNC path with no file part, a leading
// space, a bare name and the empty string.
TEST(CodexLegacyTOML, Recognisers) {
  for (const char* p : {R"(C:\x\orv.exe)", "/usr/bin/orv", "//server/share/file"}) {
    EXPECT_TRUE(codexLegacyAbsolutePath(p)) << p;
  }
  for (const char* p : {"C:orv", "//server/share", " /usr/bin/orv", "orv", ""}) {
    EXPECT_FALSE(codexLegacyAbsolutePath(p)) << p;
  }
  // The command is matched by its program's basename, ignoring case, quotes, a leading environment
  // assignment and Windows separators. orvx is rejected, so this is more than a prefix test.
  EXPECT_TRUE(codexLooksLikeOrvCommand("ORV_CLIENT=codex 'C:\\bin\\ORV.EXE' hook eval"));
  EXPECT_TRUE(codexLooksLikeOrvCommand("npx -y @brindlecot/orv hook"));
  EXPECT_FALSE(codexLooksLikeOrvCommand("/usr/bin/orvx hook eval"));
  // Surrounding quotes and a trailing slash are stripped before the last component is taken, and
  // the original case is kept.
  EXPECT_EQ(codexLegacyPathBasename("'C:\\a\\Orv.exe/'"), "Orv.exe");
}

}  // namespace
}  // namespace orv::cli
