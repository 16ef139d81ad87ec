/*
 * Tests the OpenCode adapter. They cover the JSONC comment and trailing-comma stripper, removal of
 * the governance block from AGENTS.md, and the full install and uninstall cycle against a
 * temporary home and project. The OpenCodeInstall fixture leaves XDG_CONFIG_HOME unset so that the
 * global config path lands under the test home. It installs with the "core" tool set and reads
 * back the config, the sidecar list of authored permission keys, the plugin files and AGENTS.md.
 * The OpenCodePlugin fixture renders the plugin and runs its before-hook under Node against a
 * scripted hook, checking how each decision surfaces.
 */
#include "cli/init/opencode.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/jsontree.h"
#include "base/proc.h"
#include "base/text.h"
#include "cli/init/adapters.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using base::json::Node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Comments go but the line break after a line comment stays. A comma followed only by whitespace
// and a closing bracket or brace is dropped, so "[1, 2,],}" becomes "[1, 2]}". Text inside
// strings, escaped quotes included, is never touched, and a trailing lone slash is dropped.
TEST(OpenCodeJSONC, StripsCommentsAndTrailingCommasOutsideStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{\"a\": 1, // note\n\"b\": 2}", "{\"a\": 1, \n\"b\": 2}"},
      {"{/* x */\"a\": [1, 2,],}", "{\"a\": [1, 2]}"},
      {R"({"u": "http://x/*y*/", "c": "a, }", "q": "\"//\""})",
       R"({"u": "http://x/*y*/", "c": "a, }", "q": "\"//\""})"},
      {"[1,\n\t]", "[1\n\t]"},
      {"[1, 2] ,", "[1, 2] ,"},
      {"{} /", "{} "},
  };
  // Streaming the input labels each failure with the case that produced it.
  for (const auto& c : cases) EXPECT_EQ(opencodeStripJSONC(c.in), c.out) << c.in;
}

// Removing a block also removes the blank lines before it and trims trailing line breaks, so
// "before\n\n<block>\nafter\n\n" becomes "before\nafter". Text with no complete block comes back
// unchanged, trailing newline included.
TEST(OpenCodeFence, RemovesOnlyACompleteBlock) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"before\n\n<!-- orv:governance -->\nx\n<!-- /orv:governance -->\nafter\n\n",
       "before\nafter"},
      {"<!-- orv:governance -->\nx\n<!-- /orv:governance -->\n", ""},
      {"keep <!-- orv:governance --> without an end\n", "keep <!-- orv:governance --> without an end\n"},
      {"no block\n", "no block\n"},
      // A stray start marker of an edit is the user's text, and so is all
      // that follows it up to the block.
      {"a\n<!-- orv:governance -->\nmine\n\n<!-- orv:governance -->\nx\n<!-- /orv:governance -->\n",
       "a\n<!-- orv:governance -->\nmine"},
  };
  for (const auto& c : cases) EXPECT_EQ(opencodeStripFence(c.in), c.out) << c.in;
}

// Each test gets a fresh home, project directory and error stream, so installs never see another
// test's files.
class OpenCodeInstall : public ::testing::Test {
 protected:
  // With XDG_CONFIG_HOME unset, opencodeGlobalConfigPath must resolve under the test home, which
  // is where writeConfig puts the file.
  OpenCodeInstall() : xdg_("XDG_CONFIG_HOME", std::nullopt) {}
  // Clearing err_ first means each assertion on the log sees only the latest install's output.
  base::Status install(bool mcp = true) {
    err_.str("");
    return initInstallOpenCodeWithToggles(project_.path(), mcp, {"core"}, err_);
  }
  // A parse failure is recorded as a test failure and an empty Node is returned in place of the
  // document.
  Node config() const {
    auto doc = base::json::ParseTree(*base::ReadFile(opencodeGlobalConfigPath()));
    EXPECT_TRUE(doc);
    return doc ? *doc : Node();
  }
  // Returns an empty list when no sidecar exists, so the tests can compare sizes without handling
  // the missing case.
  std::vector<std::string> sidecar() const { return opencodeReadSidecar().value_or(std::vector<std::string>{}); }
  // Writes user JSONC at the global config location that install reads and returns the full path
  // written.
  std::string writeConfig(const std::string& text) const {
    return home_.dir().Write(".config/opencode/opencode.jsonc", text);
  }
  testing::TestHome home_;
  testing::ScopedEnv xdg_;
  testing::TempDir project_;
  std::ostringstream err_;
};

TEST_F(OpenCodeInstall, FreshConfigPluginAndInstructions) {
  ASSERT_TRUE(install()) << err_.str();
  const Node cfg = config();
  std::vector<std::string> keys;
  for (const auto& [k, v] : cfg.Members()) keys.push_back(k);
  // ElementsAre checks order as well as content, so the key order of the written file is part of
  // the expectation.
  EXPECT_THAT(keys, ElementsAre("$schema", "mcp", "permission"));
  EXPECT_EQ(cfg.Find("$schema")->Text(), kOpenCodeSchemaURL);
  EXPECT_EQ(cfg.Find("mcp")->Members().size(), 1u);
  const Node& entry = *cfg.Find("mcp")->Find("orv-governance");
  EXPECT_EQ(entry.Find("type")->Text(), "local");
  EXPECT_TRUE(entry.Find("enabled")->AsBool());
  EXPECT_EQ(base::json::WriteTree(*entry.Find("environment")), "{}");
  EXPECT_EQ(entry.Find("command")->Items().back().Text(), "--tools=core");
  EXPECT_EQ(base::json::WriteTree(*cfg.Find("permission")->Find("bash")),
            R"({"*":"allow","bun *":"allow","curl *":"ask","git *":"allow","node *":"allow","npm *":"allow","rm *":"deny","wget *":"ask"})");
  EXPECT_EQ(cfg.Find("permission")->Members().size(), 13u);
  EXPECT_EQ(sidecar(), opencodePermissionDefaultKeys());

  const std::string plugin = base::JoinPath(opencodeGlobalPluginDir(), "orv-governance.js");
  // The plugin carries its environment as inline JSON.
  EXPECT_THAT(*base::ReadFile(plugin), HasSubstr("{\"ORV_CLIENT\":\"opencode\"}"));
  // The legacy plugin directory gets a byte-identical copy.
  EXPECT_EQ(*base::ReadFile(base::JoinPath(opencodeGlobalPluginDirLegacy(), "orv-governance.js")),
            *base::ReadFile(plugin));
  // The plugin is in place before the configuration that relies on it.
  EXPECT_LT(err_.str().find("[orv] ✓ " + plugin), err_.str().find("[orv] ✓ " + opencodeGlobalConfigPath()));

  const std::string agents = *base::ReadFile(project_.Sub("AGENTS.md"));
  // The block opens with a leading line break and closes after a blank line.
  EXPECT_THAT(agents, ::testing::StartsWith("\n<!-- orv:governance -->\n# ORV Governance"));
  EXPECT_THAT(agents, ::testing::EndsWith("\n\n<!-- /orv:governance -->\n"));
  const std::string first = *base::ReadFile(opencodeGlobalConfigPath());
  // A second install must produce byte-identical AGENTS.md and config, so reinstalling is a no-op.
  ASSERT_TRUE(install());
  EXPECT_EQ(*base::ReadFile(project_.Sub("AGENTS.md")), agents);
  EXPECT_EQ(*base::ReadFile(opencodeGlobalConfigPath()), first);

  // Only the program's keys held: uninstall leaves an empty object.
  std::ostringstream err;
  ASSERT_TRUE(uninstallOpenCode(project_.path(), err));
  EXPECT_EQ(*base::ReadFile(opencodeGlobalConfigPath()), "{}\n");
  EXPECT_FALSE(base::PathExists(plugin));
  EXPECT_FALSE(base::PathExists(opencodeSidecarPath()));
  // AGENTS.md is left as an empty file rather than deleted once its only content, the block, is
  // gone.
  EXPECT_EQ(*base::ReadFile(project_.Sub("AGENTS.md")), "");
  EXPECT_THAT(err.str(), HasSubstr("[orv] opencode adapter uninstalled.\n"));
}

TEST_F(OpenCodeInstall, UsersPermissionsSurviveAndAuthoredOnesAreRefreshed) {
  // The user's file uses a line comment, trailing commas, a string-valued bash key and the number
  // text 1.50, all of which must be read without error.
  writeConfig("{\n  // mine\n  \"permission\": {\"bash\": \"ask\", \"write\": \"deny\",},\n"
              "  \"theme\": \"x\", \"n\": 1.50,\n}\n");
  ASSERT_TRUE(install());
  Node cfg = config();
  EXPECT_EQ(cfg.Find("permission")->Find("bash")->Text(), "ask");
  EXPECT_EQ(cfg.Find("permission")->Find("write")->Text(), "deny");
  // The number keeps its original text 1.50 instead of being reformatted.
  EXPECT_THAT(*base::ReadFile(opencodeGlobalConfigPath()), HasSubstr("\"n\": 1.50"));
  std::vector<std::string> authored = sidecar();
  // Of the 13 defaults, the user already owns bash and write, which leaves 11 keys recorded as
  // authored.
  EXPECT_EQ(authored.size(), 11u);
  EXPECT_THAT(authored, Not(::testing::Contains("bash")));

  // An authored key the user edited is set back, a user key stays theirs.
  std::string text = *base::ReadFile(opencodeGlobalConfigPath());
  // Simulates a user edit to an authored key by rewriting its value in the file.
  writeConfig(base::ReplaceAll(text, "\"doom_loop\": \"deny\"", "\"doom_loop\": \"allow\""));
  ASSERT_TRUE(install());
  cfg = config();
  EXPECT_EQ(cfg.Find("permission")->Find("doom_loop")->Text(), "deny");
  EXPECT_EQ(cfg.Find("permission")->Find("bash")->Text(), "ask");

  std::ostringstream err;
  ASSERT_TRUE(uninstallOpenCode(project_.path(), err));
  // Uninstall removes all 11 authored keys and keeps the user's. The rewritten file lists keys
  // alphabetically (n, permission, theme) and no longer carries the comment.
  EXPECT_EQ(*base::ReadFile(opencodeGlobalConfigPath()),
            "{\n  \"n\": 1.50,\n  \"permission\": {\n    \"bash\": \"ask\",\n    \"write\": \"deny\"\n"
            "  },\n  \"theme\": \"x\"\n}\n");
}

TEST_F(OpenCodeInstall, AStringPermissionBecomesTheCatchAll) {
  // A permission given as a bare string instead of an object.
  writeConfig(R"({"permission": "ask"})");
  ASSERT_TRUE(install());
  EXPECT_EQ(config().Find("permission")->Find("*")->Text(), "ask");
  // The string becomes the "*" key, which stays the user's, so 12 of the 13 defaults are authored.
  EXPECT_EQ(sidecar().size(), 12u);
  std::ostringstream err;
  ASSERT_TRUE(uninstallOpenCode(project_.path(), err));
  EXPECT_EQ(*base::ReadFile(opencodeGlobalConfigPath()), "{\n  \"permission\": {\n    \"*\": \"ask\"\n  }\n}\n");
}

// With no sidecar, uninstall removes only the orv-governance mcp entry, read and the
// orv:authored-keys entry. The user's $schema, the other server and write with "ask" remain.
TEST_F(OpenCodeInstall, RemovalWithoutASidecarTakesOnlyDefaults) {
  writeConfig(R"({"$schema": "https://example.com/mine.json", "mcp": {"orv-governance": {}, "other": {}},
                  "permission": {"read": "allow", "write": "ask", "orv:authored-keys": ["x"]}})");
  std::ostringstream err;
  ASSERT_TRUE(uninstallOpenCode(project_.path(), err));
  EXPECT_EQ(*base::ReadFile(opencodeGlobalConfigPath()),
            "{\n  \"$schema\": \"https://example.com/mine.json\",\n  \"mcp\": {\n    \"other\": {}\n  },\n"
            "  \"permission\": {\n    \"write\": \"ask\"\n  }\n}\n");
}

TEST_F(OpenCodeInstall, LegacyConfigIsMigratedOnce) {
  // Only the legacy opencode.json exists before the first install.
  const std::string legacy = home_.dir().Write(".config/opencode/opencode.json", R"({"theme": "y"})");
  ASSERT_TRUE(install());
  // The legacy file is moved into opencode.jsonc and deleted, and its theme carries over.
  EXPECT_FALSE(base::PathExists(legacy));
  EXPECT_EQ(config().Find("theme")->Text(), "y");
  EXPECT_THAT(err_.str(), HasSubstr("[orv] Migrated global opencode config: opencode.json → opencode.jsonc\n"));

  // With both present and the new file holding an object, the old one is not touched.
  home_.dir().Write(".config/opencode/opencode.json", R"({"theme": "z"})");
  ASSERT_TRUE(install());
  EXPECT_EQ(config().Find("theme")->Text(), "y");
  EXPECT_EQ(*base::ReadFile(legacy), R"({"theme": "z"})");
}

TEST_F(OpenCodeInstall, AConfigThatDoesNotParseStopsEverything) {
  const std::string path = writeConfig("{");
  auto st = install();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("opencode: update global opencode config: " + path +
                                    " contains invalid JSON — aborting without mutation: "));
  EXPECT_EQ(*base::ReadFile(path), "{");
  EXPECT_FALSE(base::PathExists(base::JoinPath(opencodeGlobalPluginDir(), "orv-governance.js")));
  EXPECT_FALSE(base::PathExists(project_.Sub("AGENTS.md")));
}

// Turning MCP off after an install removes the whole mcp object, because orv-governance was its
// only entry. The existing block is cut from between intro and outro and a new disabled-mode block
// is appended at the end.
TEST_F(OpenCodeInstall, MCPOffDropsTheEntryAndSwitchesTheBlock) {
  project_.Write("AGENTS.md", "intro\n<!-- orv:governance -->\nold\n<!-- /orv:governance -->\noutro\n");
  ASSERT_TRUE(install());
  ASSERT_TRUE(install(false));
  EXPECT_EQ(config().Find("mcp"), nullptr);
  EXPECT_THAT(err_.str(), HasSubstr("[orv] MCP disabled by toggle — removed mcp.orv-governance from opencode.jsonc\n"));
  const std::string agents = *base::ReadFile(project_.Sub("AGENTS.md"));
  EXPECT_THAT(agents, ::testing::StartsWith("intro\noutro\n\n<!-- orv:governance -->\n"));
  EXPECT_THAT(agents, HasSubstr("currently DISABLED"));
  std::ostringstream err;
  ASSERT_TRUE(uninstallOpenCode(project_.path(), err));
  // Uninstall removes the appended block and trims the trailing line break, leaving
  // "intro\noutro".
  EXPECT_EQ(*base::ReadFile(project_.Sub("AGENTS.md")), "intro\noutro");
}

// The plugin's before-hook run under Node against a stand-in hook command
// that answers the decision named in the tool's command.
class OpenCodePlugin : public ::testing::Test {
 protected:
  // Skips when node is not on PATH. The hook script writes its arguments and stdin to $LOG, then
  // prints a reply chosen by which quoted command name appears in its input, with allow as the
  // fallback. chmod makes it executable so the plugin can spawn it.
  void SetUp() override {
    node_ = base::LookPath("node");
    if (node_.empty()) GTEST_SKIP() << "node is not installed";
    hook_ = dir_.Write("hook",
                       "#!/bin/sh\n"
                       "in=$(cat)\n"
                       "printf '%s %s\\n' \"$*\" \"$in\" > \"$LOG\"\n"
                       "case $in in\n"
                       "  *'\"cmd-block\"'*) echo '{\"decision\":\"block\",\"ruleId\":\"r\",\"message\":\"no\"}' ;;\n"
                       "  *'\"cmd-force\"'*) echo '{\"decision\":\"force\",\"message\":\"\",\"substitute\":\"ls -1\"}' ;;\n"
                       "  *'\"cmd-ask\"'*) echo '{\"decision\":\"ask\",\"message\":\"sure?\"}' ;;\n"
                       "  *'\"cmd-garbage\"'*) echo 'not json' ;;\n"
                       "  *'\"cmd-shadow\"'*) echo '{\"decision\":\"shadow\"}' ;;\n"
                       "  *) echo '{\"decision\":\"allow\"}' ;;\n"
                       "esac\n");
    ::chmod(hook_.c_str(), 0755);
  }
  // The runner imports the plugin, builds its hooks and calls the before-hook for a bash tool
  // call. It prints "proceed" if the hook returns and the error message if it throws. LOG points
  // the hook's output at the temp directory.
  std::string run(const std::string& plugin, const std::string& command,
                  std::vector<std::string> env = {}) {
    const std::string file = dir_.Write("plugin.mjs", plugin);
    const std::string runner = dir_.Write(
        "run.mjs",
        "const { OrvGovernance } = await import(process.argv[2]);\n"
        "const hooks = await OrvGovernance({});\n"
        "try {\n"
        "  await hooks['tool.execute.before']({ tool: 'bash', sessionID: 's1', agent: { name: 'build' } },\n"
        "                                     { args: { command: process.argv[3] } });\n"
        "  console.log('proceed');\n"
        "} catch (e) { console.log(e.message); }\n");
    env.push_back("LOG=" + dir_.Sub("log"));
    // The 20-second limit keeps a hung Node process from stalling the suite.
    return testing::RunProgram(node_, {runner, file, command}, env, "", std::chrono::seconds(20)).out;
  }
  testing::TempDir dir_;
  std::string node_, hook_;
};

TEST_F(OpenCodePlugin, DecisionsBecomeThrownErrors) {
  const std::string plugin = opencodeRenderPlugin(hook_, {"hook", "opencode"}, {{"ORV_CLIENT", "opencode"}});
  // node --check confirms the rendered plugin parses before any behavior is tested.
  EXPECT_EQ(testing::RunProgram(node_, {"--check", dir_.Write("check.mjs", plugin)}).exit_code, 0);
  struct Case {
    std::string command, out;
  } cases[] = {
      {"cmd-allow", "proceed\n"},
      {"cmd-shadow", "proceed\n"},
      {"cmd-block", "[orv] no\n"},
      {"cmd-force", "[orv] Redirected by governance rule — run instead: ls -1\n"},
      {"cmd-ask", "[orv] sure? — approval required; blocking fail-closed because OpenCode plugins "
                  "cannot present an ORV approval dialog.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(plugin, c.command), c.out) << c.command;
  // The hook overwrites the log on each run, so it holds only the last case's input, cmd-ask. That
  // input shows the fields the plugin sends, with empty strings for IDs it lacks.
  EXPECT_EQ(*base::ReadFile(dir_.Sub("log")),
            "hook opencode {\"hook\":\"tool.execute.before\",\"tool\":\"bash\",\"args\":{\"command\":"
            "\"cmd-ask\"},\"sessionID\":\"s1\",\"toolUseID\":\"\",\"messageID\":\"\",\"agent\":\"build\","
            "\"parentSessionID\":\"\",\"rootSessionID\":\"\",\"subagent\":false}\n");

  // Output that is not JSON is handled like a failed spawn and blocks.
  EXPECT_THAT(run(plugin, "cmd-garbage"),
              ::testing::StartsWith("[orv] hook spawn failed — blocking to fail-closed. Set "
                                    "ORV_HOOK_FAIL_OPEN=1 to override. "));
  // A hook path that does not exist fails to spawn. It blocks by default and proceeds only with
  // ORV_HOOK_FAIL_OPEN=1.
  const std::string missing = opencodeRenderPlugin(dir_.Sub("none"), {"hook", "opencode"}, {});
  EXPECT_THAT(run(missing, "x"), ::testing::StartsWith("[orv] hook spawn failed"));
  EXPECT_EQ(run(missing, "x", {"ORV_HOOK_FAIL_OPEN=1"}), "proceed\n");
}

}  // namespace
}  // namespace orv::cli
