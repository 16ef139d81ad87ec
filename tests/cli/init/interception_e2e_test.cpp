// `orv init` for the clients governed by the runtime interception files
// (Aider, Pi, Gemini), through the built binary, with the written files run
// for real against the project's seeded rules.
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
class InterceptionBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.dir().Write(".env", "SECRET=1\n");
    home_.dir().Write("README.md", "hello\n");
  }
  testing::OrvRun init(const std::string& client, std::vector<std::string> env = {}) {
    env.push_back("ORV_CLIENT=none");
    env.push_back("CI=1");
    return testing::RunOrv({"init", "--yes", "--accept-terms", "--client=" + client}, env, "",
                           std::chrono::seconds(30), home_.path());
  }
  // Evaluations in process: no daemon is started or reached.
  std::vector<std::string> evalEnv() const {
    return {"ORV_NO_AUTOSTART=1", "ORV_DAEMON_SOCKET=" + home_.dir().Sub("none.sock"),
            "ORV_BIN=" + testing::OrvBinary(), "ORV_CLIENT=none"};
  }
  testing::OrvRun run(const std::string& program, const std::vector<std::string>& args,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> env = evalEnv();
    env.insert(env.end(), extra.begin(), extra.end());
    return testing::RunProgram(program, args, env, "", std::chrono::seconds(30), home_.path());
  }
  std::string hooks(const std::string& rel) const {
    return home_.dir().Sub(".brindlecot/hooks/" + rel);
  }
  testing::TestHome home_;
};

constexpr std::string_view kSecretBlocked =
    "[Brindlecot Governance] Action BLOCKED by rule 'no-secrets': ";

TEST_F(InterceptionBinary, AiderGovernsShellNodeAndPython) {
  testing::OrvRun r = init("aider");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string wrapper = hooks("shell/bash");
  EXPECT_THAT(r.err, HasSubstr("[orv] Created shell wrapper at " + wrapper + "\n"
                               "[orv] Created Node runtime hook at " +
                               hooks("hooks/orv-node-hook.cjs") + "\n"
                               "[orv] Created Python runtime hook at " +
                               hooks("hooks/python/sitecustomize.py") + "\n"));
  r = init("aider");
  EXPECT_THAT(r.err, HasSubstr("[orv] " + home_.dir().Sub(".aider.conf.yml") +
                               " already exists — leaving it unchanged.\n"));

  if (base::LookPath("bash").empty()) GTEST_SKIP() << "bash is not installed";
  r = run(wrapper, {"-c", "echo hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n");
  ASSERT_TRUE(base::MkdirAll(home_.dir().Sub("victim")));
  r = run(wrapper, {"-c", "rm -rf victim"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(base::IsDir(home_.dir().Sub("victim")));
  EXPECT_EQ(run(wrapper, {"-c", "exit 3"}).exit_code, 3);
  home_.dir().Write("script.sh", "rm -rf victim && echo removed\n");
  r = run(wrapper, {"script.sh"});
  EXPECT_EQ(r.out, "removed\n") << r.err;  // a script file runs unevaluated

  const std::string store = home_.dir().Sub(".brindlecot/rules.db");
  if (!base::LookPath("node").empty()) {
    const std::vector<std::string> node = {"NODE_OPTIONS=--require " + hooks("hooks/orv-node-hook.cjs")};
    r = run(base::LookPath("node"), {"-e", "require('fs').readFileSync('.env')"}, node);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(kSecretBlocked));
    r = run(base::LookPath("node"), {"-e", "process.stdout.write(require('fs').readFileSync('README.md'))"},
            node);
    EXPECT_EQ(r.out, "hello\n") << r.err;
    // The store is guarded too: the data home is not skipped.
    r = run(base::LookPath("node"), {"-e", "require('fs').readFileSync('" + store + "')"}, node);
    EXPECT_THAT(r.err, HasSubstr("[Brindlecot Governance] Action BLOCKED by rule '"));
  }
  if (!base::LookPath("python3").empty()) {
    const std::vector<std::string> python = {"PYTHONPATH=" + hooks("hooks/python")};
    r = run(base::LookPath("python3"), {"-c", "open('.env')"}, python);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("PermissionError: " + std::string(kSecretBlocked)));
    r = run(base::LookPath("python3"), {"-c", "print(open('README.md').read(), end='')"}, python);
    EXPECT_EQ(r.out, "hello\n") << r.err;
    r = run(base::LookPath("python3"), {"-c", "open('" + store + "', 'rb')"}, python);
    EXPECT_THAT(r.err, HasSubstr("[Brindlecot Governance] Action BLOCKED by rule '"));
  }
}

TEST_F(InterceptionBinary, GeminiPolicySettingsAndInstructions) {
  home_.dir().Write(".gemini/settings.json", R"({"mcpServers": {"other": {"command": "x"}}})");
  testing::OrvRun r = init("gemini");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[orv]   SHELL=" + hooks("shell/bash") + " gemini\n"));
  auto settings = base::json::ParseTree(*base::ReadFile(home_.dir().Sub(".gemini/settings.json")));
  ASSERT_TRUE(settings);
  EXPECT_EQ(base::json::WriteTree(*settings->Find("mcpServers")->Find("orv-governance")->Find("args")),
            R"(["mcp-server","--client=gemini","--tools=core"])");
  EXPECT_NE(settings->Find("mcpServers")->Find("other"), nullptr);
  const std::string md = *base::ReadFile(home_.dir().Sub("GEMINI.md"));
  ASSERT_EQ(init("gemini").exit_code, 0);
  EXPECT_EQ(*base::ReadFile(home_.dir().Sub("GEMINI.md")), md);

  const std::string python = base::LookPath("python3");
  if (python.empty() ||
      testing::RunProgram(python, {"-c", "import tomllib"}).exit_code != 0) {
    GTEST_SKIP() << "python3 with tomllib is not installed";
  }
  r = testing::RunProgram(
      python,
      {"-c",
       "import sys, tomllib\n"
       "rules = tomllib.load(open(sys.argv[1], 'rb'))['rule']\n"
       "print(len(rules))\n"
       "print(rules[1]['commandRegex'])\n",
       home_.dir().Sub(".gemini/policies/orv-governance.toml")});
  EXPECT_EQ(r.out, "11\neval\\s+[\"']?\\$|eval\\s+\\\\\\$\\(|source\\s+<\\(\n") << r.err;
}

TEST_F(InterceptionBinary, PiWritesItsServerAndTheFilesWhereAsked) {
  home_.dir().Write(".pi/mcp.json", R"({"mcpServers": {"other": {"command": "x"}}})");
  testing::OrvRun r = init("pi", {"ORV_HOOKS_DIR=" + home_.dir().Sub("elsewhere")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = base::json::ParseTree(*base::ReadFile(home_.dir().Sub(".pi/mcp.json")));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->Find("mcpServers")->Find("orv-governance")->Members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "args", "env"}));
  EXPECT_NE(doc->Find("mcpServers")->Find("other"), nullptr);
  for (const char* rel : {"shell/bash", "hooks/orv-node-hook.cjs", "hooks/python/sitecustomize.py"}) {
    EXPECT_TRUE(base::IsRegularFile(home_.dir().Sub(std::string("elsewhere/") + rel))) << rel;
  }
}

TEST_F(InterceptionBinary, InvalidClientConfigFailsTheInstallUnchanged) {
  struct Case {
    std::string client, file, message;
  } cases[] = {
      {"pi", ".pi/mcp.json", "contains invalid JSON — aborting without mutation"},
      {"gemini", ".gemini/settings.json", "contains invalid JSON — aborting without mutation"},
  };
  for (const auto& c : cases) {
    const std::string path = home_.dir().Write(c.file, "{");
    testing::OrvRun r = init(c.client);
    EXPECT_EQ(r.exit_code, 1) << c.client;
    EXPECT_THAT(r.err, HasSubstr(c.client + ": " + path + " " + c.message)) << r.err;
    EXPECT_EQ(*base::ReadFile(path), "{");
  }
}

}  // namespace
}  // namespace orv::cli
