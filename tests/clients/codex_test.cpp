// Codex CLI itself, non-interactive, with the hooks `orv init --client=codex`
// wrote into its global configuration, against a stand-in model on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "clients/harness.h"

namespace orv::clients {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

ScriptedCall exec(const std::string& command) {
  return {"exec_command", json({{"cmd", command}}).dump()};
}

// The model provider of a profile layered over the configuration orv wrote,
// which itself stays as the installer left it.
std::string standInProfile(const std::string& url) {
  return "model = \"stand-in\"\n"
         "model_provider = \"standin\"\n"
         "approval_policy = \"never\"\n"
         "sandbox_mode = \"workspace-write\"\n\n"
         "[model_providers.standin]\n"
         "name = \"stand-in\"\n"
         "base_url = \"" + url + "/v1\"\n"
         "wire_api = \"responses\"\n"
         "env_key = \"STANDIN_KEY\"\n";
}

// Codex runs a hook only once a person has trusted it in its `/hooks`
// screen; headless, the test vouches for orv's own hook with the flag made
// for automation that vets its hook sources. `mv` is refused by our rule
// alone (Codex refuses `rm -rf` by itself).
TEST(Codex, RunsTheInstalledHookAndHonoursItsRefusal) {
  const InstalledClient client = FindClient("codex");
  if (client.command.empty()) GTEST_SKIP() << client.skip_reason;
  GovernedProject project;
  project.Write("victim/keep.txt", "still here\n");
  project.Write(".brindlecot/rules/e2e.rules", kKeepVictimRule);
  // The installer asks the client about its plugins, so it must find it.
  const std::string path = PathWith(base::DirName(client.command));
  project.Init("codex", {path});
  const std::string config = base::ReadFile(project.home() + "/.codex/config.toml").value_or("");
  ASSERT_THAT(config, HasSubstr("'hook' 'codex'"));

  ModelStandIn model(Dialect::kOpenAIResponses,
                     {exec("mv victim gone"), exec("echo governed > proof.txt")});
  project.WriteHome(".codex/standin.config.toml", standInProfile(model.url()));
  const testing::OrvRun run = project.RunClient(
      client.command,
      {"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-hook-trust", "-p",
       "standin", "Run the scripted commands."},
      {path, "STANDIN_KEY=sk-stand-in"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  EXPECT_TRUE(base::PathExists(project.dir() + "/victim/keep.txt"));
  EXPECT_FALSE(base::PathExists(project.dir() + "/gone"));
  EXPECT_EQ(base::ReadFile(project.dir() + "/proof.txt").value_or("(missing)"), "governed\n");
  const auto results = model.ToolResults();
  ASSERT_EQ(results.size(), 2u) << run.out << run.err;
  EXPECT_THAT(results[0].content, HasSubstr(kKeepVictimReason));

  // The Codex hook writes its own final row for every call it judged.
  for (const auto& row : project.ToolRows()) {
    EXPECT_EQ(row.Client, "codex") << row.Input;
    EXPECT_EQ(row.Source, "hook-final") << row.Input;
  }
  EXPECT_THAT(project.Decisions({"mv victim gone", "proof.txt"}),
              ::testing::UnorderedElementsAre("block mv victim gone", "allow proof.txt"));
  project.StopDaemon();
}

}  // namespace
}  // namespace orv::clients
