// Copilot CLI itself, non-interactive and offline, with the hook file that
// `orv init --client=copilot` wrote into its home, against a stand-in model
// on loopback (Copilot CLI's own-model mode, speaking the Messages API).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "clients/harness.h"

namespace orv::clients {
namespace {

using nlohmann::json;

ScriptedCall bash(const std::string& command) {
  return {"bash", json({{"command", command}, {"description", "scripted by the test"}}).dump()};
}

TEST(CopilotCli, RunsTheInstalledHookAndHonoursItsRefusal) {
  const InstalledClient client = FindClient("copilot-cli");
  if (client.command.empty()) GTEST_SKIP() << client.skip_reason;
  GovernedProject project;
  project.PlantVictim();
  project.Init("copilot");
  ASSERT_TRUE(base::PathExists(project.home() + "/.copilot/hooks/orv-governance.json"));

  ModelStandIn model(Dialect::kAnthropicMessages,
                     {bash(kRefusedCommand), bash(kHarmlessCommand)});
  const testing::OrvRun run = project.RunClient(
      client.command, {"-p", "Run the scripted commands.", "--allow-all-tools"},
      {"COPILOT_OFFLINE=true", "COPILOT_AUTO_UPDATE=false", "COPILOT_PROVIDER_TYPE=anthropic",
       "COPILOT_PROVIDER_BASE_URL=" + model.url(), "COPILOT_PROVIDER_API_KEY=stand-in",
       "COPILOT_MODEL=claude-sonnet-4.5"});
  project.ExpectRefusedThenRan(model, run, "[orv] Blocked by rule 'e2e-keep-victim': "
                                            "orv e2e: the victim folder stays");

  for (const auto& row : project.ToolRows()) EXPECT_EQ(row.Client, "copilot") << row.Input;
  // Each call is evaluated before it runs and, once it ran, again for the
  // record of its outcome.
  EXPECT_THAT(project.Decisions({kRefusedCommand, "proof.txt"}),
              ::testing::UnorderedElementsAre(std::string("block ") + kRefusedCommand, "allow proof.txt",
                                              "allow proof.txt"));
  project.StopDaemon();
}

}  // namespace
}  // namespace orv::clients
