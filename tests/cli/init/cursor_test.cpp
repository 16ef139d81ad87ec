#include "cli/init/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/jsontree.h"
#include "cli/init/grok_bot.h"
#include "cli/init/client_project.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using base::json::Node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CursorAdapter : public ClientProject {
 protected:
  static std::vector<std::string> Commands(const Node& hooks, const char* event) {
    std::vector<std::string> out;
    for (const Node& e : hooks.Find("hooks")->Find(event)->Items()) {
      const Node* c = e.IsObject() ? e.Find("command") : nullptr;
      out.push_back(c != nullptr ? c->Text() : base::json::WriteTree(e));
    }
    return out;
  }
  std::string Install(bool mcp = true) {
    return Expect([&](std::ostream& e) {
      return initInstallCursorWithToggles(project_, mcp, {"core"}, e);
    });
  }
  static Node Read(const std::string& path) { return ReadJSON(path); }

  testing::ScopedEnv noSandbox_{"ORV_CURSOR_NETWORK_SANDBOX", std::nullopt};
  testing::ScopedEnv noAllow_{"ORV_CURSOR_NETWORK_ALLOW", std::nullopt};
};

TEST_F(CursorAdapter, FreshProjectGetsEveryFile) {
  const std::string err = Install();
  EXPECT_THAT(err, HasSubstr("[orv] ✓ " + P(".cursor/sandbox.json") +
                             " (network egress: default=deny, 0 allowed)\n"));
  EXPECT_THAT(err, HasSubstr("[orv] Cursor adapter installed.\n"));

  const std::string hooks = *base::ReadFile(P(".cursor/hooks.json"));
  EXPECT_THAT(hooks, StartsWith("{\n  \"hooks\": {\n"));
  const Node doc = Read(P(".cursor/hooks.json"));
  EXPECT_EQ(doc.Find("version")->Text(), "1");
  ASSERT_EQ(doc.Find("hooks")->Members().size(), 8u);
  for (const cursorHookEvent& ev : kCursorHookEvents) {
    const auto& list = doc.Find("hooks")->Find(ev.name)->Items();
    ASSERT_EQ(list.size(), 1u) << ev.name;
    const std::string want = ev.failClosed
                                 ? R"({"command":"orv hook cursor","failClosed":true,"timeout":30})"
                                 : R"({"command":"orv hook cursor","timeout":30})";
    EXPECT_EQ(base::json::WriteTree(list[0]), want) << ev.name;
  }
  EXPECT_EQ(base::json::WriteTree(Read(P(".cursor/sandbox.json"))),
            R"({"networkPolicy":{"allow":[],"default":"deny"}})");

  for (const std::string& mcp : {P(".cursor/mcp.json"), H(".cursor/mcp.json")}) {
    const Node doc = Read(mcp);
    const Node* entry = doc.Find("mcpServers")->Find("orv-governance");
    ASSERT_NE(entry, nullptr) << mcp;
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry->Members()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("command", "args", "env")) << mcp;
    EXPECT_EQ(base::json::WriteTree(*entry->Find("args")),
              R"(["mcp-server","--client=cursor","--tools=core"])");
    EXPECT_EQ(base::json::WriteTree(*entry->Find("env")), R"({"ORV_CLIENT":"cursor"})");
    EXPECT_THAT(*base::ReadFile(mcp), HasSubstr("\"command\": \"/"));
  }
  const std::string rules = *base::ReadFile(P(".cursor/rules/orv-governance.mdc"));
  EXPECT_THAT(rules, StartsWith("---\ndescription: ORV Governance integration — evaluate tool "
                                "calls before execution\nglobs:\nalwaysApply: true\n---\n\n"
                                "## ORV Governance (do not edit this section)\n"));
  EXPECT_THAT(rules, HasSubstr("MUST first call the `orv_evaluate` MCP tool"));
  EXPECT_THAT(rules, ::testing::EndsWith("Run `orv init --client=cursor` to refresh these "
                                         "instructions.\n"));
}

TEST_F(CursorAdapter, MergeKeepsForeignEntriesKeysAndNumberText) {
  home_.dir().Write("proj/.cursor/hooks.json",
                    R"({"version":2,"x":[1.0, 12345678901234567890],)"
                    R"("hooks":{"preToolUse":[{"command":"other"},)"
                    R"({"command":"  orv hook cursor  ","timeout":5},"stray"],)"
                    R"("stop":[{"command":"mine"}]}})");
  Install();
  Install();
  const Node doc = Read(P(".cursor/hooks.json"));
  EXPECT_EQ(doc.Find("version")->Text(), "2");
  EXPECT_EQ(base::json::WriteTree(*doc.Find("x")), "[1.0,12345678901234567890]");
  EXPECT_THAT(Commands(doc, "preToolUse"), ElementsAre("other", "\"stray\"", "orv hook cursor"));
  EXPECT_THAT(Commands(doc, "stop"), ElementsAre("mine"));
  EXPECT_THAT(Commands(doc, "afterMCPExecution"), ElementsAre("orv hook cursor"));

  struct Case {
    const char* version;
    const char* want;
  } versions[] = {{"\"2\"", "1"}, {"2.9", "2"}, {"-3.5e0", "-3"}, {"null", "1"}, {"7", "7"}};
  for (const auto& c : versions) {
    home_.dir().Write("proj/.cursor/hooks.json", std::string(R"({"version":)") + c.version + "}");
    Install();
    EXPECT_EQ(Read(P(".cursor/hooks.json")).Find("version")->Text(), c.want) << c.version;
  }
}

TEST_F(CursorAdapter, FilesThatAreNotObjectsAreRefusedUnchanged) {
  struct Case {
    const char* file;
    const char* content;
  } cases[] = {
      {".cursor/hooks.json", "[1]"},
      {".cursor/hooks.json", "{"},
      {".cursor/hooks.json", R"({"hooks":[]})"},
      {".cursor/hooks.json", R"({"hooks":{"beforeReadFile":{"command":"x"}}})"},
      {".cursor/sandbox.json", R"({"networkPolicy":"deny"})"},
      {".cursor/mcp.json", R"({"mcpServers":["x"]})"},
  };
  for (const auto& c : cases) {
    const std::string path = home_.dir().Write(std::string("proj/") + c.file, c.content);
    std::ostringstream err;
    auto st = initInstallCursorWithToggles(project_, true, {"core"}, err);
    ASSERT_FALSE(st) << c.file << " " << c.content;
    EXPECT_THAT(st.error().message(), StartsWith("cursor: "));
    EXPECT_THAT(st.error().message(), HasSubstr(path));
    EXPECT_EQ(*base::ReadFile(path), c.content);
    ASSERT_TRUE(base::RemoveFile(path));
  }
  // Empty and null files carry nothing to keep.
  home_.dir().Write("proj/.cursor/hooks.json", "null");
  home_.dir().Write("proj/.cursor/sandbox.json", " \n");
  Install();
  EXPECT_EQ(Read(P(".cursor/hooks.json")).Find("hooks")->Members().size(), 8u);
}

TEST_F(CursorAdapter, NetworkPolicyFromTheEnvironment) {
  home_.dir().Write("proj/.cursor/sandbox.json",
                    R"({"keep":1.50,"networkPolicy":{"allow":["b.com",5],"default":"Allow","x":true}})");
  {
    testing::ScopedEnv allow("ORV_CURSOR_NETWORK_ALLOW", " a.com , b.com,, a.com");
    EXPECT_THAT(Install(), HasSubstr(" (network egress: default=deny, 2 allowed)\n"));
  }
  EXPECT_EQ(base::json::WriteTree(Read(P(".cursor/sandbox.json"))),
            R"({"keep":1.50,"networkPolicy":{"allow":["b.com","a.com"],"default":"deny","x":true}})");

  home_.dir().Write("proj/.cursor/sandbox.json", R"({"networkPolicy":{"default":"allow"}})");
  Install();
  EXPECT_EQ(Read(P(".cursor/sandbox.json")).Find("networkPolicy")->Find("default")->Text(), "allow");

  const std::string before = *base::ReadFile(P(".cursor/sandbox.json"));
  for (const char* value : {"false", "00", ""}) {
    ASSERT_TRUE(base::RemoveFile(P(".cursor/sandbox.json")));
    testing::ScopedEnv sandbox("ORV_CURSOR_NETWORK_SANDBOX", value);
    Install();
    EXPECT_TRUE(base::PathExists(P(".cursor/sandbox.json"))) << "'" << value << "'";
  }
  home_.dir().Write("proj/.cursor/sandbox.json", before);
  testing::ScopedEnv off("ORV_CURSOR_NETWORK_SANDBOX", "0");
  EXPECT_THAT(Install(), ::testing::Not(HasSubstr("network egress")));
  EXPECT_EQ(*base::ReadFile(P(".cursor/sandbox.json")), before);
}

TEST_F(CursorAdapter, McpOffRemovesTheServerAndKeepsTheHooks) {
  Install();
  home_.dir().Write("proj/.cursor/mcp.json",
                    R"({"mcpServers":{"orv-governance":{"command":"x"},"other":{"n":1.0}}})");
  const std::string err = Install(false);
  EXPECT_THAT(err, HasSubstr("[orv] MCP disabled by toggle — removed orv-governance from " +
                             P(".cursor/mcp.json") + "\n"));
  EXPECT_THAT(err, HasSubstr("[orv] MCP disabled by toggle — skipped " + H(".cursor/mcp.json") +
                             " registration.\n"));
  EXPECT_EQ(base::json::WriteTree(Read(P(".cursor/mcp.json"))),
            R"({"mcpServers":{"other":{"n":1.0}}})");
  EXPECT_EQ(Read(H(".cursor/mcp.json")).Find("mcpServers")->Find("orv-governance"), nullptr);
  EXPECT_THAT(*base::ReadFile(P(".cursor/rules/orv-governance.mdc")),
              HasSubstr("currently DISABLED for this adapter\n(agent-toggles.json / --mcp-tools)"));
  EXPECT_EQ(Read(P(".cursor/hooks.json")).Find("hooks")->Members().size(), 8u);
  EXPECT_TRUE(base::PathExists(P(".cursor/sandbox.json")));
}

TEST_F(CursorAdapter, UninstallTakesOnlyTheAdaptersOwn) {
  std::ostringstream err;
  ASSERT_TRUE(initInstallGrokBotWithToggles(project_, true, {"core"}, err));
  Install();
  ASSERT_TRUE(initUninstallCursor(project_, err));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed orv-governance from " + P(".cursor/mcp.json")));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed ORV hooks from " + P(".cursor/hooks.json")));
  EXPECT_FALSE(base::PathExists(P(".cursor/rules/orv-governance.mdc")));
  EXPECT_TRUE(base::PathExists(P(".cursor/sandbox.json")));
  const Node doc = Read(P(".cursor/hooks.json"));
  EXPECT_THAT(Commands(doc, "preToolUse"), ElementsAre("orv hook grok-bot"));
  for (const std::string& mcp : {P(".cursor/mcp.json"), H(".cursor/mcp.json")}) {
    const Node servers = *Read(mcp).Find("mcpServers");
    EXPECT_EQ(servers.Find("orv-governance"), nullptr);
    EXPECT_NE(servers.Find("orv-governance-grok-bot"), nullptr);
  }

  // Only the adapter's own entries left: the file goes, unless the user
  // keeps keys of their own in it.
  ASSERT_TRUE(base::RemoveFile(P(".cursor/hooks.json")));
  Install();
  std::ostringstream second;
  ASSERT_TRUE(initUninstallCursor(project_, second));
  EXPECT_THAT(second.str(), HasSubstr("[orv] Removed " + P(".cursor/hooks.json") + "\n"));
  EXPECT_FALSE(base::PathExists(P(".cursor/hooks.json")));

  home_.dir().Write("proj/.cursor/hooks.json", R"({"$schema":"s","hooks":{"stop":[{"command":"orv hook cursor"}]}})");
  ASSERT_TRUE(initUninstallCursor(project_, second));
  EXPECT_EQ(base::json::WriteTree(Read(P(".cursor/hooks.json"))), R"({"$schema":"s","hooks":{}})");

  // Nothing of the adapter's: nothing is written, nothing fails.
  const std::string foreign = home_.dir().Write("proj/.cursor/hooks.json", "{ \"hooks\": {} }");
  ASSERT_TRUE(initUninstallCursor(project_, second));
  EXPECT_EQ(*base::ReadFile(foreign), "{ \"hooks\": {} }");
}

}  // namespace
}  // namespace orv::cli
