#include "cli/init/copilot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/jsontree.h"
#include "cli/init/client_project.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using base::json::Node;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class CopilotAdapter : public ClientProject {
 protected:
  std::string HookFile() const { return H(".copilot/hooks/orv-governance.json"); }
  std::string Install(bool mcp = true) {
    return Expect([&](std::ostream& e) {
      return initInstallCopilotWithToggles(project_, mcp, {"core"}, e);
    });
  }
};

TEST_F(CopilotAdapter, FreshInstallThenASecondChangesNothing) {
  Install();
  EXPECT_EQ(*base::ReadFile(HookFile()),
            "{\n  \"hooks\": {\n    \"postToolUse\": [\n      {\n        \"bash\": \"orv hook "
            "copilot\",\n        \"timeoutSec\": 30,\n        \"type\": \"command\"\n      }\n    "
            "],\n    \"preToolUse\": [\n      {\n        \"bash\": \"orv hook copilot\",\n        "
            "\"timeoutSec\": 30,\n        \"type\": \"command\"\n      }\n    ]\n  },\n  "
            "\"version\": 1\n}\n");
  auto mcp = base::json::ParseTree(*base::ReadFile(P(".vscode/mcp.json")));
  ASSERT_TRUE(mcp);
  ASSERT_EQ(mcp->Members().size(), 1u);
  const Node* entry = mcp->Find("servers")->Find("orv-governance");
  ASSERT_NE(entry, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry->Members()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("args", "command", "env", "type"));
  EXPECT_EQ(entry->Find("type")->Text(), "stdio");
  EXPECT_EQ(base::json::WriteTree(*entry->Find("env")), R"({"ORV_CLIENT":"copilot"})");
  EXPECT_EQ(base::json::WriteTree(*entry->Find("args")),
            R"(["mcp-server","--client=copilot","--tools=core"])");
  const std::string text = *base::ReadFile(P(".github/copilot-instructions.md"));
  EXPECT_THAT(text, StartsWith("\n<!-- ORV_GOVERNANCE_START -->\n## ORV Governance (do not edit "
                               "this section)\n"));
  EXPECT_THAT(text, HasSubstr("- **ask** — pause and ask the user for explicit approval\n"));
  EXPECT_THAT(text, ::testing::EndsWith("(https://brindlecot.com).\n<!-- ORV_GOVERNANCE_END -->\n"));

  const std::string files[] = {HookFile(), P(".vscode/mcp.json"), P(".github/copilot-instructions.md")};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(*base::ReadFile(f));
  const std::string err = Install();
  EXPECT_THAT(err, Not(HasSubstr("copilot-instructions.md")));
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(*base::ReadFile(files[i]), before[i]) << files[i];
}

TEST_F(CopilotAdapter, McpOffSwapsTheBlockInPlaceAndDropsTheServer) {
  home_.dir().Write("proj/.github/copilot-instructions.md", "# Team\n");
  Install();
  home_.dir().Write("proj/.vscode/mcp.json",
                    R"({"inputs":[1.0],"servers":{"orv-governance":{},"other":{"type":"http"}}})");
  const std::string withBlock = *base::ReadFile(P(".github/copilot-instructions.md")) + "tail\n";
  ASSERT_TRUE(base::WriteFile(P(".github/copilot-instructions.md"), withBlock));

  const std::string err = Install(false);
  EXPECT_THAT(err, HasSubstr("[orv] MCP disabled by toggle — skipped .vscode/mcp.json registration.\n"));
  EXPECT_EQ(base::json::WriteTree(*base::json::ParseTree(*base::ReadFile(P(".vscode/mcp.json")))),
            R"({"inputs":[1.0],"servers":{"other":{"type":"http"}}})");
  EXPECT_EQ(*base::ReadFile(P(".github/copilot-instructions.md")),
            "# Team\n" + copilotInstructionsBlock(false) + "tail\n");
  EXPECT_TRUE(base::PathExists(HookFile()));

  // A fresh project with MCP off still gets its .vscode folder.
  const std::string fresh = home_.dir().Sub("fresh");
  ASSERT_TRUE(base::MkdirAll(fresh));
  std::ostringstream e2;
  ASSERT_TRUE(initInstallCopilotWithToggles(fresh, false, {"core"}, e2));
  EXPECT_TRUE(base::IsDir(fresh + "/.vscode"));
  EXPECT_FALSE(base::PathExists(fresh + "/.vscode/mcp.json"));
}

TEST_F(CopilotAdapter, McpFileThatIsNotAnObjectIsRefusedWithoutWriting) {
  for (const char* content : {"{", "[1]", "{\"servers\":[]}"}) {
    const std::string path = home_.dir().Write("proj/.vscode/mcp.json", content);
    std::ostringstream err;
    auto st = initInstallCopilotWithToggles(project_, true, {"core"}, err);
    ASSERT_FALSE(st) << content;
    EXPECT_THAT(st.error().message(), StartsWith("copilot: "));
    EXPECT_THAT(st.error().message(), HasSubstr(path));
    EXPECT_EQ(*base::ReadFile(path), content);
    EXPECT_FALSE(base::PathExists(P(".github/copilot-instructions.md")));
    EXPECT_FALSE(base::PathExists(HookFile()));
  }
}

TEST_F(CopilotAdapter, BlockMarkersCountOnlyWithTheirLineFeeds) {
  const std::string block = copilotInstructionsBlock(true);
  struct Case {
    std::string text;
    std::string replaced;  // every marked block replaced by "<B>"
  } cases[] = {
      {"a" + block + "b", "a<B>b"},
      {"a" + block + block, "a<B><B>"},
      // A start marker without a full marked span is not the program's.
      {"<!-- ORV_GOVERNANCE_START -->\nx\n<!-- ORV_GOVERNANCE_END -->\n",
       "<!-- ORV_GOVERNANCE_START -->\nx\n<!-- ORV_GOVERNANCE_END -->\n"},
      {"a\n<!-- ORV_GOVERNANCE_START -->\nx\n", "a\n<!-- ORV_GOVERNANCE_START -->\nx\n"},
      // A stray start marker before the block stays with the text after it.
      {"a\n<!-- ORV_GOVERNANCE_START -->\nkeep" + block, "a\n<!-- ORV_GOVERNANCE_START -->\nkeep<B>"},
  };
  for (const auto& c : cases) EXPECT_EQ(copilotReplaceBlocks(c.text, "<B>"), c.replaced) << c.text;

  // Such a file is left alone by install and removal.
  const std::string odd = "<!-- ORV_GOVERNANCE_START -->\nmine\n";
  home_.dir().Write("proj/.github/copilot-instructions.md", odd);
  Install();
  std::ostringstream err;
  ASSERT_TRUE(initUninstallCopilot(project_, err));
  EXPECT_EQ(*base::ReadFile(P(".github/copilot-instructions.md")), odd);
}

TEST_F(CopilotAdapter, UninstallRemovesThePiecesAndKeepsTheRest) {
  home_.dir().Write("proj/.github/copilot-instructions.md", "# Team\n");
  home_.dir().Write("proj/.vscode/mcp.json", R"({"servers":{"other":{"n":2.50}}})");
  Install();
  ASSERT_TRUE(base::WriteFile(P(".github/copilot-instructions.md"),
                              *base::ReadFile(P(".github/copilot-instructions.md")) + "tail\n"));
  std::ostringstream err;
  ASSERT_TRUE(initUninstallCopilot(project_, err));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed orv-governance from " + P(".vscode/mcp.json") + "\n"));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed ORV block from " +
                                   P(".github/copilot-instructions.md") + "\n"));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed " + HookFile() + "\n"));
  EXPECT_EQ(*base::ReadFile(P(".github/copilot-instructions.md")), "# Team\ntail\n");
  EXPECT_EQ(*base::ReadFile(P(".vscode/mcp.json")),
            "{\n  \"servers\": {\n    \"other\": {\n      \"n\": 2.50\n    }\n  }\n}\n");
  EXPECT_FALSE(base::PathExists(HookFile()));

  // Only the program's server: servers stays as an empty object.
  Install();
  home_.dir().Write("proj/.vscode/mcp.json", R"({"servers":{"orv-governance":{}}})");
  ASSERT_TRUE(initUninstallCopilot(project_, err));
  EXPECT_EQ(*base::ReadFile(P(".vscode/mcp.json")), "{\n  \"servers\": {}\n}\n");
}

}  // namespace
}  // namespace orv::cli
