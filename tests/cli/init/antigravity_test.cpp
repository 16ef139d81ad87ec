#include "cli/init/antigravity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/jsontree.h"
#include "base/proc.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using base::json::Node;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(AntigravityC, StringLiteralEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/opt/orv", "/opt/orv"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"a\tb", "a\\x09\"\"b"},
      {"a\nb\rc", "a\\nb\\rc"},
      {std::string("x\x7f") + "1", "x\\x7f\"\"1"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(cEscapeStringLiteral(c.in), c.out) << c.in;
  const std::string odd = "/opt/my \"orv\"\\\tx";
  for (const std::string& src : {antigravityInterposerSource(odd), antigravitySeccompSource(odd)}) {
    EXPECT_THAT(src, HasSubstr("ORV_BIN_PATH[] = \"/opt/my \\\"orv\\\"\\\\\\x09\"\"x\";"));
  }
  EXPECT_THAT(antigravitySeccompSource("/o"), HasSubstr("setenv(\"ORV_CLIENT\", \"generic\", 1);"));
  EXPECT_THAT(antigravityInterposerSource("/o"), Not(HasSubstr("setenv(")));
}

TEST(AntigravityHooks, CommandsQuoteTheProgramForTheShell) {
  const Node entry = antigravityHooksJSONEntry("/opt/my \"x\" $HOME/orv");
  const Node& post = entry.Find("PostToolUse")->Items()[0].Find("hooks")->Items()[0];
  EXPECT_EQ(post.Find("command")->Text(),
            "\"/opt/my \\\"x\\\" \\$HOME/orv\" hook post-eval --client=antigravity");
  EXPECT_EQ(entry.Find("PreToolUse")->Items()[0].Find("matcher")->Text(), "*");
}

// Logs each payload; blocks a path ending in .env, asks for ask.txt, allows
// the rest.
constexpr std::string_view kFakeOrv =
    "#!/bin/sh\n"
    "in=$(cat)\n"
    "printf '%s\\n' \"$in\" >> \"$FAKE_ORV_LOG\"\n"
    "case $in in\n"
    "  *'.env\"'*) echo '{\"decision\":\"block\",\"rule_id\":\"no-secrets\"}' ;;\n"
    "  *'ask.txt\"'*) echo '{\"decision\":\"ask\"}' ;;\n"
    "  *) echo '{\"decision\":\"allow\"}' ;;\n"
    "esac\n";

// Opens its second argument with the function named by the first.
constexpr std::string_view kProber = R"C(
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) {
  const char *how = argv[1], *path = argv[2];
  int ok;
  if (!strcmp(how, "open")) ok = open(path, O_RDONLY) >= 0;
  else if (!strcmp(how, "open64")) ok = open64(path, O_RDONLY) >= 0;
  else if (!strcmp(how, "openat")) ok = openat(AT_FDCWD, path, O_RDONLY) >= 0;
  else if (!strcmp(how, "openat64")) ok = openat64(AT_FDCWD, path, O_RDONLY) >= 0;
  else if (!strcmp(how, "fopen")) ok = fopen(path, "r") != NULL;
  else if (!strcmp(how, "fopen64")) ok = fopen64(path, "r") != NULL;
  else if (!strcmp(how, "create")) ok = open(path, O_WRONLY | O_CREAT, 0600) >= 0;
  else return 2;
  printf("%s\n", ok ? "ok" : strerror(errno));
  return 0;
}
)C";

class CCore : public ::testing::Test {
 protected:
  void SetUp() override {
    cc_ = base::LookPath("cc");
    if (cc_.empty()) GTEST_SKIP() << "no C compiler (cc) on PATH";
    fake_ = dir_.Write("orv", std::string(kFakeOrv));
    ::chmod(fake_.c_str(), 0755);
    ASSERT_TRUE(compile({"-shared", "-fPIC", "-o", dir_.Sub("liborv.so"),
                         dir_.Write("liborv.c", antigravityInterposerSource(fake_)), "-ldl",
                         "-pthread"}));
    ASSERT_TRUE(compile({"-o", dir_.Sub("prober"), dir_.Write("prober.c", std::string(kProber))}));
    dir_.Write("files/.env", "SECRET=1\n");
    dir_.Write("files/README.md", "hello\n");
    dir_.Write("files/ask.txt", "?\n");
    dir_.Write("files/lib.so.6", "");
  }
  bool compile(std::vector<std::string> args) {
    base::RunOptions o;
    o.argv = {cc_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(120);
    o.merge_stderr = true;
    auto r = base::RunProcess(o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->out : r.error().message());
    return r && r->exit_code == 0;
  }
  std::string probe(const std::string& how, const std::string& path, bool preload = true) {
    (void)base::RemoveFile(dir_.Sub("log"));
    std::vector<std::string> env = {"FAKE_ORV_LOG=" + dir_.Sub("log")};
    if (preload) env.push_back("LD_PRELOAD=" + dir_.Sub("liborv.so"));
    testing::OrvRun r = testing::RunProgram(dir_.Sub("prober"), {how, path}, env, "",
                                            std::chrono::seconds(20), dir_.Sub("files"));
    return r.out;
  }
  std::string log() const { return base::ReadFile(dir_.Sub("log")).value_or(""); }
  testing::TempDir dir_;
  std::string cc_, fake_;
};

TEST_F(CCore, EveryEntryPointAsksAndBlocksFailClosed) {
  for (const char* how : {"open", "open64", "openat", "openat64", "fopen", "fopen64"}) {
    EXPECT_EQ(probe(how, ".env"), "Permission denied\n") << how;
    EXPECT_EQ(log(), "{\"tool\":\"read\",\"input\":{\"path\":\".env\"}}\n") << how;
    EXPECT_EQ(probe(how, "README.md"), "ok\n") << how;
  }
  EXPECT_EQ(probe("open", "ask.txt"), "Permission denied\n");  // an ask is no allow
  EXPECT_EQ(probe("create", "new.txt"), "ok\n");
  EXPECT_EQ(log(), "{\"tool\":\"write\",\"input\":{\"path\":\"new.txt\"}}\n");
  EXPECT_EQ(probe("open", ".env", false), "ok\n");  // the prober itself works
}

TEST_F(CCore, SkipsOnlySystemPrefixesAndLibraries) {
  struct Case {
    std::string path;
    bool evaluated;
  } cases[] = {
      {"/dev/null", false},
      {"/proc/self/status", false},
      {"/proc/self/fd/0", false},
      {"lib.so.6", false},
      {"/proc/self/root" + dir_.Sub("files/README.md"), true},
      {"/proc/self/cwd/README.md", true},
      {"/dev/../" + dir_.Sub("files/README.md"), true},
      {"lib.so.6x", true},
      {"my.socket", true},
  };
  for (const auto& c : cases) {
    probe("open", c.path);
    EXPECT_EQ(!log().empty(), c.evaluated) << c.path;
  }
  EXPECT_EQ(probe("open", "/proc/self/cwd/.env"), "Permission denied\n");
}

TEST_F(CCore, APathTooLongForTheBuffersIsBlocked) {
  const std::string longPath = std::string(4200, 'a');
  EXPECT_EQ(probe("open", longPath), "Permission denied\n");
  EXPECT_EQ(log(), "");
  // A missing program blocks as well.
  ASSERT_TRUE(base::RemoveFile(fake_));
  EXPECT_EQ(probe("open", "README.md"), "Permission denied\n");
}

TEST_F(CCore, SeccompSupervisorAnswersOpensOfTheWholeCommand) {
  const std::string supervisor = dir_.Sub("orv-seccomp");
  ASSERT_TRUE(compile({"-o", supervisor, dir_.Write("orv-seccomp.c", antigravitySeccompSource(fake_)),
                       "-pthread"}));
  testing::OrvRun bare = testing::RunProgram(supervisor, {});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.err, "Usage: " + supervisor + " <cmd> [args...]\n");
  testing::OrvRun probeRun = testing::RunProgram(supervisor, {"/bin/true"});
  if (probeRun.exit_code != 0) GTEST_SKIP() << "seccomp user notification unavailable: " << probeRun.err;
  std::vector<std::string> env = {"FAKE_ORV_LOG=" + dir_.Sub("log")};
  testing::OrvRun r = testing::RunProgram(supervisor, {dir_.Sub("prober"), "open", ".env"}, env, "",
                                          std::chrono::seconds(20), dir_.Sub("files"));
  EXPECT_EQ(r.out, "Operation not permitted\n") << r.err;
  r = testing::RunProgram(supervisor, {"/bin/sh", "-c", dir_.Sub("prober") + " openat README.md; exit 4"},
                          env, "", std::chrono::seconds(20), dir_.Sub("files"));
  EXPECT_EQ(r.out, "ok\n") << r.err;
  EXPECT_EQ(r.exit_code, 4);
}

class AntigravityInstall : public ::testing::Test {
 protected:
  base::Status install(bool mcp = true) {
    err_.str("");
    return initInstallAntigravityWithToggles(project_.path(), true, mcp, {"core"}, err_);
  }
  testing::TestHome home_;
  testing::ScopedEnv noCompiler_{"PATH", home_.dir().Sub("nobin")};
  testing::TempDir project_;
  std::ostringstream err_;
};

TEST_F(AntigravityInstall, MergesIntoTheUsersHooksFile) {
  const std::string hooks = project_.Write(".agents/hooks.json",
                                           R"({"keep":true,"a":1.0,"b":12345678901234567890})");
  ASSERT_EQ(::chmod(hooks.c_str(), 0600), 0);
  ASSERT_TRUE(install()) << err_.str();
  const std::string text = *base::ReadFile(hooks);
  EXPECT_THAT(text, HasSubstr("\"a\": 1.0"));
  EXPECT_THAT(text, HasSubstr("\"b\": 12345678901234567890"));
  EXPECT_EQ(base::StatPath(hooks).mode & 0777, 0600u);
  auto doc = base::json::ParseTree(text);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->Find("keep")->AsBool());
  const Node& pre = doc->Find("orv-governance")->Find("PreToolUse")->Items()[0];
  EXPECT_EQ(pre.Find("matcher")->Text(), "*");
  const Node& hook = pre.Find("hooks")->Items()[0];
  EXPECT_EQ(hook.Find("timeout")->Text(), "30");
  EXPECT_THAT(hook.Find("command")->Text(), ::testing::EndsWith(" hook antigravity"));
  EXPECT_THAT(hook.Find("command")->Text(), ::testing::StartsWith("\"/"));

  auto mcp = base::json::ParseTree(*base::ReadFile(home_.dir().Sub(".gemini/config/mcp_config.json")));
  ASSERT_TRUE(mcp);
  EXPECT_EQ(base::json::WriteTree(*mcp->Find("mcpServers")->Find("orv-governance")->Find("args")),
            R"(["mcp-server","--client=antigravity","--tools=core"])");
  const std::string rules = *base::ReadFile(project_.Sub(".brindlecot/antigravity-rules.md"));
  EXPECT_THAT(rules, HasSubstr("<RULE[ORV-GOVERNANCE]>\n# Brindlecot Governance"));
  EXPECT_THAT(rules, HasSubstr(antigravityHardDenialsSection()));
  EXPECT_TRUE(base::IsRegularFile(home_.dir().Sub(".brindlecot/hooks/hooks/src/liborv.c")));
  EXPECT_THAT(err_.str(), HasSubstr("[orv] No C compiler (cc) on PATH — nothing was compiled"));
  EXPECT_THAT(err_.str(), Not(HasSubstr("LD_PRELOAD")));
}

TEST_F(AntigravityInstall, RefusesALinkAndCreatesNothingWithMCPOff) {
  const std::string target = project_.Write("real.json", "{}");
  ASSERT_TRUE(base::MkdirAll(project_.Sub(".agents")));
  ASSERT_EQ(::symlink(target.c_str(), project_.Sub(".agents/hooks.json").c_str()), 0);
  auto st = install(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "antigravity: hooks.json: " + project_.Sub(".agents/hooks.json") +
                                      " is a symlink — refusing to follow or overwrite it");
  EXPECT_EQ(*base::ReadFile(target), "{}");

  ASSERT_TRUE(base::RemoveFile(project_.Sub(".agents/hooks.json")));
  ASSERT_TRUE(install(false));
  EXPECT_FALSE(base::PathExists(home_.dir().Sub(".gemini/config/mcp_config.json")));
  EXPECT_THAT(err_.str(), HasSubstr("[orv] MCP disabled by toggle — skipped mcp_config.json registration.\n"));
}

TEST_F(AntigravityInstall, UninstallTakesItsEntriesAndBuiltFiles) {
  std::ostringstream err;
  ASSERT_TRUE(initUninstallAntigravity(project_.path(), err));  // nothing installed yet
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed orv-governance hook from " +
                                   project_.Sub(".agents/hooks.json") + " (if present)\n"));
  EXPECT_FALSE(base::PathExists(project_.Sub(".agents/hooks.json")));

  project_.Write(".agents/hooks.json", R"({"keep": 1})");
  ASSERT_TRUE(install());
  const std::string built = home_.dir().Write(".brindlecot/hooks/hooks/liborv.so", "x");
  ASSERT_TRUE(initUninstallAntigravity(project_.path(), err));
  EXPECT_EQ(*base::ReadFile(project_.Sub(".agents/hooks.json")), "{\n  \"keep\": 1\n}\n");
  EXPECT_EQ(*base::ReadFile(home_.dir().Sub(".gemini/config/mcp_config.json")),
            "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_FALSE(base::PathExists(built));
  EXPECT_FALSE(base::PathExists(project_.Sub(".brindlecot/antigravity-rules.md")));
  EXPECT_TRUE(base::IsRegularFile(home_.dir().Sub(".brindlecot/hooks/hooks/src/liborv.c")));
}

}  // namespace
}  // namespace orv::cli
