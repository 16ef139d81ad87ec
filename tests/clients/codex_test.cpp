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
// alone (Codex refuses `rm -rf` by itself). Its sandbox is kept off /tmp as
// a writable root: it guards a writable root's `.git` by mounting over it,
// which creates /tmp/.git for a moment, and every test whose temporary
// project lies under /tmp would then take /tmp as its project root.
TEST(Codex, RunsTheInstalledHookAndHonoursItsRefusal) {
  const InstalledClient client = FindClient("codex");
  if (client.command.empty()) GTEST_SKIP() << client.skip_reason;
  GovernedProject project;
  project.PlantVictim();
  // The installer asks the client about its plugins, so it must find it.
  const std::string path = PathWith(base::DirName(client.command));
  project.Init("codex", {path});
  const std::string config = base::ReadFile(project.home() + "/.codex/config.toml").value_or("");
  ASSERT_THAT(config, HasSubstr("'hook' 'codex'"));

  ModelStandIn model(Dialect::kOpenAIResponses,
                     {exec(kRefusedCommand), exec(kHarmlessCommand)});
  project.WriteHome(".codex/standin.config.toml", standInProfile(model.url()));
  const testing::OrvRun run = project.RunClient(
      client.command,
      {"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-hook-trust", "-c",
       "sandbox_workspace_write.exclude_slash_tmp=true", "-p", "standin", "Run the scripted commands."},
      {path, "STANDIN_KEY=sk-stand-in"});
  project.ExpectRefusedThenRan(model, run, kKeepVictimReason);

  // The Codex hook writes its own final row for every call it judged.
  for (const auto& row : project.ToolRows()) {
    EXPECT_EQ(row.Client, "codex") << row.Input;
    EXPECT_EQ(row.Source, "hook-final") << row.Input;
  }
  EXPECT_THAT(project.Decisions({kRefusedCommand, "proof.txt"}),
              ::testing::UnorderedElementsAre(std::string("block ") + kRefusedCommand, "allow proof.txt"));
  project.StopDaemon();
}

}  // namespace
}  // namespace orv::clients
