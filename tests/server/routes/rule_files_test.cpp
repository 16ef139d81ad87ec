// The rule-file helpers of the rule routes: accepted paths and names, the
// block scanner, the enabled and decision editors, block removal, the
// id-to-file map, and the rule object with its category inference.
#include "server/routes/rule_files.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

TEST(RuleFiles, SafePathsAndNames) {
  testing::TempDir tmp;
  const std::string dir = tmp.Sub("rules");
  ASSERT_TRUE(base::MkdirAll(dir));
  struct Case {
    std::string rel;
    std::string want;  // relative to dir; empty: refused
  };
  const Case cases[] = {
      {"x.rules", "x.rules"},
      {"/sub//x.rules", "sub/x.rules"},
      {".rules", ".rules"},
      {"../x.rules", ""},
      {"a/../x.rules", ""},
      {"a\\b.rules", ""},
      {"x.txt", ""},
      {"", ""},
      {std::string("x\0.rules", 8), ""},
  };
  for (const Case& c : cases) {
    const std::string got = rulesSafePath(dir, c.rel);
    EXPECT_EQ(got, c.want.empty() ? "" : base::JoinPath(dir, c.want)) << c.rel;
  }

  // Links are followed before the inside test: one that leads out, or
  // nowhere, is refused; one that stays inside is accepted.
  const std::string outside = tmp.Write("outside.rules", "rule o {\n}\n");
  // Three links test the inside check: out.rules points at a file outside dir, up points at the
  // temp root so that up/outside.rules leaves dir through a directory link, and dangling.rules
  // points at a file that does not exist.
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/out.rules").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (dir + "/up").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/missing.rules").c_str(), (dir + "/dangling.rules").c_str()), 0);
  // real.rules must exist for alias.rules to resolve inside dir, and the accepted result keeps the
  // link's own path under dir rather than its target.
  tmp.Write("rules/real.rules", "");
  ASSERT_EQ(::symlink((dir + "/real.rules").c_str(), (dir + "/alias.rules").c_str()), 0);
  EXPECT_EQ(rulesSafePath(dir, "out.rules"), "");
  EXPECT_EQ(rulesSafePath(dir, "up/outside.rules"), "");
  EXPECT_EQ(rulesSafePath(dir, "dangling.rules"), "");
  EXPECT_EQ(rulesSafePath(dir, "alias.rules"), dir + "/alias.rules");

  // Spaces become hyphens and letter case is kept, while names starting with a dot or hyphen,
  // holding a separator or backslash, ending in an uppercase extension, or empty are refused.
  const std::pair<std::string, std::string> names[] = {
      {"my rule.rules", "my-rule.rules"}, {"My Rule.rules", "My-Rule.rules"},
      {".hidden.rules", ""},              {"-x.rules", ""},
      {"a/b.rules", ""},                  {"x.RULES", ""},
      {"a\\b.rules", ""},                 {"", ""},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(rulesSafeFilename(in), want) << in;

  // Spaces and punctuation are dropped from an ID, so an ID made only of them filters to an empty
  // string.
  EXPECT_EQ(rulesFilterID("my rule!"), "myrule");
  EXPECT_EQ(rulesFilterID(" !?"), "");
  // The source path comes back relative to dir, and it is empty when the file lies outside dir or
  // when no source is given.
  EXPECT_EQ(rulesRelSourceFile(dir, dir + "/team/x.rules"), "team/x.rules");
  EXPECT_EQ(rulesRelSourceFile(dir, tmp.Sub("other/x.rules")), "");
  EXPECT_EQ(rulesRelSourceFile(dir, std::nullopt), "");
}

// A rule holding a nested EXCEPTION block, between two plain rules.
constexpr char kNested[] =
    "rule a {\n"
    "  LOG execution\n"
    "  IF command CONTAINS \"x\"\n"
    "}\n"
    "\n"
    "# about b\n"
    "rule b {\n"
    "  LOG execution\n"
    "  IF command CONTAINS \"curl\"\n"
    "  EXCEPTION e1 {\n"
    "    IF command CONTAINS \"localhost\"\n"
    "    REASON false_positive\n"
    "  }\n"
    "  MESSAGE \"Blocks curl.\"\n"
    "}\n"
    "\n"
    "rule c {\n"
    "  DENY read\n"
    "}\n";

// The first block uses CRLF endings and escaped quotes inside its MESSAGE, and the second block
// has no closing brace.
TEST(RuleFiles, ScannerReadsEachBlockToItsOwnClose) {
  auto blocks = rulesScanRules(
      "rule x {\r\n  enabled yes\r\n  DENY network\r\n  MESSAGE \"No \"net\".\"\r\n}\r\n"
      "rule open {\n  LOG any\n");
  ASSERT_EQ(blocks.size(), 1u);  // a block never closed is dropped
  EXPECT_EQ(blocks[0].ruleID, "x");
  // Here "enabled yes" reads as enabled, and a DENY line gives the decision "block" with the
  // following word as the target.
  EXPECT_TRUE(blocks[0].enabled);
  EXPECT_EQ(blocks[0].decision, "block");
  EXPECT_EQ(blocks[0].target, "network");
  EXPECT_EQ(blocks[0].message, "No \"net\".");  // first quote to last

  // In kNested the closing brace of the EXCEPTION block inside b must not end b, or MESSAGE would
  // be lost and c misread.
  blocks = rulesScanRules(kNested);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].ruleID, "b");
  EXPECT_EQ(blocks[1].message, "Blocks curl.");  // after the nested block
  EXPECT_EQ(blocks[2].ruleID, "c");
  EXPECT_EQ(blocks[2].decision, "block");
}

// Rule b has no enabled line, so disabling it inserts one right after the header. Enabling it
// again rewrites that same line, leaving every other byte as it was.
TEST(RuleFiles, EnabledEditor) {
  testing::TempDir tmp;
  const std::string path = tmp.Write("x.rules", kNested);
  ASSERT_TRUE(rulesSetEnabledInFile(path, "b", false));
  std::string text = base::ReadFile(path).value();
  EXPECT_NE(text.find("rule b {\n  enabled false\n  LOG execution\n"), std::string::npos) << text;
  ASSERT_TRUE(rulesSetEnabledInFile(path, "b", true));
  EXPECT_EQ(base::ReadFile(path).value(), base::ReplaceAll(text, "enabled false", "enabled true"));

  // "enabled yes" is not an enabled line: a new one goes after the header.
  // One "\r\n" anywhere puts the whole file in CRLF mode.
  const std::string crlf = tmp.Write("y.rules", "rule y {\n  enabled yes\r\n  LOG any\n}\n");
  ASSERT_TRUE(rulesSetEnabledInFile(crlf, "y", false));
  EXPECT_EQ(base::ReadFile(crlf).value(),
            "rule y {\r\n  enabled false\r\n  enabled yes\r\n  LOG any\r\n}\r\n");

  // Each call returns false: for a rule ID absent from the file, for the ID "!!", and for a file
  // that does not exist.
  EXPECT_FALSE(rulesSetEnabledInFile(path, "zz", false));
  EXPECT_FALSE(rulesSetEnabledInFile(path, "!!", false));
  EXPECT_FALSE(rulesSetEnabledInFile(tmp.Sub("none.rules"), "b", false));
}

// Switching b to ask rewrites its LOG verb to ASK and adds a PROMPT built from the rule's MESSAGE
// text.
TEST(RuleFiles, DecisionEditor) {
  testing::TempDir tmp;
  const std::string path = tmp.Write("x.rules", kNested);
  ASSERT_TRUE(rulesSetDecisionInFile(path, "b", "ask"));
  // The prompt goes before the rule's own closing line, not into the
  // nested block; the other rules stay byte for byte.
  std::string want = base::ReplaceAll(kNested, "rule b {\n  LOG execution\n",
                                      "rule b {\n  ASK execution\n");
  want = base::ReplaceAll(want, "  MESSAGE \"Blocks curl.\"\n}\n",
                          "  MESSAGE \"Blocks curl.\"\n"
                          "  PROMPT \"Blocks curl. Allow this action?\"\n}\n");
  EXPECT_EQ(base::ReadFile(path).value(), want);

  // Rule t already has a PROMPT, so none is added, and only its first decision line changes, so
  // "LOG read" stays. Rule n has no MESSAGE, so its prompt quotes the rule ID instead. A later
  // switch to deny leaves the existing PROMPT in place.
  const std::string two = tmp.Write(
      "two.rules", "rule t {\n  LOG any\n  LOG read\n  PROMPT \"Sure?\"\n}\nrule n {\n  LOG any\n}\n");
  ASSERT_TRUE(rulesSetDecisionInFile(two, "t", "ask"));  // has a prompt: none added
  ASSERT_TRUE(rulesSetDecisionInFile(two, "n", "ask"));
  ASSERT_TRUE(rulesSetDecisionInFile(two, "t", "deny"));
  EXPECT_EQ(base::ReadFile(two).value(),
            "rule t {\n  DENY any\n  LOG read\n  PROMPT \"Sure?\"\n}\nrule n {\n  ASK any\n"
            "  PROMPT \"Rule \"n\" requires approval. Allow this action?\"\n}\n");

  // A failed edit returns an error with a message and leaves the file untouched. Decision names
  // are matched with case, so "Deny" is unknown.
  const std::string before = base::ReadFile(two).value();
  auto st = rulesSetDecisionInFile(two, "missing", "log");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Rule \"missing\" not found or has no decision line in " + two);
  EXPECT_EQ(rulesSetDecisionInFile(two, "t", "Deny").error().message(), "Unknown decision: Deny");
  EXPECT_EQ(base::ReadFile(two).value(), before);
}

TEST(RuleFiles, BlockRemoval) {
  // The nested block goes with its rule, and so does the comment above.
  EXPECT_EQ(rulesRemoveRuleBlock(kNested, "b"),
            "rule a {\n  LOG execution\n  IF command CONTAINS \"x\"\n}\n\nrule c {\n  DENY read\n}\n");
  // Removing the only rule also takes the comment above it, which leaves a single newline.
  EXPECT_EQ(rulesRemoveRuleBlock("# only\nrule x {\n  LOG any\n}\n", "x"), "\n");
  // The blank lines left around the removed block shrink to one blank line, and a comment
  // separated from the rule by a blank line is kept.
  EXPECT_EQ(rulesRemoveRuleBlock("# kept\n\nrule x {\n}\n\n\n\nrule y {\n}\n", "x"),
            "# kept\n\nrule y {\n}\n");
  // CRLF text: the "\r" stays on the remaining lines, runs are not collapsed.
  EXPECT_EQ(rulesRemoveRuleBlock("rule x {\r\n}\r\n\r\n\r\nrule y {\r\n}\r\n", "x"),
            "\r\n\r\nrule y {\r\n}\n");
  // A rule with no closing brace is not removed, so the text comes back unchanged.
  EXPECT_EQ(rulesRemoveRuleBlock("rule x {\n  LOG any\n", "x"), "rule x {\n  LOG any\n");
  // Blank lines and lines starting with "#", even after indentation, count as comments, and any
  // rule line makes the answer false.
  EXPECT_TRUE(rulesOnlyComments("\n# a\n  # b\n\n"));
  EXPECT_FALSE(rulesOnlyComments("# a\nrule x {\n"));
}

// The listing is recursive, sorted, relative to dir and limited to .rules files, and a missing
// directory gives an empty list.
TEST(RuleFiles, FileListingAndMap) {
  testing::TempDir tmp;
  tmp.Write("rules/b.rules", "rule dup {\n}\nrule onlyb {\n}\n");
  tmp.Write("rules/a.rules", "rule dup {\n}\n");
  tmp.Write("rules/team/x.rules", "rule deep {\n}\n");
  tmp.Write("rules/notes.txt", "rule txt {\n}\n");
  const std::string dir = tmp.Sub("rules");
  EXPECT_EQ(rulesScanFiles(dir), (std::vector<std::string>{"a.rules", "b.rules", "team/x.rules"}));
  const auto map = rulesFileMap(dir);
  // The ID found in both files maps to b.rules, and deep from the subdirectory has no entry in the
  // map.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"dup", "b.rules"}, {"onlyb", "b.rules"}}));
  // The count of 4 includes dup once per file, as well as onlyb and deep.
  EXPECT_EQ(rulesListAllOnDisk(dir).size(), 4u);
  EXPECT_TRUE(rulesScanFiles(tmp.Sub("missing")).empty());
}

// The ID words can decide the category regardless of case, as "NPM-Pin" shows. Otherwise the
// target or the file name decides. A read rule in misc.rules matches nothing and falls back to
// uncategorized.
TEST(RuleObject, CategoryInference) {
  struct Case {
    std::string id, target, file;
    std::string want;
  };
  const Case cases[] = {
      {"git-secret-scan", "execution", "/r/misc.rules", "credential-access"},  // row 4 before 19
      {"fix-typo", "network", "/r/misc.rules", "network-egress"},
      {"fix-typo", "read", "/r/misc.rules", "uncategorized"},
      {"fix-typo", "read", "/r/config.rules", "source-integrity"},
      {"x", "agent", "", "agent-hygiene"},
      {"NPM-Pin", "execution", "", "supply-chain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rulesInferCategory(c.id, c.target, "block", std::nullopt, c.file, c.file), c.want)
        << c.id << " " << c.file;
  }

  // The stored category is not a known one, so it is replaced by inference, yet CategoryInferred
  // stays false while Category is set. Whitespace-only Groups serialise as an empty array, and
  // empty Tags serialise as null.
  db::Rule row;
  row.ID = "git-secret-scan";
  row.Target = "execution";
  row.Groups = "  ";
  row.Category = "security";  // not a known category
  row.Tags = "";
  auto o = rulesObjectFromDB(row);
  EXPECT_EQ(o.Category, "credential-access");
  EXPECT_FALSE(o.CategoryInferred);
  const std::string json = base::json::Write(rulesObjectJSON(o));
  EXPECT_NE(json.find(R"("groups":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("tags":null)"), std::string::npos) << json;
  // Once Category is reset the inferred flag is true, and Groups holding JSON text are written
  // into the output as that JSON rather than as a string.
  row.Category.reset();
  row.Groups = R"([{"conditions":[]}])";
  o = rulesObjectFromDB(row);
  EXPECT_TRUE(o.CategoryInferred);
  EXPECT_NE(base::json::Write(rulesObjectJSON(o)).find(R"("groups":[{"conditions":[]}])"),
            std::string::npos);
}

}  // namespace
}  // namespace orv::server
