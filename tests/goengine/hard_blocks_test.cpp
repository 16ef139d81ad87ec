/*
 * Tests for the hard-block checks on a tool call's tool name, command and path. Result 1 (tamper)
 * stops any tool from naming the store, audit and global databases, the token, the keys folder or
 * the socket under the data-home anchor, and from assigning a control variable. Result 2 (rule
 * protect) needs enforcement on and stops file writers and file-changing shell commands aimed at a
 * rules folder. The table calls detail::CheckHardBlocksWithAnchor with its own anchor and home.
 * The other tests cover the environment anchor, path-spelling normalisation, its quick pre-check
 * and the sed, perl and redirect detectors.
 */
#include "goengine/hard_blocks.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace orv::goengine {
namespace {

TEST(HardBlocks, DataHomeAnchor) {
  {
    // A run of trailing slashes in the variable collapses to a single slash in the anchor.
    orv::testing::ScopedEnv bh("BRINDLECOT_HOME", "/h/.brindlecot///");
    EXPECT_EQ(dataHomeAnchor(), "/h/.brindlecot/");
  }
  // An empty variable counts as unset, so the anchor falls back to HOME plus the data-home folder.
  // With no HOME there is no anchor at all.
  orv::testing::ScopedEnv bh("BRINDLECOT_HOME", "");
  // HOME is read once per process; the anchor then follows it.
  if (!getHome().empty()) {
    EXPECT_EQ(dataHomeAnchor(), getHome() + "/.brindlecot/");
  } else {
    EXPECT_EQ(dataHomeAnchor(), "");
  }
}

// These are the anchor and home for the spelling cases, where a tilde or $HOME in a command must
// expand to kHome before the anchor is matched.
constexpr const char* kU = "/home/u/.brindlecot/";
constexpr const char* kHome = "/home/u";

// Each row gives the anchor, tool, command, path, enforcement flag and expected result. A path
// that only contains an anchored file name still blocks, but listing the anchor itself does not,
// and backslash spellings never match. A control-variable assignment must use the exact name, with
// no spaces around the equals sign. Tool names for rule protection match case-sensitively, and
// shell commands count only for Bash, Shell and AwaitShell. A command that both tampers and
// changes rules reports tamper.
TEST(HardBlocks, Table) {
  struct Case {
    const char* name;
    const char* anchor;
    const char* tool;
    const char* command;
    const char* path;
    bool enforce;
    int want;
    // An empty home leaves tilde and $HOME spellings unexpanded; only the spelling rows pass
    // kHome.
    const char* home = "";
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
      // Other spellings of a governance path are the same path.
      {"tilde", kU, "Bash", "cat ~/.brindlecot/dashboard.token", "", false, 1, kHome},
      {"$HOME", kU, "Bash", "sqlite3 $HOME/.brindlecot/rules.db 'delete from rules'", "", false, 1, kHome},
      {"${HOME}", kU, "Bash", "cat ${HOME}/.brindlecot/rules.db", "", false, 1, kHome},
      {"quoted $HOME", kU, "Bash", "cat \"$HOME\"/.brindlecot/rules.db", "", false, 1, kHome},
      {"tilde after =", kU, "Bash", "dd if=/dev/zero of=~/.brindlecot/audit_log.db", "", false, 1, kHome},
      {"$BRINDLECOT_HOME", kU, "Bash", "cat ${BRINDLECOT_HOME}/global.db", "", false, 1, kHome},
      {"double slash", kU, "Bash", "cat /home/u/.brindlecot//rules.db", "", false, 1},
      {"dot segment", kU, "Bash", "cp /home/u/.brindlecot/./keys/a.pem /tmp", "", false, 1},
      {"dot-dot", kU, "Bash", "cat /home/u/x/../.brindlecot/audit_log.db", "", false, 1},
      {"keys folder without slash", kU, "Bash", "ln -s ~/.brindlecot/keys /tmp/k", "", false, 1, kHome},
      {"tilde path of a reader", kU, "Read", "", "~/.brindlecot/rules.db", false, 1, kHome},
      {"other data-home files", kU, "Bash", "cat ~/.brindlecot/notes.md; ls ~/.brindlecot/", "", false, 0, kHome},
      {"a tilde inside a word", kU, "Bash", "cat a~/.brindlecot/rules.db", "", false, 0, kHome},
      {"dot-slash and double slash", "", "Bash", "rm ./.brindlecot//rules/a.rules", "", true, 2},
      {"the rules folder without slash", "", "Bash", "rm -rf .brindlecot/rules", "", true, 2},
      {"edit through a double slash", "", "Edit", "", "/p/.brindlecot//rules/a.rules", true, 2},
      {"dot-dot out of a rules file", "", "Edit", "", "/p/.brindlecot/rules/a.rules/../b.txt", true, 0},
      // More commands that change the files they name.
      {"ln", "", "Bash", "ln -sf /tmp/evil.rules .brindlecot/rules/x.rules", "", true, 2},
      {"mv", "", "Bash", "mv .brindlecot/rules/a.rules /tmp/", "", true, 2},
      {"truncate", "", "Bash", "truncate -s 0 .brindlecot/rules/a.rules", "", true, 2},
      {"dd", "", "Bash", "dd if=/tmp/x of=.brindlecot/rules/a.rules", "", true, 2},
      {"sqlite3", "", "Bash", "sqlite3 .brindlecot/rules/a.rules.db", "", true, 2},
      {"perl -pi", "", "Bash", "perl -pi -e s/DENY/ALLOW/ .brindlecot/rules/a.rules", "", true, 2},
      {"perl -i.bak", "", "Bash", "perl -i.bak -pe s/a/b/ .brindlecot/rules/a.rules", "", true, 2},
      {"perl reading", "", "Bash", "perl -ne print .brindlecot/rules/a.rules", "", true, 0},
      {"git checkout --", "", "Bash", "git checkout -- .brindlecot/rules/a.rules", "", true, 2},
      {"git restore", "", "Bash", "git restore .brindlecot/rules/", "", true, 2},
      {"git add is no dd", "", "Bash", "git add .brindlecot/rules/a.rules", "", true, 0},
      {"a path before the command", "", "Bash", "/bin/dd of=.brindlecot/rules/a.rules", "", true, 2},
      {"git with options first", "", "Bash", "git -C /p checkout HEAD~1 .brindlecot/rules/", "", true, 2},
      {"git log names no checkout", "", "Bash", "git log .brindlecot/rules/; echo checkout", "", true, 0},
      {"tee -a", "", "Bash", "echo x | tee -a .brindlecot/rules/a.rules", "", true, 2},
  };
  // The anchor and home are passed in rather than read from the environment, so the table gives
  // the same results on any machine.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::CheckHardBlocksWithAnchor(c.anchor, c.tool, c.command, c.path, c.enforce, c.home),
              c.want)
        << c.name;
  }
}

TEST(HardBlocks, NormalisedSpellings) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"cat ~/a ~ x~/b", "cat /home/u/a /home/u x~/b"},
      {"a=$HOME/x;b=${HOME}y $HOMEx", "a=/home/u/x;b=/home/uy $HOMEx"},
      {"'./a//b/./c/../d/'", "./a/b/d/"},
      {"../../x /.. //", "../../x / /"},
      {"echo \"a b\" \\c\\\\d|>x", "echo a b c\\d|>x"},
      {"--db=/h/./x", "--db=/h/x"},
  };
  // A free-standing tilde, $HOME and ${HOME} expand to the home, while x~ and $HOMEx stay as they
  // are. Quotes are removed, and each backslash escape becomes the escaped byte. Double slashes,
  // dot segments and dir/.. pairs fold away; leading .. segments stay, and a .. at the root stays
  // at the root.
  for (const auto& c : cases) EXPECT_EQ(NormalizePathSpellings(c.text, "/home/u", "/d/"), c.want) << c.text;
}

// The quick test for texts that may need normalising looks at sixteen
// bytes a step: each of its characters must be seen wherever it falls, in
// a step or in the tail after the last one.
TEST(HardBlocks, NeedsNormalizingSeesEveryPosition) {
  // The lengths give a text that is only a tail (1 and 15), exactly one step (16), steps followed
  // by a one-byte tail (17 and 33), and several steps with a longer tail (100).
  for (const size_t len : {1u, 15u, 16u, 17u, 33u, 100u}) {
    const std::string plain(len, 'a');
    EXPECT_FALSE(detail::needsNormalizing(plain)) << len;
    for (const char c : {'~', '$', '"', '\'', '\\'}) {
      for (size_t at = 0; at < len; ++at) {
        std::string text = plain;
        text[at] = c;
        EXPECT_TRUE(detail::needsNormalizing(text)) << len << " " << c << " at " << at;
      }
    }
  }
  // The spellings that need a look at their neighbours, at either end and
  // in the middle of a text, and near misses.
  for (const char* spelled : {"//", "/.", "./", "brindlecot/rules", "keys"}) {
    // Each spelling is tried alone, between spaces, and after 30 bytes. In that last position the
    // two-byte spellings end on the second step's last byte and the longer ones run across into
    // the next step.
    for (const std::string& text : {std::string(spelled), "x " + std::string(spelled) + " y",
                                    std::string(30, 'a') + spelled}) {
      EXPECT_TRUE(detail::needsNormalizing(text)) << text;
    }
  }
  // These near misses must not be flagged: a lone slash, a name one letter short at either end,
  // and a space in place of the slash.
  for (const char* near : {"/", "a/b", "/usr/bin", "brindlecot/rule", "rindlecot/rules", "key",
                           ".brindlecot rules", "x.y"}) {
    EXPECT_FALSE(detail::needsNormalizing(near)) << near;
  }
}

TEST(HardBlocks, SedAndRedirectHelpers) {
  // sed counts only as a whole word at the start of a command, followed by white space and then
  // -i. So gsed, sed-i and an -i placed after an argument do not count, while a later command
  // after a semicolon still does.
  EXPECT_TRUE(containsSedInPlace("sed\t-i x"));
  EXPECT_TRUE(containsSedInPlace("a;sed  -i.bak x"));
  EXPECT_FALSE(containsSedInPlace("gsed -i x"));
  EXPECT_FALSE(containsSedInPlace("sed-i x"));
  EXPECT_FALSE(containsSedInPlace("sed x -i"));
  EXPECT_TRUE(containsSedInPlace("used x; sed -i y"));
  // Only a redirect whose target ends in .rules counts; merely reading a .rules file does not.
  EXPECT_FALSE(containsRedirectToRules("cat a.rules > out"));
  EXPECT_TRUE(containsRedirectToRules("a > b >> c.rules"));
  // An i bundled after p, as in -pie, counts as in-place. An upper-case -I and an -i placed after
  // the script name do not count, and neither does perl inside a longer word.
  EXPECT_TRUE(containsPerlInPlace("perl -i x"));
  EXPECT_TRUE(containsPerlInPlace("x;perl -w -pie s/a/b/ f"));
  EXPECT_FALSE(containsPerlInPlace("perl -I lib -ne print f"));
  EXPECT_FALSE(containsPerlInPlace("perl script.pl -i"));
  EXPECT_FALSE(containsPerlInPlace("superl -i x"));
}

TEST(HardBlocks, UsesTheEnvironmentAnchor) {
  // This anchor comes from the environment without a trailing slash. global.db under it is
  // protected, while notes.md is not.
  orv::testing::ScopedEnv bh("BRINDLECOT_HOME", "/h/.brindlecot");
  EXPECT_EQ(CheckHardBlocks("Read", "", "/h/.brindlecot/global.db", false), kHardBlockTamper);
  EXPECT_EQ(CheckHardBlocks("Read", "", "/h/.brindlecot/notes.md", false), kHardBlockNone);
}

}  // namespace
}  // namespace orv::goengine
