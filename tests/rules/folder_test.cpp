/*
 * Tests the recovering rule parser and the folder loader built on it. ParseRulesTextRecovering
 * returns the rules it could read plus one error per broken block. Each case also checks it
 * against the strict ParseRulesText: the same rules when the text is clean, otherwise a strict
 * error equal to the first recovered one. LoadRulesFolder walks a folder tree and reads only
 * .rules files, and only regular files inside the folder. It reports each problem with file and
 * line and sets complete to false when a block or file is skipped.
 */
#include "rules/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rules_testing.h"
#include "testing/testing.h"

namespace orv::rules {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string Rule(std::string_view id, std::string_view extra = "") {
  return std::string("rule ") + std::string(id) + " {\n  DENY execution\n  IF command CONTAINS \"" +
         std::string(id) + "\"\n" + std::string(extra) + "  MESSAGE \"m\"\n}\n";
}

std::vector<std::string> IDs(const std::vector<ParsedRule>& rules) {
  std::vector<std::string> ids;
  for (const auto& r : rules) ids.push_back(r.ID);
  return ids;
}

// After an error the lenient parse resumes at the next rule header: the
// valid rules of a text still load, and each broken block is reported with
// its line.
TEST(RecoveringParse, BrokenBlocksCostOnlyThemselves) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    std::vector<std::string> errors;
  } cases[] = {
      {"clean text reads as the lenient parse", Rule("a") + Rule("b"), {"a", "b"}, {}},
      {"unknown syntax in the middle", Rule("a") + Rule("bad", "  FROB\n") + Rule("c"), {"a", "c"},
       {"f.rules:9: Unknown syntax: \"FROB\""}},
      {"validation at the closing line",
       Rule("a") + "rule nomsg {\n  DENY any\n  IF tool EQUALS \"x\"\n}\n" + Rule("c"), {"a", "c"},
       {"f.rules:9: Rule \"nomsg\" is missing MESSAGE"}},
      {"missing brace before the next header",
       "rule open {\n  DENY any\n  IF tool EQUALS \"x\"\n  MESSAGE \"m\"\n" + Rule("next"), {"next"},
       {"f.rules:5: Unknown syntax: \"rule next {\""}},
      {"stray top-level lines", "junk\n" + Rule("a") + "more junk\n" + Rule("b"), {"a", "b"},
       {"f.rules:1: Expected \"rule <id> {\", got: \"junk\"",
        "f.rules:7: Expected \"rule <id> {\", got: \"more junk\""}},
      {"unterminated exception block",
       Rule("a") + "rule x {\n  EXCEPTION e {\n    REASON temporary\n", {"a"},
       {"f.rules:9: Unterminated EXCEPTION block (missing closing })"}},
      {"header as the last line", Rule("a") + "rule last {", {"a"},
       {"f.rules:6: Rule \"last\" is missing MESSAGE"}},
      {"an unsupported version fails the whole text", "# version 2\n" + Rule("a"), {},
       {"f.rules:1: Unsupported DSL version 2. Supported: 1"}},
  };
  for (const auto& c : cases) {
    RecoveredRules got = ParseRulesTextRecovering(c.text, "f.rules");
    EXPECT_EQ(IDs(got.rules), c.ids) << c.name;
    std::vector<std::string> errors;
    for (const auto& e : got.errors) errors.push_back(e.Error());
    EXPECT_EQ(errors, c.errors) << c.name;
    // The strict parse stops at the first error, so it should name the same problem the recovering
    // parse lists first.
    auto plain = ParseRulesText(c.text, "f.rules");
    if (c.errors.empty()) {
      ASSERT_TRUE(plain) << c.name;
      EXPECT_EQ(*plain, got.rules) << c.name;
    } else {
      ASSERT_FALSE(plain) << c.name;
      EXPECT_EQ(plain.error().Error(), c.errors.front()) << c.name;
    }
  }
}

// dir_ holds the rules folder; outside_ gives link targets that lie beyond it.
class RuleFolder : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Sub(name); }
  std::string Write(const std::string& name, const std::string& text) const {
    return dir_.Write(name, text);
  }
  void Link(const std::string& target, const std::string& name) const {
    // Creates a symbolic link at name, inside dir_, that points to target.
    ASSERT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0) << name;
  }
  orv::testing::TempDir dir_;
  orv::testing::TempDir outside_;
};

// Rules come in the order a.rules, b/c.rules, then d.rules, and the .txt file is ignored. The
// duplicate "one" is kept in the list and reported with both places. A file with no valid rule is
// reported as an unparseable file, not as a block.
TEST_F(RuleFolder, BrokenBlocksAndDuplicatesAreReportedWithFileAndLine) {
  Write("rules/a.rules", Rule("one") + Rule("bad", "  FROB\n") + Rule("two"));
  Write("rules/b/c.rules", Rule("one") + Rule("three"));
  Write("rules/d.rules", "not rules at all\n");
  Write("rules/notes.txt", "ignored");
  FolderRules got = LoadRulesFolder(Path("rules"));
  EXPECT_THAT(IDs(got.rules), ElementsAre("one", "two", "one", "three"));
  EXPECT_FALSE(got.complete);
  const std::string a = Path("rules/a.rules"), c = Path("rules/b/c.rules"), d = Path("rules/d.rules");
  EXPECT_THAT(got.problems,
              ElementsAre("Skipped unparseable rule block in " + a + ": " + a + ":9: Unknown syntax: \"FROB\"",
                          "Skipped unparseable rule file " + d + ": " + d +
                              ":1: Expected \"rule <id> {\", got: \"not rules at all\"",
                          "Duplicate rule id \"one\" in " + c + ":1 (first defined in " + a + ":1)"));

  FolderRules clean = LoadRulesFolder(Path("rules/b"));
  EXPECT_TRUE(clean.complete);
  EXPECT_THAT(clean.problems, IsEmpty());
  // A folder that does not exist is no failure: empty and complete.
  FolderRules missing = LoadRulesFolder(Path("none"));
  EXPECT_TRUE(missing.complete);
  EXPECT_THAT(missing.rules, IsEmpty());
}

// A pattern the compiler refuses still makes its rule fire (it matches
// every input); the load says so, naming the rule, its file and line.
TEST_F(RuleFolder, RefusedPatternsAreReported) {
  Write("rules/a.rules", Rule("fine", "  OR command REGEX \"^git [a-z]+$\"\n") +
                             Rule("lazy", "  OR command REGEX \"rm .*? -rf\"\n"));
  FolderRules got = LoadRulesFolder(Path("rules"));
  EXPECT_THAT(IDs(got.rules), ElementsAre("fine", "lazy"));
  EXPECT_TRUE(got.complete);
  EXPECT_THAT(got.problems, ElementsAre("Rule \"lazy\" in " + Path("rules/a.rules") +
                                        ":7: REGEX pattern \"rm .*? -rf\" refused (nfaregex: "
                                        "unsupported construct \"*?\"); the condition matches every input"));
}

// Rule files are regular files inside the folder: a link to a device, a
// FIFO or a file elsewhere is skipped with a message naming the link, and
// nothing of what it points at is read or shown.
TEST_F(RuleFolder, OnlyRegularFilesInsideTheFolderAreRead) {
  Write("rules/ok.rules", Rule("ok"));
  Write("rules/sub/real.rules", Rule("linked"));
  // A link to a regular file inside the folder is followed. Files are read in the order
  // inside.rules, ok.rules and sub/real.rules, so "linked" loads twice and a duplicate is
  // reported.
  Link(Path("rules/sub/real.rules"), "rules/inside.rules");
  const std::string token = outside_.Write("dashboard.token", "SECRET-TOKEN-VALUE\n");
  Link(token, "rules/token.rules");
  Link("/dev/zero", "rules/zero.rules");
  Link(Path("rules/missing"), "rules/dangling.rules");
  ASSERT_EQ(::mkfifo(Path("rules/pipe.rules").c_str(), 0600), 0);
  Link(Path("rules/pipe.rules"), "rules/to-pipe.rules");
  // One byte over kMaxRuleFileBytes, which the message gives as 8388608, is enough to skip the
  // file.
  Write("rules/huge.rules", std::string(kMaxRuleFileBytes + 1, '#'));

  FolderRules got = LoadRulesFolder(Path("rules"));
  EXPECT_THAT(IDs(got.rules), ElementsAre("linked", "ok", "linked"));
  EXPECT_FALSE(got.complete);
  auto skipped = [&](const std::string& name, const std::string& why) {
    return "Skipped rule file " + Path("rules/" + name) + ": " + why;
  };
  EXPECT_THAT(got.problems,
              ElementsAre(skipped("dangling.rules", "its link leads nowhere"),
                          skipped("pipe.rules", "not a regular file"),
                          skipped("to-pipe.rules", "its link target is not a regular file"),
                          skipped("token.rules", "its link target lies outside the rules folder"),
                          skipped("zero.rules", "its link target lies outside the rules folder"),
                          skipped("huge.rules", "larger than 8388608 bytes"),
                          HasSubstr("Duplicate rule id \"linked\"")));
  // The token file behind the outside link must not appear in any message.
  for (const auto& line : got.problems) EXPECT_THAT(line, Not(HasSubstr("SECRET"))) << line;
}

}  // namespace
}  // namespace orv::rules
