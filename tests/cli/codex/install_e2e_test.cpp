// `orv init --client=codex` through the built binary, with a fake `codex`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/jsontree.h"
#include "cli/codex/journal.h"
#include "cli/codex/primitives.h"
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
    if (!c.config.empty()) {
      EXPECT_EQ(*base::ReadFile(C), c.config) << c.name;
    }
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

TEST(CodexInitPreflight, LegacyFilesLockAndJournal) {
  codextest::CodexEnv env;
  env.fakeCodex(R"({"installed":[]})");
  const std::string hooks = env.codexHome() + "/hooks.json";
  const std::string owned =
      R"({"hooks":{"PreToolUse":[{"matcher":"","hooks":[{"type":"command","command":"ORV_CLIENT=codex orv hook eval","commandWindows":"set \"ORV_CLIENT=codex\" && orv hook eval","statusMessage":"Checking ORV governance","timeout":60}]}]}})";
  struct Case {
    const char* name;
    std::string hooks, err;
  } cases[] = {
      {"timeout 60", owned,
       kPreflight + "legacy Codex hooks JSON " + hooks +
           " mixes ORV with foreign content; refusing a lossy migration\n"},
      {"hooks twice", R"({"hooks":{},"hooks":{}})",
       kPreflight + "malformed legacy Codex hooks JSON " + hooks + ": duplicate JSON key \"hooks\"\n"},
  };
  for (const auto& c : cases) {
    env.write(hooks, c.hooks);
    testing::OrvRun r = initCodex(env);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_FALSE(base::PathExists(env.project() + "/.brindlecot")) << c.name;
    EXPECT_EQ(*base::ReadFile(hooks), c.hooks);
  }
  // Another tool's hooks file is no business of orv's.
  const std::string foreign = R"({"hooks":{"PreToolUse":[{"command":"lint"}]}})";
  env.write(hooks, foreign);
  testing::OrvRun r = initCodex(env);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("preflight failed")));
  EXPECT_EQ(*base::ReadFile(hooks), foreign);
  (void)base::RemoveFile(hooks);
  (void)base::RemoveAll(env.project() + "/.brindlecot");

  // Another holder of the transaction lock: refused at once.
  const std::string lockPath = env.codexHome() + "/.orv-native-transaction.lock";
  {
    auto held = codexOpenTransactionLock(lockPath);
    ASSERT_TRUE(held);
    r = initCodex(env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith(kPreflight + "orv could not access " + lockPath +
                                  ": Codex config transaction is already active — check that this "
                                  "path exists, "));
    EXPECT_FALSE(base::PathExists(env.project() + "/.brindlecot"));
  }
  r = initCodex(env);
  auto owner = base::json::ParseTree(*base::ReadFile(lockPath));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Find("nonce")->Text().size(), 32u);
  EXPECT_EQ(owner->Find("version")->Text(), "1");
  EXPECT_EQ(owner->Find("workspace")->Text(), env.project());
  (void)base::RemoveAll(env.project() + "/.brindlecot");

  // A journal that cannot be trusted stays and stops everything.
  const std::string journal = env.codexHome() + "/.orv-native-transaction.json";
  for (const auto& [bytes, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"version":2,"phase":"applying","entries":[]})", "invalid Codex transaction journal header"},
           {R"({"version":1,"phase":"applying","entries":[],"extra":true})",
            "parse Codex transaction journal: json: unknown field \"extra\""}}) {
    env.write(journal, bytes);
    r = initCodex(env);
    EXPECT_EQ(r.exit_code, 1) << bytes;
    EXPECT_THAT(r.err, HasSubstr(why)) << bytes;
    EXPECT_EQ(*base::ReadFile(journal), bytes);
    EXPECT_FALSE(base::PathExists(env.project() + "/.brindlecot"));
  }
  (void)base::RemoveFile(journal);
}

TEST(CodexInitPreflight, PreHealCutsExactLegacyWiring) {
  codextest::CodexEnv env;
  env.fakeCodex(R"({"installed":[]})");
  const std::string C = env.globalConfig();
  const std::string before =
      "model = \"x\"\n\n[mcp_servers.orv-governance]\ncommand = \"orv\"\nargs = [\"mcp-server\"]\n\n"
      "[mcp_servers.orv-governance.env]\nORV_CLIENT = \"codex\"\n";
  env.write(C, before, 0600);
  testing::OrvRun r = initCodex(env);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("preflight failed"))) << r.err;
  const std::string after = *base::ReadFile(C);
  EXPECT_TRUE(after.starts_with("model = \"x\"\n\n")) << after;
  EXPECT_EQ(after.find("mcp_servers.orv-governance]\ncommand = \"orv\"\nargs = [\"mcp-server\"]\n\n"),
            std::string::npos);
  EXPECT_EQ(codextest::permOf(C), 0600u);
  bool kept = false;
  auto names = base::ListDir(env.codexHome());
  ASSERT_TRUE(names) << names.error().message() << "\n" << r.err;
  for (const auto& n : *names) {
    if (n.starts_with(".orv-codex-replaced-")) {
      kept = kept || *base::ReadFile(env.codexHome() + "/" + n) == before;
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(base::PathExists(env.codexHome() + "/.orv-native-transaction.json"));
}

}  // namespace
}  // namespace orv::cli

namespace orv::cli {
namespace {

std::string sha(const std::string& p) { return base::Sha256Hex(base::ReadFile(p).value_or("")); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t replacedFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& name : base::ListDir(dir).value_or(std::vector<std::string>{})) {
    if (name.starts_with(".orv-codex-replaced-")) ++n;
  }
  return n;
}

testing::OrvRun uninstallIn(const codextest::CodexEnv& env, std::vector<std::string> args) {
  args.insert(args.begin(), "uninstall");
  return testing::RunOrv(args, {"ORV_CLIENT=none", "CI=1", env.pathEnv()}, std::string(),
                         std::chrono::seconds(30), env.project());
}

TEST(CodexNativeInstall, InstallRepeatAndUninstallRestore) {
  codextest::CodexEnv env;
  env.fakeCodex(R"({"installed":[]})");
  const std::string C = env.globalConfig();
  const std::string seeded = "model = \"x\"\n# note\n";
  env.write(C, seeded, 0600);
  const std::string before = sha(C);

  testing::OrvRun r = initCodex(env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv] ✓ " + C + " (native hooks + MCP)\n"));
  EXPECT_THAT(r.err, HasSubstr("[orv] ✓ " + env.projectConfig() + " (project MCP)\n"));
  EXPECT_THAT(r.err, HasSubstr("[orv] Codex hooks are configured but require trust."));
  const std::string global = *base::ReadFile(C);
  EXPECT_TRUE(global.starts_with(seeded));
  EXPECT_EQ(codextest::permOf(C), 0600u);
  EXPECT_EQ(count(global, "# BEGIN ORV CODEX GOVERNANCE"), 1u);
  EXPECT_EQ(count(global, "# END ORV CODEX GOVERNANCE"), 1u);
  EXPECT_EQ(count(global, "\n[[hooks."), 12u);
  EXPECT_THAT(global, HasSubstr("[mcp_servers.orv-governance.tools.orv_status]\n"));
  const std::string project = *base::ReadFile(env.projectConfig());
  EXPECT_THAT(project, StartsWith("# BEGIN ORV CODEX PROJECT MCP (managed by orv; do not edit)\n"));
  EXPECT_THAT(project, HasSubstr("command = \"orv\"\n"));
  EXPECT_FALSE(base::PathExists(env.codexHome() + "/.orv-native-transaction.json"));
  // Codex itself reads the file as TOML.
  testing::OrvRun py = testing::RunProgram(
      "python3", {"-c", "import sys,tomllib; d=tomllib.load(open(sys.argv[1],'rb')); "
                        "print(len(d['hooks']), d['model'])", C});
  if (py.exit_code == 0) {
    EXPECT_EQ(py.out, "6 x\n");
  }

  // A second install with the same options writes nothing.
  const std::string installed = sha(C);
  const size_t backups = replacedFiles(env.codexHome());
  r = initCodex(env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sha(C), installed);
  EXPECT_EQ(replacedFiles(env.codexHome()), backups);

  r = uninstallIn(env, {"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv] Removed exact ORV-owned entries from the Codex user config.toml\n"));
  EXPECT_THAT(r.err, HasSubstr("[orv] Removed exact ORV-owned entries from this project's .codex/config.toml\n"));
  EXPECT_EQ(sha(C), before);
  EXPECT_EQ(codextest::permOf(C), 0600u);
}

TEST(CodexNativeInstall, CustomizedSpanStopsInstallAndUninstall) {
  codextest::CodexEnv env;
  env.fakeCodex(R"({"installed":[]})");
  const std::string C = env.globalConfig();
  ASSERT_EQ(initCodex(env).exit_code, 0);
  const std::string edited = base::ReplaceAll(*base::ReadFile(C), "timeout = 30", "timeout = 31");
  env.write(C, edited);
  const std::string project = *base::ReadFile(env.projectConfig());
  for (auto args : {std::vector<std::string>{"init", "--yes", "--accept-terms", "--client=codex"},
                    std::vector<std::string>{"uninstall", "--yes"}}) {
    testing::OrvRun r = testing::RunOrv(args, {"ORV_CLIENT=none", "CI=1", env.pathEnv()},
                                        std::string(), std::chrono::seconds(30), env.project());
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr(C + ": customized ORV managed global span: ")) << args[0];
    EXPECT_EQ(*base::ReadFile(C), edited) << args[0];
    EXPECT_EQ(*base::ReadFile(env.projectConfig()), project) << args[0];
  }
  EXPECT_TRUE(base::PathExists(env.project() + "/.brindlecot")) << "uninstall stopped before anything";
}

TEST(CodexNativeInstall, TogglesAndFeatureSwitch) {
  codextest::CodexEnv env;
  env.fakeCodex(R"({"installed":[]})");
  const std::string C = env.globalConfig();
  env.write(C, "[features]\nhooks = false\n");
  testing::OrvRun r = initCodex(env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv] Codex hooks are configured but inactive because [features].hooks = false."));
  r = initCodex(env, {"--hooks=none"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv] Codex hooks are configured inactive: every supported lifecycle hook is disabled"));
  EXPECT_EQ(count(*base::ReadFile(C), "[[hooks."), 0u);
  // codex-desktop names its client and warns about the shared file.
  r = testing::RunOrv({"init", "--yes", "--accept-terms", "--client=codex-desktop"},
                      {"ORV_CLIENT=none", "CI=1", env.pathEnv()}, std::string(),
                      std::chrono::seconds(30), env.project());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv] Note: " + C + " is shared by Codex Desktop"));
  EXPECT_THAT(*base::ReadFile(C), HasSubstr("'--client=codex-desktop'"));
}

}  // namespace
}  // namespace orv::cli
