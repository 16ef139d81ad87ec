// Gemini CLI itself, headless, in a project wired by `orv init --client=gemini`,
// against a stand-in model on loopback. Of the installer's layers, this
// version of Gemini CLI can be governed by the shell wrapper alone: it runs
// its shell commands through the `bash` it finds on PATH (it does not read
// SHELL), and it ignores a project's policy folder. The wrapper's folder is
// therefore put first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "clients/harness.h"

namespace orv::clients {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

ScriptedCall shell(const std::string& command) {
  return {"run_shell_command", json({{"command", command}}).dump()};
}

// The path after a label of init's summary ("[orv]   <label>  <path>").
std::string summaryPath(const std::string& out, const std::string& label) {
  for (const std::string& line : base::Split(out, "\n")) {
    const size_t at = line.find(label);
    if (at != std::string::npos) return std::string(base::TrimSpace(line.substr(at + label.size())));
  }
  return "";
}

TEST(GeminiCli, RunsCommandsThroughTheInstalledShellWrapper) {
  const InstalledClient client = FindClient("gemini-cli");
  if (client.command.empty()) GTEST_SKIP() << client.skip_reason;
  GovernedProject project;
  project.PlantVictim();
  const testing::OrvRun init = project.Init("gemini");
  const std::string wrapper = summaryPath(init.out + init.err, "Layer 1 (shell wrapper):");
  ASSERT_EQ(base::BaseName(wrapper), "bash") << init.out << init.err;

  // Gemini CLI's own state: the folder trusted, the API-key sign-in chosen.
  project.WriteHome(".gemini/trustedFolders.json", json({{project.dir(), "TRUST_FOLDER"}}).dump());
  project.WriteHome(".gemini/settings.json",
                    R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})");

  ModelStandIn model(Dialect::kGemini,
                     {shell(kRefusedCommand), shell(kHarmlessCommand)});
  const testing::OrvRun run = project.RunClient(
      client.command,
      // A fixed model: the automatic choice first asks the model to rate the task.
      {"-m", "gemini-2.5-flash", "-p", "Run the scripted commands.", "--output-format", "json",
       "--yolo"},
      {PathWith(base::DirName(wrapper)), "GEMINI_API_KEY=stand-in",
       "GOOGLE_GEMINI_BASE_URL=" + model.url()});
  project.ExpectRefusedThenRan(model, run, kKeepVictimReason);

  // The instruction block the installer put into GEMINI.md reached the model.
  ASSERT_FALSE(model.requests().empty());
  EXPECT_THAT(model.requests().front().body, HasSubstr("ORV_GOVERNANCE_START"));

  EXPECT_THAT(project.Decisions({kRefusedCommand, "proof.txt"}),
              ::testing::UnorderedElementsAre(std::string("block ") + kRefusedCommand, "allow proof.txt"));
  project.StopDaemon();
}

}  // namespace
}  // namespace orv::clients
