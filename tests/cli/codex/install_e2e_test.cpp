// `orv init --client=codex` through the built binary, with a fake `codex`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/fs.h"
#include "codex_testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

testing::OrvRun initCodex(const codextest::CodexEnv& env, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"init", "--yes", "--accept-terms", "--client=codex"};
  args.insert(args.end(), extra.begin(), extra.end());
  return testing::RunOrv(args, {"ORV_CLIENT=none", "CI=1", env.pathEnv()}, std::string(),
                         std::chrono::seconds(30), env.project());
}

const std::string kPreflight = "orv: init: adapter \"codex\" preflight failed before scaffold mutation: ";

TEST(CodexInitPreflight, RefusalsStopBeforeAnyWrite) {
  codextest::CodexEnv env;
  const std::string C = env.globalConfig();
  struct Case {
    const char* name;
    std::string plugins;  // empty: no codex on PATH
    std::string config;   // global config content; empty: none
    std::string err;
  } cases[] = {
      {"plugin enabled", R"({"installed":[{"pluginId":"orv-governance@personal","enabled":true}]})", "",
       kPreflight + "Codex plugin orv-governance@personal is enabled; disable it before installing "
                    "native ORV governance because Codex loads both hook sources\n"},
      {"no codex", "", "", kPreflight + "cannot verify whether Codex plugin orv-governance@personal is enabled: "},
      {"legacy bun entry", R"({"installed":[]})",
       "[mcp_servers.orv-governance]\ncommand = \"bun\"\nargs = [\"run\", \"src/cli.ts\", "
       "\"mcp-server\"]\n\n[mcp_servers.orv-governance.env]\nORV_CLIENT = \"codex\"\n",
       kPreflight + "migrate " + C + ": conflicting mcp_servers.orv-governance block is not an exact ORV "
                                     "legacy entry\n"},
      {"customized span", R"({"installed":[]})",
       "# BEGIN ORV CODEX GOVERNANCE (managed by orv; do not edit)\ntimeout = 31\n"
       "# END ORV CODEX GOVERNANCE (managed by orv; do not edit)\n",
       kPreflight + C + ": customized ORV managed global span: "},
  };
  for (const auto& c : cases) {
    (void)base::RemoveFile(env.home().dir().Sub("bin/codex"));
    if (!c.plugins.empty()) env.fakeCodex(c.plugins);
    (void)base::RemoveFile(C);
    if (!c.config.empty()) env.write(C, c.config);
    testing::OrvRun r = initCodex(env);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.name;
    EXPECT_FALSE(base::PathExists(env.project() + "/.brindlecot")) << c.name;
    if (!c.config.empty()) EXPECT_EQ(*base::ReadFile(C), c.config) << c.name;
  }
  // One file under the two names.
  env.fakeCodex(R"({"installed":[]})");
  env.write(C, "model = \"x\"\n");
  (void)base::MkdirAll(env.project() + "/.codex", 0755);
  ASSERT_EQ(::link(C.c_str(), env.projectConfig().c_str()), 0);
  testing::OrvRun r = initCodex(env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith(kPreflight + "refusing hard-linked global and project Codex configs " +
                                C + " and " + env.projectConfig()));
  EXPECT_FALSE(base::PathExists(env.project() + "/.brindlecot"));
}

}  // namespace
}  // namespace orv::cli
