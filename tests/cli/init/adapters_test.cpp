#include "cli/init/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

EnabledHooks hooksOf(std::initializer_list<std::string> ids) {
  return EnabledHooks(std::in_place, ids.begin(), ids.end());
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A home with no AI client: an empty search path and none of the variables
// that fingerprint a client.
class NoClients {
 public:
  NoClients() : path_("PATH", home_.dir().Sub("emptybin")) {
    for (const char* v :
         {"ORV_CLIENT", "CLAUDECODE", "CLAUDE_CODE_VERSION", "CLAUDE_CODE_API_KEY",
          "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_PROJECT_DIR", "CLAUDE_AGENT_SDK",
          "CLAUDE_COWORK_VERSION", "GROK_SESSION_ID", "GROK_HOOK_EVENT", "GROK_HOME", "GROK_BOT",
          "GROK_BOT_SESSION", "CURSOR_SESSION_ID", "REPL_ID", "REPLIT_DB_URL",
          "GITHUB_COPILOT_TOKEN", "ANTIGRAVITY_AGENT", "ANTIGRAVITY_EDITOR_APP_ROOT",
          "CHROME_DESKTOP", "XDG_CONFIG_HOME", "CI"}) {
      cleared_.push_back(std::make_unique<testing::ScopedEnv>(v, std::nullopt));
    }
  }
  const testing::TempDir& dir() const { return home_.dir(); }
  void AddProgram(const std::string& name) {
    const std::string p = home_.dir().Write("emptybin/" + name, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }

 private:
  testing::TestHome home_;
  testing::ScopedEnv path_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared_;
};

TEST(InitAdapters, ExplicitAllAndUnknownClients) {
  NoClients none;
  auto all = initResolveScaffoldAdapters("all");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->mode, "all");
  EXPECT_EQ(all->names.size(), 13u);
  EXPECT_EQ(all->names.front(), "claude-code");

  for (const char* id : {"generic", "codex-desktop", "pi"}) {
    auto one = initResolveScaffoldAdapters(id);
    ASSERT_TRUE(one) << id;
    EXPECT_EQ(one->mode, "explicit");
    EXPECT_THAT(one->names, ElementsAre(id));
  }
  auto bad = initResolveScaffoldAdapters("Cursor");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown adapter: \"Cursor\". Available: claude-code, antigravity, gemini, codex, "
            "codex-desktop, copilot, cursor, grok, grok-bot, replit, opencode, aider, pi");
}

TEST(InitAdapters, AutoDetectionAlwaysEndsWithGrokBot) {
  {
    NoClients none;
    auto set = initResolveScaffoldAdapters("");
    ASSERT_TRUE(set);
    EXPECT_THAT(set->names, ElementsAre("grok-bot"));
    EXPECT_TRUE(set->genericFallback);
  }
  {
    NoClients none;
    testing::ScopedEnv client("ORV_CLIENT", "grok-bot");
    auto set = initResolveScaffoldAdapters("");
    EXPECT_THAT(set->names, ElementsAre("grok-bot"));
    EXPECT_FALSE(set->genericFallback);
  }
  {
    NoClients none;
    ASSERT_TRUE(base::MkdirAll(none.dir().Sub(".cursor")));
    EXPECT_THAT(initResolveScaffoldAdapters("")->names, ElementsAre("cursor", "grok-bot"));
  }
  {
    NoClients none;
    none.AddProgram("codex");
    none.AddProgram("claude");
    EXPECT_THAT(initResolveScaffoldAdapters("")->names,
                ElementsAre("claude-code", "codex", "codex-desktop", "grok-bot"));
  }
}

TEST(InitAdapters, HooksFlag) {
  EXPECT_EQ(initEnabledHooksFromFlag(""), std::nullopt);
  EXPECT_EQ(initEnabledHooksFromFlag("  "), std::nullopt);
  EXPECT_EQ(initEnabledHooksFromFlag("none"), EnabledHooks(std::in_place));
  EXPECT_EQ(initEnabledHooksFromFlag("Stop, PreToolUse ,bogus,,pretooluse"),
            hooksOf({"PreToolUse", "Stop"}));
}

TEST(InitAdapters, CodexPreflightChecksOnlyTheFirstCodexId) {
  testing::TestHome home;
  testing::ScopedEnv path("PATH", home.dir().Sub("bin"));
  EXPECT_TRUE(initPreflightResolvedCodex("/p", {"claude-code"}, "explicit", false));
  auto st = initPreflightResolvedCodex("/p", {"codex-desktop", "codex"}, "all", false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("adapter \"codex-desktop\" preflight failed before scaffold "
                                    "mutation: cannot verify whether Codex plugin"));
}

TEST(InitAdapters, ListTextAndJson) {
  NoClients none;
  none.AddProgram("claude");
  ASSERT_TRUE(base::MkdirAll(none.dir().Sub(".codex")));
  std::ostringstream out, err;
  ASSERT_TRUE(initRunList(false, out, err));
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err.str(), HasSubstr("\nAvailable ORV client adapters:\n\n  claude-code [detected ✓]\n"
                                   "  cursor\n"));
  EXPECT_THAT(err.str(), HasSubstr("  codex [detected, unhealthy]\n"));
  EXPECT_THAT(err.str(), HasSubstr("  generic\n\nSet ORV_CLIENT=<name> to force a specific adapter.\n\n"));
  EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("codex-desktop")));

  std::ostringstream jout, jerr;
  ASSERT_TRUE(initRunList(true, jout, jerr));
  EXPECT_THAT(jout.str(), ::testing::StartsWith("[\n  {\n    \"id\": \"claude-code\",\n"
                                                "    \"displayName\": \"Claude Code\",\n"
                                                "    \"vendor\": \"Anthropic\",\n"));
  EXPECT_THAT(jout.str(), HasSubstr("    \"detected\": true,\n    \"recommended\": true\n  },"));
  EXPECT_TRUE(jout.str().ends_with("]\n"));
}

TEST(InitAdapters, DispatchInstallsAndRemovesByID) {
  NoClients none;
  testing::ScopedEnv bin("ORV_BIN", "orv");
  const std::string project = none.dir().Sub("proj");
  ASSERT_TRUE(base::MkdirAll(project));
  std::ostringstream err;
  auto st = initInstallAdapter("bogus", project, std::nullopt, true, {"core"}, true, true, err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported adapter \"bogus\"");
  EXPECT_THAT(err.str(), HasSubstr("[orv] Adapter \"bogus\" is not wired by this program"));
  ASSERT_TRUE(initInstallAdapter("generic", project, std::nullopt, false, {}, true, true, err));
  EXPECT_TRUE(base::IsDir(project + "/.brindlecot/rules"));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Generic adapter installed."));

  // Each installer's main file, and the removal through the same id.
  struct Case {
    const char* id;
    std::string file;
  } cases[] = {
      {"cursor", project + "/.cursor/rules/orv-governance.mdc"},
      {"grok-bot", project + "/.cursor/rules/orv-grok-bot.mdc"},
      {"copilot", none.dir().Sub(".copilot/hooks/orv-governance.json")},
      {"replit", project + "/.brindlecot/replit-install.url"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(initInstallAdapter(c.id, project, std::nullopt, true, {"core"}, true, false, err))
        << c.id << ": " << err.str();
    EXPECT_TRUE(base::PathExists(c.file)) << c.id;
    ASSERT_TRUE(initUninstallAdapter(c.id, project, err));
    EXPECT_FALSE(base::PathExists(c.file)) << c.id;
  }
  for (const char* id : {"claude-code", "codex", "opencode", "generic", "bogus"}) {
    EXPECT_TRUE(initUninstallAdapter(id, project, err)) << id;
  }
}

}  // namespace
}  // namespace orv::cli
