// OpenCode itself, non-interactive, with the plugin and configuration that
// `orv init --client=opencode` wrote into its global configuration folder,
// against a stand-in model on loopback (OpenCode's Anthropic provider).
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

TEST(OpenCode, RunsTheInstalledPluginAndHonoursItsRefusal) {
  const InstalledClient client = FindClient("opencode");
  if (client.command.empty()) GTEST_SKIP() << client.skip_reason;
  GovernedProject project;
  project.PlantVictim();
  project.Init("opencode");
  ASSERT_TRUE(base::PathExists(project.home() + "/.config/opencode/plugins/orv-governance.js"));

  ModelStandIn model(Dialect::kAnthropicMessages,
                     {bash(kRefusedCommand), bash(kHarmlessCommand)});
  // The provider comes in through the environment, so the configuration
  // file stays as the installer wrote it.
  const json provider = {
      {"provider", {{"anthropic", {{"options", {{"baseURL", model.url() + "/v1"}, {"apiKey", "stand-in"}}}}}}},
      {"model", "anthropic/claude-sonnet-4-5"}};
  const testing::OrvRun run =
      project.RunClient(client.command, {"run", "--format", "json", "Run the scripted commands."},
                        {"OPENCODE_CONFIG_CONTENT=" + provider.dump()});
  project.ExpectRefusedThenRan(model, run, std::string("[orv] ") + kKeepVictimReason);
  ASSERT_FALSE(model.ToolResults().empty());
  EXPECT_TRUE(model.ToolResults()[0].is_error);

  for (const auto& row : project.ToolRows()) EXPECT_EQ(row.Client, "opencode") << row.Input;
  // The plugin asks before each call and reports after the ones that ran.
  EXPECT_THAT(project.Decisions({kRefusedCommand, "proof.txt"}),
              ::testing::UnorderedElementsAre(std::string("block ") + kRefusedCommand, "allow proof.txt",
                                              "allow proof.txt"));
  project.StopDaemon();
}

}  // namespace
}  // namespace orv::clients
