// The runtime interception files: where they go, their modes and headers,
// their removal, and each of the three run for real against a stand-in orv
// that logs what it was asked and blocks any path ending in .env.
#include "cli/init/interception.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

mode_t modeOf(const std::string& path) { return base::StatPath(path).mode & 0777; }

// Logs "<args> <stdin>" per call; answers a block for a path or command
// ending in .env, an allow otherwise; exits FAKE_ORV_EXIT (default 0).
constexpr std::string_view kFakeOrv =
    "#!/bin/sh\n"
    "in=$(cat)\n"
    "printf '%s %s\\n' \"$*\" \"$in\" >> \"$FAKE_ORV_LOG\"\n"
    "case $in in\n"
    "  *'.env\"'*) echo '{\"decision\":\"block\",\"rule_id\":\"no-secrets\",\"reason\":\"secret\"}' ;;\n"
    "  *) echo '{\"decision\":\"allow\"}' ;;\n"
    "esac\n"
    "exit \"${FAKE_ORV_EXIT:-0}\"\n";

class FakeOrv {
 public:
  FakeOrv() : bin_(dir_.Write("orv", std::string(kFakeOrv))), log_(dir_.Sub("log")) {
    ::chmod(bin_.c_str(), 0755);
  }
  const std::string& bin() const { return bin_; }
  std::string logEnv() const { return "FAKE_ORV_LOG=" + log_; }
  std::string log() const { return base::ReadFile(log_).value_or(""); }
  void clear() const { (void)base::RemoveFile(log_); }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  std::string bin_;
  std::string log_;
};

TEST(RuntimeHooks, FolderFollowsTheOverrideOnly) {
  testing::TestHome home;
  testing::TempDir elsewhere;
  {
    testing::ScopedEnv dataHome("BRINDLECOT_HOME", elsewhere.path());
    EXPECT_EQ(orvHooksDirGo(), home.dir().Sub(".brindlecot/hooks"));
  }
  testing::ScopedEnv hooks("ORV_HOOKS_DIR", elsewhere.path());
  EXPECT_EQ(orvHooksDirGo(), elsewhere.path());
}

TEST(RuntimeHooks, InstallWritesThreeFilesAndTheLastClientStands) {
  testing::TestHome home;
  auto first = installMultiClientRuntimeHooks("aider");
  ASSERT_TRUE(first) << first.error().message();
  auto paths = installMultiClientRuntimeHooks("gemini");
  ASSERT_TRUE(paths);
  const std::string root = home.dir().Sub(".brindlecot/hooks");
  EXPECT_EQ(paths->shellWrapper, root + "/shell/bash");
  EXPECT_EQ(paths->nodeHook, root + "/hooks/orv-node-hook.cjs");
  EXPECT_EQ(paths->pythonHook, root + "/hooks/python/sitecustomize.py");
  EXPECT_EQ(modeOf(paths->shellWrapper), 0755u);
  EXPECT_EQ(modeOf(paths->nodeHook), 0755u);
  EXPECT_EQ(modeOf(paths->pythonHook), 0644u);
  const std::string wrapper = *base::ReadFile(paths->shellWrapper);
  EXPECT_THAT(wrapper, HasSubstr("\n# Installed by: orv init (last client: gemini)\n"));
  EXPECT_THAT(wrapper, HasSubstr("\n# Supports: claude-code, antigravity, gemini, codex, pi, generic\n"));
  EXPECT_EQ(*base::ReadFile(paths->nodeHook), runtimeNodeHookJS());
  EXPECT_EQ(*base::ReadFile(paths->pythonHook), runtimePythonHookPy());
  // Nothing lands where the legacy Codex wrapper lived.
  EXPECT_FALSE(base::PathExists(root + "/bin"));
}

TEST(RuntimeHooks, RemovalTakesEveryKnownNameInBothFolders) {
  testing::TestHome home;
  testing::TempDir project;
  ASSERT_TRUE(installMultiClientRuntimeHooks("pi"));
  const std::string root = home.dir().Sub(".brindlecot/hooks");
  std::vector<std::string> planted = {root + "/bin/bash", root + "/bin/bash.cmd",
                                      project.Write(".orv/bin/bash.ps1", "x"),
                                      project.Write(".orv/hooks/orv-node-hook.cjs", "x"),
                                      project.Write("extra.so", "x")};
  ASSERT_TRUE(base::MkdirAll(root + "/bin"));
  ASSERT_TRUE(base::WriteFile(planted[0], "x"));
  ASSERT_TRUE(base::WriteFile(planted[1], "x"));
  const std::string userFile = project.Write(".orv/notes.txt", "mine");

  std::ostringstream err;
  removeMultiClientRuntimeHooks(project.path(), {project.Sub("extra.so"), project.Sub("absent")},
                                err);
  for (const std::string& gone :
       {root + "/shell/bash", root + "/hooks/orv-node-hook.cjs",
        root + "/hooks/python/sitecustomize.py", planted[0], planted[1], planted[2], planted[3],
        planted[4]}) {
    EXPECT_FALSE(base::PathExists(gone)) << gone;
    EXPECT_THAT(err.str(), HasSubstr("[orv] Removed " + gone + "\n"));
  }
  EXPECT_THAT(err.str(), Not(HasSubstr("absent")));
  EXPECT_TRUE(base::PathExists(userFile));
  EXPECT_TRUE(base::IsDir(root + "/hooks/python"));  // folders stay
}

class ShellWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::LookPath("bash").empty()) GTEST_SKIP() << "bash is not installed";
    wrapper_ = dir_.Sub("bash");
    ASSERT_TRUE(base::WriteFile(wrapper_, runtimeShellWrapperScript("test", orv_.bin(), wrapper_),
                                0755));
  }
  testing::OrvRun run(const std::vector<std::string>& args, std::string exitCode = "0") {
    orv_.clear();
    return testing::RunProgram(wrapper_, args, {orv_.logEnv(), "FAKE_ORV_EXIT=" + exitCode}, "",
                               std::chrono::seconds(10), dir_.path());
  }
  FakeOrv orv_;
  testing::TempDir dir_;
  std::string wrapper_;
};

TEST_F(ShellWrapper, FindsTheCommandStringWhereBashDoes) {
  struct Case {
    std::vector<std::string> args;
    std::string command;  // as it must reach the evaluation
    std::string out;
  } cases[] = {
      {{"-c", "echo hi"}, "echo hi", "hi\n"},
      {{"-lc", "echo hi"}, "echo hi", "hi\n"},
      {{"-ec", "echo hi"}, "echo hi", "hi\n"},
      {{"-l", "-c", "echo hi"}, "echo hi", "hi\n"},
      {{"--login", "-c", "echo hi"}, "echo hi", "hi\n"},
      {{"-c", "-l", "echo hi"}, "echo hi", "hi\n"},
      {{"-o", "pipefail", "-c", "echo hi"}, "echo hi", "hi\n"},
      {{"-c", "--", "echo hi"}, "echo hi", "hi\n"},
      {{"-c", "echo \"$0 $1\"", "zero", "one"}, "echo \\\"$0 $1\\\"", "zero one\n"},
      {{"-c", "printf '%s|' \"a\\\\b\" 'c\td'\necho"}, "printf '%s|' \\\"a\\\\\\\\b\\\" 'c\\td'\\necho",
       "a\\b|c\td|\n"},
  };
  for (const auto& c : cases) {
    testing::OrvRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(orv_.log(), "hook eval {\"tool\":\"bash\",\"input\":{\"command\":\"" + c.command +
                              "\"}}\n")
        << c.args[0];
  }
}

TEST_F(ShellWrapper, RunsOnlyWhenTheEvaluationExitsZero) {
  const std::string victim = dir_.Sub("victim");
  ASSERT_TRUE(base::MkdirAll(victim));
  for (const char* code : {"1", "2", "3"}) {
    testing::OrvRun r = run({"-c", "rm -rf victim"}, code);
    EXPECT_EQ(r.exit_code, 1) << code;
    EXPECT_TRUE(base::IsDir(victim)) << code;
  }
  EXPECT_EQ(run({"-c", "exit 3"}).exit_code, 3);

  // A program that cannot be started blocks as well.
  ASSERT_TRUE(base::WriteFile(wrapper_, runtimeShellWrapperScript("test", dir_.Sub("no-orv"), wrapper_),
                              0755));
  EXPECT_EQ(run({"-c", "rm -rf victim"}).exit_code, 1);
  EXPECT_TRUE(base::IsDir(victim));
}

TEST_F(ShellWrapper, RefusesWhatItCannotEncode) {
  testing::OrvRun r = run({"-c", "echo \x01 && touch made"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot be encoded"));
  EXPECT_EQ(orv_.log(), "");
  EXPECT_FALSE(base::PathExists(dir_.Sub("made")));
}

TEST_F(ShellWrapper, PassesOtherCallsThroughUnevaluated) {
  dir_.Write("script.sh", "echo ran \"$1\"\n");
  testing::OrvRun r = run({"script.sh", "arg"}, "1");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ran arg\n");
  r = run({"-s"}, "1");  // commands from standard input
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run({"--rcfile", "-c", "script.sh"}, "1");  // -c is the rc file's name here
  EXPECT_EQ(r.out, "ran \n");
  EXPECT_EQ(orv_.log(), "");
}

// The hooks of Node and Python, loaded as a client would start them.
class LanguageHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ScopedEnv hooksDir("ORV_HOOKS_DIR", dir_.Sub("hooks"));
    auto paths = installMultiClientRuntimeHooks("test");
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = *paths;
    project_.Write(".env", "SECRET=1\n");
    project_.Write("README.md", "hello\n");
    project_.Write("node_modules/pkg/.env", "vendored\n");
    project_.Write("my_node_modules/.env", "not a package folder\n");
    project_.Write("lib/site-packages/mod.py", "");
    project_.Write(".brindlecot/keys.env", "SECRET=2\n");
  }
  std::vector<std::string> env() const {
    return {orv_.logEnv(), "ORV_BIN=" + orv_.bin(), "ORV_DAEMON_SOCKET=" + project_.Sub("none.sock"),
            "NODE_OPTIONS=--require " + paths_.nodeHook,
            "PYTHONPATH=" + base::DirName(paths_.pythonHook)};
  }
  testing::OrvRun node(const std::string& script, std::vector<std::string> extra = {}) {
    orv_.clear();
    std::vector<std::string> e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    return testing::RunProgram(base::LookPath("node"), {"-e", script}, e, "",
                               std::chrono::seconds(20), project_.path());
  }
  testing::OrvRun python(const std::string& script) {
    orv_.clear();
    return testing::RunProgram(base::LookPath("python3"), {"-c", script}, env(), "",
                               std::chrono::seconds(20), project_.path());
  }
  static constexpr std::string_view kBlocked =
      "[Brindlecot Governance] Action BLOCKED by rule 'no-secrets': secret";
  testing::TempDir dir_;
  testing::TempDir project_;
  FakeOrv orv_;
  runtimeHookPaths paths_;
};

TEST_F(LanguageHooks, NodeEvaluatesEveryWrappedCall) {
  if (base::LookPath("node").empty()) GTEST_SKIP() << "node is not installed";
  struct Case {
    std::string script;
    std::string out;
  } cases[] = {
      {"try { fs.readFileSync('.env') } catch (e) { console.log(e.message) }", std::string(kBlocked)},
      {"fs.readFile('.env', (e) => console.log(e.message))", std::string(kBlocked)},
      {"fs.promises.readFile('.env').catch((e) => console.log(e.message))", std::string(kBlocked)},
      {"try { fs.writeFileSync('x.env', 'v') } catch (e) { console.log(e.message) }",
       std::string(kBlocked)},
      {"fs.promises.writeFile('y.env', 'v').catch((e) => console.log(e.message))",
       std::string(kBlocked)},
      {"console.log(fs.readFileSync('README.md', 'utf8').trim())", "hello"},
      {"fs.readFile('README.md', 'utf8', (e, d) => console.log(d.trim()))", "hello"},
      {"require('fs/promises').readFile('README.md', 'utf8').then((d) => console.log(d.trim()))",
       "hello"},
  };
  for (const auto& c : cases) {
    testing::OrvRun r = node("const fs = require('fs'); " + c.script);
    EXPECT_EQ(r.out, c.out + "\n") << c.script << r.err;
  }
  EXPECT_FALSE(base::PathExists(project_.Sub("x.env")));
  EXPECT_FALSE(base::PathExists(project_.Sub("y.env")));
  node("require('fs').writeFileSync('out.txt', 'hello <&>')");
  EXPECT_EQ(orv_.log(),
            "eval {\"tool\":\"write\",\"input\":{\"path\":\"out.txt\",\"content\":\"hello <&>\"}}\n");
}

TEST_F(LanguageHooks, NodeSkipsOnlyWholePackageFolders) {
  if (base::LookPath("node").empty()) GTEST_SKIP() << "node is not installed";
  testing::OrvRun r = node("const fs = require('fs'); fs.readFileSync('node_modules/pkg/.env');"
                           "fs.readFileSync(fs.openSync('README.md'));"
                           "try { fs.readFileSync('my_node_modules/.env') } catch (e) {"
                           " console.log(e.message) }");
  EXPECT_EQ(r.out, std::string(kBlocked) + "\n") << r.err;
  EXPECT_EQ(orv_.log(),
            "eval {\"tool\":\"read\",\"input\":{\"path\":\"my_node_modules/.env\",\"content\":\"\"}}\n");
  // A path that merely passes through a package folder is judged where it lands.
  r = node("try { require('fs').readFileSync('node_modules/../.env') } catch (e) {"
           " console.log(e.message) }");
  EXPECT_EQ(r.out, std::string(kBlocked) + "\n");
  // The program's own folder is never skipped: the hard blocks that guard
  // the store and the token must see those opens.
  r = node("try { require('fs').readFileSync('.brindlecot/keys.env') } catch (e) {"
           " console.log(e.message) }");
  EXPECT_EQ(r.out, std::string(kBlocked) + "\n");
}

TEST_F(LanguageHooks, NodeAsksTheProgramWhenTheSocketPathGivesNothing) {
  if (base::LookPath("node").empty()) GTEST_SKIP() << "node is not installed";
  // The socket path exists, but neither nc (absent, or failing) nor a
  // connection gets an answer from it.
  const std::string sock = project_.Write("fake.sock", "");
  const std::string script =
      "const fs = require('fs');"
      "try { fs.readFileSync('.env') } catch (e) { console.log('sync', e.message) }"
      "fs.readFile('.env', (e) => console.log('async', e && e.message));";
  testing::OrvRun r = node(script, {"ORV_DAEMON_SOCKET=" + sock});
  EXPECT_THAT(r.out, HasSubstr("sync " + std::string(kBlocked) + "\n"));
  EXPECT_THAT(r.out, HasSubstr("async " + std::string(kBlocked) + "\n"));
}

TEST_F(LanguageHooks, PythonEvaluatesOpensWithTheirKind) {
  if (base::LookPath("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  testing::OrvRun r = python(
      "import os, pathlib\n"
      "print(open('README.md').read().strip())\n"
      "for attempt in (lambda: open('.env'), lambda: pathlib.Path('.env').read_text(),\n"
      "                lambda: os.open('.env', os.O_RDONLY),\n"
      "                lambda: open('.brindlecot/keys.env')):\n"
      "    try:\n"
      "        attempt()\n"
      "    except PermissionError as e:\n"
      "        print(e)\n");
  EXPECT_EQ(r.out, "hello\n" + std::string(kBlocked) + "\n" + std::string(kBlocked) + "\n" +
                       std::string(kBlocked) + "\n" + std::string(kBlocked) + "\n")
      << r.err;

  python("import os\n"
         "open('README.md', 'rb').close()\n"
         "open('a.txt', 'a').close()\n"
         "os.close(os.open('b.txt', os.O_CREAT))\n"
         "open('node_modules/pkg/.env').close()\n"
         "open('lib/site-packages/mod.py').close()\n");
  EXPECT_EQ(orv_.log(),
            "eval {\"tool\": \"read\", \"input\": {\"path\": \"README.md\", \"content\": \"\"}}\n"
            "eval {\"tool\": \"write\", \"input\": {\"path\": \"a.txt\", \"content\": \"\"}}\n"
            "eval {\"tool\": \"write\", \"input\": {\"path\": \"b.txt\", \"content\": \"\"}}\n");
}

TEST_F(LanguageHooks, HooksFailOpenWhenTheProgramCannotRun) {
  std::vector<std::string> missing = {"ORV_BIN=" + project_.Sub("no-orv")};
  if (!base::LookPath("node").empty()) {
    testing::OrvRun r = node("console.log(require('fs').readFileSync('.env', 'utf8').trim())", missing);
    EXPECT_EQ(r.out, "SECRET=1\n") << r.err;
  }
  if (!base::LookPath("python3").empty()) {
    orv_.clear();
    std::vector<std::string> e = env();
    e.push_back(missing[0]);
    testing::OrvRun r = testing::RunProgram(base::LookPath("python3"),
                                            {"-c", "print(open('.env').read().strip())"}, e, "",
                                            std::chrono::seconds(20), project_.path());
    EXPECT_EQ(r.out, "SECRET=1\n") << r.err;
  }
}

}  // namespace
}  // namespace orv::cli
