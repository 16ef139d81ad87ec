#include "cli/init/grok_bot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/fs.h"
#include "base/jsontree.h"
#include "cli/init/cursor.h"
#include "cli/init/client_project.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using base::json::Node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class GrokBotAdapter : public ClientProject {
 protected:
  static Node Read(const std::string& path) { return ReadJSON(path); }
  std::vector<std::string> Commands(const char* event) const {
    std::vector<std::string> out;
    const Node doc = Read(P(".cursor/hooks.json"));
    for (const Node& e : doc.Find("hooks")->Find(event)->Items()) {
      out.push_back(e.Find("command")->Text());
    }
    return out;
  }
  std::string Install(bool mcp = true) {
    return Expect([&](std::ostream& e) {
      return initInstallGrokBotWithToggles(project_, mcp, {"core"}, e);
    });
  }
  void InstallCursor() {
    Expect([&](std::ostream& e) { return initInstallCursorWithToggles(project_, true, {"core"}, e); });
  }
};

TEST_F(GrokBotAdapter, FreshProjectGetsEveryFile) {
  const std::string err = Install();
  EXPECT_THAT(err, HasSubstr("[orv] ✓ " + H(".cursor/mcp.json") + " (orv-governance-grok-bot)\n"));
  EXPECT_THAT(err, HasSubstr("[orv] Grok Bot adapter installed.\n"));

  const Node doc = Read(P(".cursor/hooks.json"));
  EXPECT_EQ(doc.Find("version")->Text(), "1");
  ASSERT_EQ(doc.Find("hooks")->Members().size(), 8u);
  EXPECT_EQ(base::json::WriteTree(doc.Find("hooks")->Find("subagentStart")->Items().at(0)),
            R"({"command":"orv hook grok-bot","failClosed":true,"timeout":30})");
  EXPECT_EQ(base::json::WriteTree(doc.Find("hooks")->Find("afterShellExecution")->Items().at(0)),
            R"({"command":"orv hook grok-bot","timeout":30})");

  for (const std::string& mcp : {P(".cursor/mcp.json"), H(".cursor/mcp.json")}) {
    const Node root = Read(mcp);
    const Node* entry = root.Find("mcpServers")->Find("orv-governance-grok-bot");
    ASSERT_NE(entry, nullptr) << mcp;
    EXPECT_EQ(base::json::WriteTree(*entry->Find("args")),
              R"(["mcp-server","--client=grok-bot","--tools=core"])");
    EXPECT_EQ(base::json::WriteTree(*entry->Find("env")), R"({"ORV_CLIENT":"grok-bot"})");
  }
  EXPECT_EQ(*base::ReadFile(P("AGENTS.md")), grokBotAgentsBlock());
  EXPECT_THAT(grokBotAgentsBlock(), StartsWith("<!-- ORV_GROK_BOT_BEGIN -->\n## ORV Governance — "
                                               "Grok Bot (do not edit this section)\n\n"));
  EXPECT_THAT(*base::ReadFile(P(".cursor/rules/orv-grok-bot.mdc")),
              StartsWith("---\ndescription: ORV Governance for Grok Bot — evaluate EVERY tool call "
                         "before it runs\nglobs:\nalwaysApply: true\n---\n"));
}

// The gate reads the call from a quoted here-document, so a quote in the
// agent's command cannot close a shell string around it.
TEST_F(GrokBotAdapter, GateTakesTheCallFromAQuotedHereDocument) {
  Install();
  for (const std::string& text :
       {*base::ReadFile(P("AGENTS.md")), *base::ReadFile(P(".cursor/rules/orv-grok-bot.mdc"))}) {
    EXPECT_THAT(text, HasSubstr("orv hook grok-bot <<'ORV_EOF'\n{\"tool\":"));
    EXPECT_THAT(text, HasSubstr("}\nORV_EOF\n"));
    EXPECT_THAT(text, HasSubstr("JSON-escaped"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("printf")));
  }
  EXPECT_THAT(grokBotAgentsBlock(),
              HasSubstr("{\"tool\":\"Shell\",\"input\":{\"command\":\"<cmd>\"}}\nORV_EOF\n"));
  EXPECT_THAT(grokBotAgentsBlock(),
              HasSubstr("{\"tool\":\"CopyFromBox\",\"input\":{\"computer_path\":\"<dest>\"}}\n"));
}

TEST_F(GrokBotAdapter, SharesTheCursorFilesAndMovesOnlyItsOwnEntries) {
  Install();
  InstallCursor();
  EXPECT_THAT(Commands("preToolUse"), ElementsAre("orv hook grok-bot", "orv hook cursor"));
  Install();
  for (const cursorHookEvent& ev : kCursorHookEvents) {
    EXPECT_THAT(Commands(ev.name.data()), ElementsAre("orv hook cursor", "orv hook grok-bot"))
        << ev.name;
  }
  for (const std::string& mcp : {P(".cursor/mcp.json"), H(".cursor/mcp.json")}) {
    const Node root = Read(mcp);
    EXPECT_NE(root.Find("mcpServers")->Find("orv-governance"), nullptr) << mcp;
    EXPECT_NE(root.Find("mcpServers")->Find("orv-governance-grok-bot"), nullptr) << mcp;
  }
}

TEST_F(GrokBotAdapter, AgentsBlockAlwaysEndsTheFile) {
  const std::string block = grokBotAgentsBlock();
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"A\n\n" + block + "B\n", "A\n\nB\n\n" + block},
      {"# Team notes\n\n\n", "# Team notes\n\n" + block},
      {"x\n<!-- ORV_GROK_BOT_BEGIN -->\ny\n", "x\n<!-- ORV_GROK_BOT_BEGIN -->\ny\n\n" + block},
      {"<!-- ORV_GROK_BOT_END -->\nA\n", "<!-- ORV_GROK_BOT_END -->\nA\n\n" + block},
      {block, block},
  };
  for (const auto& c : cases) {
    const std::string path = home_.dir().Write("proj/AGENTS.md", c.before);
    std::ostringstream err;
    ASSERT_TRUE(grokBotWriteAgentsBlock(path, err));
    EXPECT_EQ(*base::ReadFile(path), c.after) << c.before;
    ASSERT_TRUE(grokBotWriteAgentsBlock(path, err));
    EXPECT_EQ(*base::ReadFile(path), c.after) << "second run: " << c.before;
  }
  // An AGENTS.md that cannot be read is not replaced.
  ASSERT_TRUE(base::RemoveFile(P("AGENTS.md")));
  ASSERT_TRUE(base::MkdirAll(P("AGENTS.md")));
  std::ostringstream err;
  auto st = initInstallGrokBotWithToggles(project_, true, {"core"}, err);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("grok-bot: cannot read " + P("AGENTS.md")));
}

// AGENTS.md kept as a link to CLAUDE.md: the block goes into the file the
// link names, which keeps its bits, and uninstall gives that file back as
// it was; the link is never replaced by a copy.
TEST_F(GrokBotAdapter, AgentsMdThatIsALinkIsWrittenThrough) {
  const std::string claude = P("CLAUDE.md");
  ASSERT_TRUE(base::WriteFile(claude, "# Shared notes\n"));
  ASSERT_EQ(::chmod(claude.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("CLAUDE.md", P("AGENTS.md").c_str()), 0);
  Install();
  EXPECT_TRUE(base::StatPath(P("AGENTS.md"), /*follow_symlinks=*/false).is_symlink);
  EXPECT_THAT(*base::ReadFile(claude), HasSubstr("ORV_GROK_BOT_BEGIN"));
  EXPECT_EQ(base::StatPath(claude).mode & 0777, 0600u);
  std::ostringstream err;
  ASSERT_TRUE(initUninstallGrokBot(project_, err));
  EXPECT_TRUE(base::StatPath(P("AGENTS.md"), /*follow_symlinks=*/false).is_symlink);
  EXPECT_EQ(*base::ReadFile(claude), "# Shared notes\n");
}

TEST_F(GrokBotAdapter, McpOffDropsTheServerSilently) {
  Install();
  ASSERT_TRUE(base::RemoveFile(H(".cursor/mcp.json")));
  const std::string err = Install(false);
  EXPECT_THAT(err, ::testing::Not(HasSubstr("mcp.json")));
  EXPECT_EQ(base::json::WriteTree(Read(H(".cursor/mcp.json"))), R"({"mcpServers":{}})");
  EXPECT_EQ(base::json::WriteTree(Read(P(".cursor/mcp.json"))), R"({"mcpServers":{}})");
}

TEST_F(GrokBotAdapter, UninstallTakesOnlyTheAdaptersOwn) {
  InstallCursor();
  home_.dir().Write("proj/AGENTS.md", "A\n");
  Install();
  std::ostringstream err;
  ASSERT_TRUE(initUninstallGrokBot(project_, err));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed " + P(".cursor/rules/orv-grok-bot.mdc") + "\n"));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed orv-governance-grok-bot from " +
                                   H(".cursor/mcp.json") + "\n"));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed Grok Bot block from " + P("AGENTS.md") + "\n"));
  EXPECT_EQ(*base::ReadFile(P("AGENTS.md")), "A\n");
  EXPECT_THAT(Commands("beforeMCPExecution"), ElementsAre("orv hook cursor"));
  EXPECT_NE(Read(P(".cursor/mcp.json")).Find("mcpServers")->Find("orv-governance"), nullptr);
  EXPECT_EQ(Read(P(".cursor/mcp.json")).Find("mcpServers")->Find("orv-governance-grok-bot"),
            nullptr);

  // An AGENTS.md that held only the block stays, empty.
  ASSERT_TRUE(base::WriteFile(P("AGENTS.md"), grokBotAgentsBlock()));
  ASSERT_TRUE(initUninstallGrokBot(project_, err));
  EXPECT_EQ(*base::ReadFile(P("AGENTS.md")), "");
}

}  // namespace
}  // namespace orv::cli
