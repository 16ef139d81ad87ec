#include "goengine/hard_blocks.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace orv::goengine {
namespace {

TEST(HardBlocks, DataHomeAnchor) {
  {
    orv::testing::ScopedEnv bh("BRINDLECOT_HOME", "/h/.brindlecot///");
    EXPECT_EQ(dataHomeAnchor(), "/h/.brindlecot/");
  }
  orv::testing::ScopedEnv bh("BRINDLECOT_HOME", "");
  // HOME is read once per process; the anchor then follows it.
  if (!getHome().empty()) {
    EXPECT_EQ(dataHomeAnchor(), getHome() + "/.brindlecot/");
  } else {
    EXPECT_EQ(dataHomeAnchor(), "");
  }
}

TEST(HardBlocks, Table) {
  struct Case {
    const char* name;
    const char* anchor;
    const char* tool;
    const char* command;
    const char* path;
    bool enforce;
    int want;
  } cases[] = {
      // Tamper protect: the data home's own files, for every tool.
      {"read the store", "/h/.brindlecot/", "Read", "", "/h/.brindlecot/rules.db", false, 1},
      {"path merely contains it", "/h/.brindlecot/", "Read", "", "/h/.brindlecot/rules.db-wal", false, 1},
      {"cat the token", "/h/.brindlecot/", "Bash", "cat /h/.brindlecot/dashboard.token", "", false, 1},
      {"list the home", "/h/.brindlecot/", "Bash", "ls /h/.brindlecot/", "", false, 0},
      {"keys folder", "/home/u/.brindlecot/", "Bash", "cp /home/u/.brindlecot/keys/a.pem /tmp", "", false, 1},
      {"socket", "/h/", "Grep", "", "/h/evald.sock", false, 1},
      {"backslashes are not the anchor", "/h/.brindlecot/", "Read", "", "\\h\\.brindlecot\\rules.db", false, 0},
      {"no anchor", "", "Read", "", "/h/.brindlecot/rules.db", false, 0},
      // Tamper protect: control variables.
      {"assign at start", "", "Bash", "ORV_FAIL_OPEN=1 orv hook eval", "", false, 1},
      {"export", "", "Bash", "export ORV_FAIL_OPEN=1", "", false, 1},
      {"powershell", "", "Shell", "$env:ORV_FAIL_OPEN='1'", "", false, 1},
      {"set", "", "Bash", "set NODE_ENV=test", "", false, 1},
      {"any tool", "", "Write", "ORV_MAS=x", "", true, 1},
      {"longer name", "", "Bash", "MY_ORV_FAIL_OPEN=1", "", false, 0},
      {"spaced", "", "Bash", "ORV_FAIL_OPEN = 1", "", false, 0},
      {"read only", "", "Bash", "echo $ORV_FAIL_OPEN", "", false, 0},
      {"second occurrence", "", "Bash", "echo XORV_FAIL_OPEN=1; ORV_FAIL_OPEN=1", "", false, 1},
      {"name at the end", "", "Bash", "echo ORV_FAIL_OPEN", "", false, 0},
      // Rule protect: file writers.
      {"edit a rules file", "", "Edit", "", "/p/.brindlecot/rules/a.rules", true, 2},
      {"edit another file there", "", "Edit", "", "/p/.brindlecot/rules/a.txt", true, 0},
      {"lower-case edit", "", "edit", "", "/p/.brindlecot/rules/a.rules", true, 0},
      {"enforcement off", "", "Edit", "", "/p/.brindlecot/rules/a.rules", false, 0},
      {"copy to box", "", "CopyToBox", "", "x/.brindlecot/rules/b.rules", true, 2},
      // Rule protect: shell commands.
      {"rule sync anywhere", "", "Bash", "orv rule sync", "", true, 2},
      {"rule sync, enforcement off", "", "Bash", "orv rule sync", "", false, 0},
      {"cat a rules file", "", "Bash", "cat .brindlecot/rules/a.rules", "", true, 0},
      {"rm", "", "Bash", "rm .brindlecot/rules/a.rules", "", true, 2},
      {"cp", "", "Bash", "cp .brindlecot/rules/a.rules /tmp/", "", true, 2},
      {"redirect", "", "Bash", "echo x > .brindlecot/rules/a.rules", "", true, 2},
      {"sed -i", "", "Bash", "sed -i s/a/b/ .brindlecot/rules/a.rules", "", true, 2},
      {"sed -n", "", "Bash", "sed -n 1p .brindlecot/rules/a.rules", "", true, 0},
      {"python", "", "Bash", "python3 fix.py .brindlecot/rules/", "", true, 2},
      {"redirect into another rules file", "", "Bash", "grep x .brindlecot/rules/a.rules > out.rules", "", true, 2},
      {"Shell counts as a shell", "", "Shell", "rm .brindlecot/rules/a.rules", "", true, 2},
      {"AwaitShell counts as a shell", "", "AwaitShell", "rm .brindlecot/rules/a.rules", "", true, 2},
      {"Terminal does not", "", "Terminal", "rm .brindlecot/rules/a.rules", "", true, 0},
      {"tamper before rule protect", "/h/", "Bash", "rm /h/rules.db .brindlecot/rules/a.rules", "", true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::CheckHardBlocksWithAnchor(c.anchor, c.tool, c.command, c.path, c.enforce), c.want)
        << c.name;
  }
}

TEST(HardBlocks, SedAndRedirectHelpers) {
  EXPECT_TRUE(containsSedInPlace("sed\t-i x"));
  EXPECT_TRUE(containsSedInPlace("a;sed  -i.bak x"));
  EXPECT_FALSE(containsSedInPlace("gsed -i x"));
  EXPECT_FALSE(containsSedInPlace("sed-i x"));
  EXPECT_FALSE(containsSedInPlace("sed x -i"));
  EXPECT_TRUE(containsSedInPlace("used x; sed -i y"));
  EXPECT_FALSE(containsRedirectToRules("cat a.rules > out"));
  EXPECT_TRUE(containsRedirectToRules("a > b >> c.rules"));
}

TEST(HardBlocks, UsesTheEnvironmentAnchor) {
  orv::testing::ScopedEnv bh("BRINDLECOT_HOME", "/h/.brindlecot");
  EXPECT_EQ(CheckHardBlocks("Read", "", "/h/.brindlecot/global.db", false), kHardBlockTamper);
  EXPECT_EQ(CheckHardBlocks("Read", "", "/h/.brindlecot/notes.md", false), kHardBlockNone);
}

}  // namespace
}  // namespace orv::goengine
