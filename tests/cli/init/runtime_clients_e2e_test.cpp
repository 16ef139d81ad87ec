// `orv init` for Grok, OpenCode and Antigravity, and `orv plugins emit`,
// through the built binary; what they write is run for real where the
// program it needs (python3, node, cc) is installed.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/jsontree.h"
#include "base/proc.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;

// The project is the test home itself, so seeding fills the store that the
// evaluations read.
class ClientsBinary : public ::testing::Test {
 protected:
  // Unsetting XDG_CONFIG_HOME makes client config paths fall back to .config under the test home,
  // for example .config/opencode.
  ClientsBinary() : xdg_("XDG_CONFIG_HOME", std::nullopt) {}
  void SetUp() override {
    // .env and README.md give the preload check further down one file to deny and one to allow.
    home_.dir().Write(".env", "SECRET=1\n");
    home_.dir().Write("README.md", "hello\n");
  }
  testing::OrvRun init(const std::string& client, const std::string& project = "") {
    // --yes and --accept-terms skip every prompt. The hooks and MCP command this client writes
    // name the bare binary "orv", as checked below.
    return testing::RunOrv({"init", "--yes", "--accept-terms", "--client=" + client},
                           {"ORV_CLIENT=none", "CI=1", "ORV_BIN=orv"}, "", std::chrono::seconds(60),
                           project.empty() ? home_.path() : project);
  }
  std::vector<std::string> evalEnv() const {
    // The daemon socket points at a file the test never creates, and autostart is off, so
    // evaluations run without a running daemon.
    return {"ORV_NO_AUTOSTART=1", "ORV_DAEMON_SOCKET=" + home_.dir().Sub("none.sock"),
            "ORV_CLIENT=none"};
  }
  std::string python() const {
    const std::string p = base::LookPath("python3");
    // python3 counts only if it can import tomllib. An empty result tells the caller to skip.
    if (p.empty() || testing::RunProgram(p, {"-c", "import tomllib"}).exit_code != 0) return "";
    return p;
  }
  testing::TestHome home_;
  testing::ScopedEnv xdg_;
};

TEST_F(ClientsBinary, GrokHooksAndConfig) {
  const std::string project = home_.dir().Sub("project");
  // The existing project config has one user deny entry, which the merge must keep in first place.
  const std::string config = home_.dir().Write("project/.grok/config.toml",
                                               "[permission]\ndeny = [\"Foo\"]\n");
  testing::OrvRun r = init("grok", project);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The hooks file must parse as JSON and contain the hook line with this exact indentation.
  const std::string hooks = *base::ReadFile(project + "/.grok/hooks/orv-governance.json");
  EXPECT_TRUE(base::json::ParseTree(hooks));
  EXPECT_THAT(hooks, HasSubstr("\n          {\"type\": \"command\", \"command\": \"orv hook grok\", "
                               "\"timeout\": 30}\n"));
  const std::string first = *base::ReadFile(config);
  const std::string home = *base::ReadFile(home_.dir().Sub(".grok/config.toml"));
  // Running init a second time must leave both the project config and the home config
  // byte-identical.
  ASSERT_EQ(init("grok", project).exit_code, 0);
  EXPECT_EQ(*base::ReadFile(config), first);
  EXPECT_EQ(*base::ReadFile(home_.dir().Sub(".grok/config.toml")), home);

  const std::string py = python();
  if (py.empty()) GTEST_SKIP() << "python3 with tomllib is not installed";
  r = testing::RunProgram(py, {"-c",
                               "import sys, tomllib\n"
                               "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                               "print(d['mcp_servers']['orv-governance']['command'])\n"
                               "print(len(d['permission']['deny']), d['permission']['deny'][0])\n"
                               "print(d['permission']['ask'])\n",
                               config});
  // After the merge the deny list has 19 entries, still starting with the user's "Foo", and the
  // ask list has exactly these four.
  EXPECT_EQ(r.out, "orv\n19 Foo\n['Bash(curl *)', 'Bash(wget *)', 'WebFetch', 'WebSearch']\n") << r.err;
}

TEST_F(ClientsBinary, OpenCodeConfigAndPluginForReal) {
  const std::string configPath = home_.dir().Sub(".config/opencode/opencode.jsonc");
  // A truncated "{" must make init exit 1 before any write, so neither the config nor the plugin
  // is touched.
  home_.dir().Write(".config/opencode/opencode.jsonc", "{");
  testing::OrvRun r = init("opencode");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(configPath + " contains invalid JSON — aborting without mutation"));
  EXPECT_EQ(*base::ReadFile(configPath), "{");
  const std::string plugin = home_.dir().Sub(".config/opencode/plugins/orv-governance.js");
  EXPECT_FALSE(base::PathExists(plugin));

  ASSERT_TRUE(base::RemoveFile(configPath));
  r = init("opencode");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto config = base::json::ParseTree(*base::ReadFile(configPath));
  ASSERT_TRUE(config);
  char real[4096];
  // The MCP command records the absolute path of the binary, so the expected value uses its
  // resolved real path.
  ASSERT_NE(::realpath(testing::OrvBinary().c_str(), real), nullptr);
  EXPECT_EQ(base::json::WriteTree(*config->Find("mcp")->Find("orv-governance")->Find("command")),
            "[\"" + std::string(real) + "\",\"mcp-server\",\"--client=opencode\",\"--tools=core\"]");
  auto sidecar = base::json::ParseTree(*base::ReadFile(home_.dir().Sub(".brindlecot/opencode-authored.json")));
  // The sidecar records the 13 permission keys that init added.
  EXPECT_EQ(sidecar->Find("permissionKeys")->Items().size(), 13u);

  const std::string node = base::LookPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  // The plugin is copied under a .mjs name so that node loads it as an ES module, then
  // syntax-checked.
  const std::string module = home_.dir().Write("plugin.mjs", *base::ReadFile(plugin));
  EXPECT_EQ(testing::RunProgram(node, {"--check", module}).exit_code, 0);
  const std::string runner = home_.dir().Write(
      "run.mjs",
      "const { OrvGovernance } = await import(process.argv[2]);\n"
      "const hooks = await OrvGovernance({});\n"
      "for (const command of ['rm -rf victim', 'echo hi']) {\n"
      "  try {\n"
      "    await hooks['tool.execute.before']({ tool: 'bash', sessionID: 's1' }, { args: { command } });\n"
      "    console.log('proceed');\n"
      "  } catch (e) { console.log(e.message); }\n"
      "}\n");
  // The plugin's pre-execution hook is called for a destructive command and a harmless one. A
  // thrown error prints its message; otherwise the runner prints "proceed".
  r = testing::RunProgram(node, {runner, module}, evalEnv(), "", std::chrono::seconds(30), home_.path());
  EXPECT_EQ(r.out, "[orv] Destructive command blocked.\nproceed\n") << r.err;
}

TEST_F(ClientsBinary, PluginsEmit) {
  // The client name is accepted with surrounding spaces and different letter case.
  testing::OrvRun r = testing::RunOrv({"plugins", "emit", " OpenCode "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("runHook(\"orv\", [\"hook\",\"opencode\"], {}, payload)"));
  EXPECT_THAT(r.out, ::testing::StartsWith("// orv-governance.js — ORV governance plugin for OpenCode"));
  r = testing::RunOrv({"plugins", "emit", "cursor"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orv: plugins emit: unknown client \"cursor\" (supported: opencode)\n");
  r = testing::RunOrv({"plugins", "emit", "opencode", "extra"});
  EXPECT_EQ(r.exit_code, 1);
  // An extra argument is rejected by the argument-count check before the client is looked up.
  EXPECT_EQ(r.err, "orv: accepts 1 arg(s), received 2\n");
}

TEST_F(ClientsBinary, AntigravityHooksFileAndInterposer) {
  const std::string hooks = home_.dir().Write(".agents/hooks.json",
                                              R"({"keep":true,"a":1.0,"b":12345678901234567890})");
  ASSERT_EQ(::chmod(hooks.c_str(), 0600), 0);
  testing::OrvRun r = init("antigravity");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = *base::ReadFile(hooks);
  // The keys come out sorted and indented by two spaces.
  EXPECT_THAT(text, HasSubstr("\"a\": 1.0,\n  \"b\": 12345678901234567890,\n  \"keep\": true,"));
  EXPECT_EQ(base::StatPath(hooks).mode & 0777, 0600u);
  auto doc = base::json::ParseTree(text);
  const auto& hook = doc->Find("orv-governance")->Find("PreToolUse")->Items()[0].Find("hooks")->Items()[0];
  EXPECT_EQ(hook.Find("timeout")->Text(), "30");
  EXPECT_THAT(hook.Find("command")->Text(), ::testing::EndsWith(" hook antigravity"));

  const std::string library = home_.dir().Sub(".brindlecot/hooks/hooks/liborv.so");
  const std::string supervisor = home_.dir().Sub(".brindlecot/hooks/bin/orv-seccomp");
  // Without a C compiler, init only reports that nothing was compiled. With one, the preload
  // library and the supervisor are built and exercised.
  if (base::LookPath("cc").empty()) {
    EXPECT_THAT(r.err, HasSubstr("nothing was compiled"));
  } else {
    EXPECT_THAT(r.err, HasSubstr("[orv]   LD_PRELOAD=" + library + " \\\n"));
    std::vector<std::string> env = evalEnv();
    env.push_back("LD_PRELOAD=" + library);
    // With the library preloaded, reading .env fails with "Permission denied", while README.md is
    // read normally.
    r = testing::RunProgram("/bin/cat", {".env"}, env, "", std::chrono::seconds(30), home_.path());
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr("Permission denied"));
    r = testing::RunProgram("/bin/cat", {"README.md"}, env, "", std::chrono::seconds(30), home_.path());
    EXPECT_EQ(r.out, "hello\n") << r.err;
    // Run with no arguments, the supervisor prints its usage and exits 1, which shows it was built
    // and can run.
    r = testing::RunProgram(supervisor, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Usage: "));
  }

  ASSERT_TRUE(base::RemoveFile(hooks));
  // The hooks file is replaced by a symlink to README.md. Init must refuse to follow it and leave
  // the target unchanged.
  ASSERT_EQ(::symlink(home_.dir().Sub("README.md").c_str(), hooks.c_str()), 0);
  r = init("antigravity");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("is a symlink — refusing to follow or overwrite it"));
  EXPECT_EQ(*base::ReadFile(home_.dir().Sub("README.md")), "hello\n");
}

}  // namespace
}  // namespace orv::cli
