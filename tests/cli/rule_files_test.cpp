// Rule folders and rule-file loading: the folder search, the walk order,
// the light header scanner, the gating load that skips broken files, and the
// ambient knowledge loader and digest.
#include "cli/rule_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/fs.h"
#include "cli/hook/knowledge.h"
#include "config/paths.h"
#include "db/db.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// While BRINDLECOT_TEST_DIR is in place (it is cleared only at the next step), the rules folder is
// the one under the test home. Once it is cleared, the search climbs upward from the working
// folder and falls back to the data-home path.
TEST(DefaultRulesDir, TestDirThenUpwardSearchThenDataHome) {
  testing::TestHome home;
  EXPECT_EQ(defaultRulesDir(), home.path() + "/.brindlecot/rules");

  testing::ScopedEnv no_test_dir("BRINDLECOT_TEST_DIR", std::nullopt);
  // 49 levels above the working folder is found; 50 is not.
  std::string deep = home.dir().Sub("p");
  // deep is p followed by 50 "/d" segments, so p/d is 49 levels above deep and p is 50 levels
  // above it.
  for (int i = 0; i < 50; ++i) deep += "/d";
  ASSERT_TRUE(base::MkdirAll(deep));
  ASSERT_TRUE(base::MkdirAll(home.dir().Sub("p/d/.brindlecot/rules")));
  {
    testing::ScopedCwd cwd(deep);
    // p/d/.brindlecot/rules is 49 levels up, which is still within the search's reach, so it wins
    // over the data-home fallback.
    EXPECT_EQ(defaultRulesDir(), home.dir().Sub("p/d/.brindlecot/rules"));
  }
  ASSERT_TRUE(base::RemoveAll(home.dir().Sub("p/d/.brindlecot")));
  // With only p/.brindlecot/rules left, the nearest candidate is 50 levels up, one past the reach.
  // The search gives up and returns config::Path("rules").
  ASSERT_TRUE(base::MkdirAll(home.dir().Sub("p/.brindlecot/rules")));
  {
    testing::ScopedCwd cwd(deep);
    EXPECT_EQ(defaultRulesDir(), config::Path("rules"));
  }
  // A .brindlecot/rules that is a plain file is passed over.
  home.dir().Write("q/r/.brindlecot/rules", "not a folder");
  // The file at q/r/.brindlecot/rules is skipped, and the climb goes on to the real folder one
  // level up in q.
  ASSERT_TRUE(base::MkdirAll(home.dir().Sub("q/.brindlecot/rules")));
  {
    testing::ScopedCwd cwd(home.dir().Sub("q/r"));
    EXPECT_EQ(defaultRulesDir(), home.dir().Sub("q/.brindlecot/rules"));
  }
}

// Selection keeps only names that end in lowercase ".rules", so c.RULES and y.txt are dropped. A
// bare ".rules" still counts. A folder named folder.rules is descended into rather than taken as a
// file. Order is byte order of the full path, and '.' sorts before letters, which puts ".rules"
// first.
TEST(RuleFiles, WalkOrderAndSelection) {
  testing::TempDir dir;
  dir.Write("rules/b.rules", "");
  dir.Write("rules/a/z.rules", "");
  dir.Write("rules/a/y.txt", "");
  dir.Write("rules/c.RULES", "");
  dir.Write("rules/.rules", "");
  dir.Write("rules/folder.rules/inner.rules", "");
  // The link points at rules/a. The expected list has no link/z.rules, so a linked folder is not
  // walked a second time.
  ASSERT_EQ(::symlink(dir.Sub("rules/a").c_str(), dir.Sub("rules/link").c_str()), 0);
  EXPECT_THAT(detail::ruleFilesUnder(dir.Sub("rules")),
              ElementsAre(dir.Sub("rules/.rules"), dir.Sub("rules/a/z.rules"),
                          dir.Sub("rules/b.rules"), dir.Sub("rules/folder.rules/inner.rules")));
  // A missing folder and an empty path both yield an empty list rather than an error.
  EXPECT_TRUE(detail::ruleFilesUnder(dir.Sub("missing")).empty());
  EXPECT_TRUE(detail::ruleFilesUnder("").empty());
}

// Keywords are matched without regard to case, and values are lowercased, except the message,
// which keeps its backslash escapes as written. Defaults are priority 50, allow, execution,
// enabled, warning and an empty message. A rule with no id, or one that is never closed, is
// dropped. The id is the whole token, even with a brace stuck to it. Values that are not
// understood leave the default in place: "high", "no" and a bare ASK. A priority takes its leading
// signed digits, so "-5x" gives -5. The first closing brace, even one that closes an EXCEPTION
// block, ends the rule, so the DENY after it is ignored.
TEST(RuleFiles, HeaderScanner) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // id/priority/decision/target/enabled/severity/message
  } cases[] = {
      {"full block",
       "rule r1 {\n  PRIORITY 80\n  SEVERITY ERROR\n  deny Execution\n  ENABLED False\n"
       "  MESSAGE \"no \\\"rm\\\"\"\n  IF command CONTAINS \"rm\"\n}\n",
       {"r1/80/deny/execution/0/error/no \\\"rm\\\""}},
      {"defaults", "rule r2 {\n}\n", {"r2/50/allow/execution/1/warning/"}},
      {"no id", "rule {\nDENY any\n}\n", {}},
      {"id against the brace", "rule r3{ x {\n}\n", {"r3{/50/allow/execution/1/warning/"}},
      {"word priority and other enabled",
       "rule r4 {\nPRIORITY high\nENABLED no\nASK\nMESSAGE unquoted text\n}\n",
       {"r4/50/allow/execution/1/warning/unquoted text"}},
      {"exception block ends the rule",
       "rule r5 {\nEXCEPTION e {\nREASON x\n}\nDENY network\n}\n",
       {"r5/50/allow/execution/1/warning/"}},
      {"unclosed and reopened", "rule a {\nDENY any\nrule b {\nLOG read\n}\nrule c {\n",
       {"b/50/log/read/1/warning/"}},
      {"comments and indentation", "# rule x {\n   rule d {   \n # DENY any\n FORCE write \n }\n",
       {"d/50/force/write/1/warning/"}},
      {"signed priority", "rule e {\nPRIORITY -5x\n}\n", {"e/-5/allow/execution/1/warning/"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Each parsed rule must carry the file name passed in, whatever its text says.
    for (const listRule& r : parseRuleHeaders(c.text, "f.rules")) {
      EXPECT_EQ(r.File, "f.rules");
      got.push_back(r.ID + "/" + std::to_string(r.Priority) + "/" + r.Decision + "/" + r.Target +
                    "/" + (r.Enabled ? "1" : "0") + "/" + r.Severity + "/" + r.Message);
    }
    // The whole list is compared in order, so a missing or extra rule in any case shows up under
    // that case's name.
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(listRuleJSON({"a", 50, "deny", "any", true, "warning", "<m>", ""}),
            R"({"id":"a","priority":50,"decision":"deny","target":"any","enabled":true,)"
            R"("severity":"warning","message":"\u003cm\u003e"})");
}

// Surrounding blanks are trimmed and one pair of outer quotes is removed. Inner escapes are kept
// verbatim. A lone quote, or text without quotes, comes back unchanged, while "" gives an empty
// string.
TEST(RuleFiles, ExtractQuotedValue) {
  EXPECT_EQ(extractQuotedValue("  \"a b\"  "), "a b");
  EXPECT_EQ(extractQuotedValue("\"a \\\"b\\\"\""), "a \\\"b\\\"");
  EXPECT_EQ(extractQuotedValue("\""), "\"");
  EXPECT_EQ(extractQuotedValue("\"\""), "");
  EXPECT_EQ(extractQuotedValue("plain"), "plain");
}

// DENY is stored as the decision "block", and the AMBIENT rule "know" is left out of the gating
// set. b.rules has an unknown operator, so that whole file is skipped and reported; the files
// before and after it still load. Results follow the walk order: a.rules, then c/d.rules.
TEST(RuleFiles, GatingLoadSkipsBrokenFilesAndAmbientRules) {
  testing::TempDir dir;
  dir.Write("rules/a.rules",
            "rule block-rm {\n  DENY execution\n  MESSAGE \"no rm\"\n  IF command CONTAINS \"rm\"\n}\n"
            "rule know {\n  AMBIENT\n  MESSAGE \"fact\"\n  CONTEXT \"detail\"\n}\n");
  dir.Write("rules/b.rules", "rule broken {\n  DENY execution\n  IF command FROBS \"x\"\n}\n");
  dir.Write("rules/c/d.rules",
            "rule tagged {\n  LOG any\n  MESSAGE \"m\"\n  TAGS a, b\n  IF tool EQUALS \"Read\"\n}\n");
  std::ostringstream err;
  std::vector<db::Rule> got = loadGatingDBRules(dir.Sub("rules"), false, err);
  ASSERT_EQ(got.size(), 2u) << err.str();
  EXPECT_EQ(got[0].ID, "block-rm");
  EXPECT_EQ(got[0].Decision, "block");
  EXPECT_EQ(got[0].SourceFile, dir.Sub("rules/a.rules"));
  // The IF condition is stored as JSON in Groups, with the quoted operand under "value".
  EXPECT_THAT(got[0].Groups, HasSubstr("\"value\":\"rm\""));
  EXPECT_EQ(got[1].ID, "tagged");
  const std::string prefix = "Skipped unparseable rule file " + dir.Sub("rules/b.rules") + ": " +
                             dir.Sub("rules/b.rules") + ":3: ";
  EXPECT_EQ(err.str().rfind(prefix, 0), 0u) << err.str();
  const std::string text = err.str();
  // The skip is reported as exactly one line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  std::ostringstream quiet;
  // A missing folder and an empty path give no rules and write nothing to the stream.
  EXPECT_TRUE(loadGatingDBRules(dir.Sub("none"), true, quiet).empty());
  EXPECT_TRUE(loadGatingDBRules("", true, quiet).empty());
  EXPECT_EQ(quiet.str(), "");
}

TEST(RuleFiles, ListLoaderPrefersAStoreWithRules) {
  testing::TestHome home;
  // With ORV_DB_PATH cleared, config::DBPath resolves inside the test home, so the store opened
  // below is the same one the loader reads.
  testing::ScopedEnv db_path("ORV_DB_PATH", std::nullopt);
  home.dir().Write(".brindlecot/rules/x.rules", "rule from-file {\nDENY any\n}\n");
  // The store exists but holds no rules, so the listing falls back to the rule files.
  RulesForList r = loadRulesForList();  // creates an empty store
  EXPECT_EQ(r.source, "files");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].ID, "from-file");
  {
    // The handle lives only in this block, so it is released before the loader opens the store
    // again.
    auto store = db::Open(config::DBPath());
    ASSERT_TRUE(store);
    db::Rule row{.ID = "from-store", .Priority = 7, .Severity = "info", .Decision = "block",
                 .Target = "any", .Groups = "[]", .Message = "m", .Enabled = 0};
    ASSERT_TRUE((*store)->UpsertRule(row));
  }
  // Once the store holds a rule, the store is the source and the file rule is no longer listed.
  r = loadRulesForList();
  EXPECT_EQ(r.source, "sqlite");
  ASSERT_EQ(r.rows.size(), 1u);
  // The row maps across field for field: Enabled 0 becomes false, and the decision "block" is kept
  // as stored, not turned back into "deny".
  EXPECT_EQ(r.rows[0], (listRule{"from-store", 7, "block", "any", false, "info", "m", ""}));
}

// Only closed AMBIENT blocks with an id become entries. not-ambient, the id-less block, "open"
// (with a comment after its brace) and never-closed are all left out, which leaves 4. Entries come
// in walk order and then file order, so deploy/mem-deploy.rules comes before mem_git.rules and
// b-rule comes before a-rule. A lowercase "priority 80" is accepted, "high" keeps 50, and an
// unquoted MESSAGE is taken as it stands.
TEST(Knowledge, AmbientBlocksAreasAndDigest) {
  testing::TempDir dir;
  dir.Write("rules/mem_git.rules",
            "rule git-branch {\n  AMBIENT\n  priority 80\n  MESSAGE \"Branch from main\"\n"
            "  CONTEXT \"Use git switch -c; see \\\"docs\\\"\"\n}\n"
            "rule git-tag {\n  AMBIENT\n  PRIORITY high\n  MESSAGE Tags are signed\n}\n"
            "rule not-ambient {\n  DENY any\n  MESSAGE \"x\"\n}\n"
            "rule { \n AMBIENT\n}\n"
            "rule open { # comment\n AMBIENT\n}\n");
  dir.Write("rules/deploy/mem-deploy.rules",
            "rule b-rule {\nAMBIENT\nMESSAGE \"b\"\n}\nrule a-rule {\nAMBIENT\nMESSAGE \"a\"\n}\n"
            "rule never-closed {\nAMBIENT\n");
  auto entries = loadAmbientEntries(dir.Sub("rules"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  // The area comes from the file name: mem-deploy.rules gives "deploy".
  EXPECT_EQ((*entries)[0], (ambientEntry{"b-rule", 50, "b", "", "deploy"}));
  EXPECT_EQ((*entries)[2], (ambientEntry{"git-branch", 80, "Branch from main",
                                         "Use git switch -c; see \\\"docs\\\"", "git"}));
  // entries[3] is git-tag, whose PRIORITY high left the default 50.
  EXPECT_EQ((*entries)[3].Priority, 50);

  // The area is the base name without ".rules", with any "mem-" or "mem_" prefix removed and
  // blanks trimmed. An empty result becomes "general".
  EXPECT_EQ(deriveArea("/x/security.rules"), "security");
  EXPECT_EQ(deriveArea("/x/.rules"), "general");
  EXPECT_EQ(deriveArea("mem- ops .rules"), "ops");

  // Areas are sorted by name, each with a heading that gives its count. Within an area, entries
  // are sorted by id, so a-rule is listed before b-rule even though it loads second. Each line is
  // "- id · message". CONTEXT is not shown, and there is no final line feed.
  EXPECT_EQ(buildKnowledgeDigest(*entries),
            "# ORV Project Knowledge — 4 entries\n"
            "Established facts and runbooks for this repo, governed by ORV ambient rules. Each "
            "line below is one entry headline; for the full detail or runbook on any entry, run "
            "`orv recall <id-or-keyword>` (e.g. `orv recall deploy staging`).\n"
            "\n"
            "## deploy — 2\n"
            "- a-rule · a\n"
            "- b-rule · b\n"
            "\n"
            "## git — 2\n"
            "- git-branch · Branch from main\n"
            "- git-tag · Tags are signed");
  // No entries produce an empty digest, not a header saying 0 entries.
  EXPECT_EQ(buildKnowledgeDigest({}), "");
  // A missing folder is not an error: the result is present and empty.
  auto none = loadAmbientEntries(dir.Sub("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace orv::cli
