/*
 * Tests for the Grok adapter. They cover a small scanner for compact TOML string arrays, the merge
 * and strip of the program's fenced permission entries in a user's config.toml, and install and
 * uninstall across the project and home directories. count and stringsAt check results by
 * substring counts and by parsing the merged text with tomlzero, so a merge that yields TOML the
 * parser rejects fails the test. The GrokInstall fixture gives each test a temporary home, a
 * temporary project directory and a scoped ORV_BIN with no value.
 */
#include "cli/init/grok.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/jsontree.h"
#include "base/text.h"
#include "cli/init/claude.h"
#include "testing/testing.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Counts overlapping matches, because each search resumes one byte past the last hit: count("aaa",
// "aa") is 2.
int count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Returns an empty list both when the table or key is absent and when the array is empty, so
// callers that test empty() cannot tell those apart. A parse failure is reported as a test failure
// that includes the full text.
std::vector<std::string> stringsAt(const std::string& toml, std::string_view table,
                                   std::string_view key) {
  auto doc = tomlzero::Parse(toml);
  EXPECT_TRUE(doc) << doc.error().message() << "\n" << toml;
  std::vector<std::string> out;
  if (!doc) return out;
  const tomlzero::Value* t = tomlzero::Find(doc->Root, table);
  const tomlzero::Value* a = t != nullptr ? t->Find(key) : nullptr;
  if (a == nullptr) return out;
  for (const auto& v : a->array()) out.push_back(v.string());
  return out;
}

TEST(GrokScanner, ArraysAndStrings) {
  struct Case {
    std::string section;
    bool found;
    std::vector<std::string> values;
  } cases[] = {
      {"[permission]\ndeny = [\"a\", \"b\\\"c\", \"d\\\\e\", \"\\u0041\"]\n", true,
       {"a", "b\"c", "d\\e", "u0041"}},
      {"[permission]\n# deny = [\"commented\"]\ndeny=[\n  \"x\", # note ]\n]\n", true, {"x"}},
      {"[permission]\ndeny = ['Bash(dd *)']\n", true, {}},
      {"[permission]\ndeny_extra = [\"no\"]\n", false, {}},
      {"[permission]\ndeny = \"not an array\"\n", false, {}},
      {"[permission]\ndeny = [\"unclosed\"\n", false, {}},
      {"[permission]\ndeny = [\"unclosed string]\n", false, {}},
  };
  // open and close are byte offsets into the section, and they must land on the array's own
  // brackets.
  for (const auto& c : cases) {
    auto a = grokFindCompactArray(c.section, "deny");
    ASSERT_EQ(a.has_value(), c.found) << c.section;
    if (!a) continue;
    EXPECT_EQ(a->values, c.values) << c.section;
    EXPECT_EQ(c.section[a->open], '[');
    EXPECT_EQ(c.section[a->close], ']');
  }
  // The two errors separate input that ends inside the array from input that ends inside a string.
  // In the second, the trailing backslash escapes past the end.
  EXPECT_EQ(grokScanStringArray("[\"a\"", 0).error().message(), "unclosed TOML array");
  EXPECT_EQ(grokScanStringArray("[\"a\\", 0).error().message(), "unclosed TOML string");
}

// The user's file uses CRLF line endings and has a table after [permission], which checks both
// newline conversion and placement.
TEST(GrokPermissionMerge, IntoTheUsersTable) {
  const std::string user =
      "model = \"grok-4\"\r\n\r\n[permission]\r\ndeny = [\"Bash(dd *)\", \"Foo\"]\r\n\r\n"
      "[ui]\r\ntheme = \"dark\"\r\n";
  const std::string merged = grokMergePermissionContent(user);
  EXPECT_EQ(merged.find('\r'), std::string::npos);
  std::vector<std::string> deny = stringsAt(merged, "permission", "deny");
  ASSERT_EQ(deny.size(), 19u);
  EXPECT_EQ(deny[0], "Bash(dd *)");
  EXPECT_EQ(deny[1], "Foo");
  EXPECT_EQ(count(merged, "\"Bash(dd *)\""), 1);
  EXPECT_THAT(stringsAt(merged, "permission", "ask"),
              ElementsAre("Bash(curl *)", "Bash(wget *)", "WebFetch", "WebSearch"));
  // The user's entries stay first on their own line. The program's entries follow inside the begin
  // fence of the same array.
  EXPECT_THAT(merged, HasSubstr("deny = [\n\"Bash(dd *)\", \"Foo\",\n  " +
                                std::string(kGrokPermissionBegin) + "\n  \"Bash(rm -rf *)\",\n"));
  // The new ask array closes the section, before its blank line and the
  // next table.
  EXPECT_THAT(merged, HasSubstr("  " + std::string(kGrokPermissionEnd) + "\n]\nask = [\n  " +
                                std::string(kGrokPermissionBegin)));
  // The blank line and the following [ui] table survive the merge unchanged.
  EXPECT_THAT(merged, HasSubstr("]\n\n[ui]\ntheme = \"dark\""));

  // Again: the fenced runs are replaced, the same bytes come out.
  EXPECT_EQ(grokMergePermissionContent(merged), merged);

  // Stripping leaves the user's values, and an emptied ask array.
  const std::string stripped = grokStripORVPermissionSpans(merged);
  EXPECT_THAT(stringsAt(stripped, "permission", "deny"), ElementsAre("Bash(dd *)", "Foo"));
  EXPECT_TRUE(stringsAt(stripped, "permission", "ask").empty());
}

// This table already holds every program deny and ask entry, so the merge adds nothing and only
// trims trailing newlines.
TEST(GrokPermissionMerge, TablesThatNeedNothingAndUnpairedMarkers) {
  std::string full = "[permission]\ndeny = [";
  for (std::string_view d : kInitClaudeDeny) full += grokTomlQuote(d) + ", ";
  full += "]\nask = [\"Bash(curl *)\", \"Bash(wget *)\", \"WebFetch\", \"WebSearch\"]\n";
  EXPECT_EQ(grokMergePermissionContent(full), std::string(base::TrimRight(full, "\n")));

  // A begin marker with no end marker is not a span, so stripping leaves it in place.
  const std::string unpaired = "a = 1\n" + std::string(kGrokPermissionBegin) + "\nb = 2\n";
  EXPECT_EQ(grokStripORVPermissionSpans(unpaired), unpaired);
  // With the program's section after it, the stray marker and the user's
  // table between the two stay, on a second merge as on removal.
  const std::string merged = grokMergePermissionContent(unpaired + "[ui]\ntheme = \"dark\"\n");
  EXPECT_EQ(grokMergePermissionContent(merged), merged);
  EXPECT_EQ(base::TrimRight(grokStripORVPermissionSpans(merged), "\n"),
            unpaired + "[ui]\ntheme = \"dark\"");
}

class GrokInstall : public ::testing::Test {
 protected:
  // Clears err_ first so each call's messages are checked on their own.
  base::Status install(bool mcp = true) {
    err_.str("");
    return initInstallGrokWithToggles(project_.path(), mcp, {"core"}, err_);
  }
  std::string projectToml() const { return project_.Sub(".grok/config.toml"); }
  std::string homeToml() const { return home_.dir().Sub(".grok/config.toml"); }
  testing::TestHome home_;
  testing::ScopedEnv bin_{"ORV_BIN", std::nullopt};
  testing::TempDir project_;
  std::ostringstream err_;
};

TEST_F(GrokInstall, FreshFilesRepeatAndUninstallLeavesNothing) {
  ASSERT_TRUE(install()) << err_.str();
  const std::string text = *base::ReadFile(projectToml());
  EXPECT_EQ(text,
            "[mcp_servers.orv-governance]\ncommand = \"orv\"\n"
            "args = [\"mcp-server\", \"--client=grok\", \"--tools=core\"]\n\n"
            "[mcp_servers.orv-governance.env]\nORV_CLIENT = \"grok\"\n\n" +
                grokRenderORVPermissionTable());
  // The home config receives only the program's permission table, so its deny list has exactly 18
  // entries.
  EXPECT_EQ(stringsAt(*base::ReadFile(homeToml()), "permission", "deny").size(), 18u);
  const std::string hooks = *base::ReadFile(project_.Sub(".grok/hooks/orv-governance.json"));
  EXPECT_THAT(hooks, HasSubstr("\n          {\"type\": \"command\", \"command\": \"orv hook grok\", "
                               "\"timeout\": 30}\n"));
  EXPECT_TRUE(base::json::ParseTree(hooks));
  // The project file is reported twice: once for the server entry and once for its [permission]
  // table.
  EXPECT_THAT(err_.str(), HasSubstr("[orv] ✓ " + projectToml() + "\n[orv] ✓ " + projectToml() +
                                    " [permission]\n"));

  // A repeat install must produce a byte-identical project file.
  ASSERT_TRUE(install());
  EXPECT_EQ(*base::ReadFile(projectToml()), text);

  std::ostringstream err;
  ASSERT_TRUE(initUninstallGrok(project_.path(), err));
  // Uninstall empties both config files rather than deleting them.
  EXPECT_EQ(*base::ReadFile(projectToml()), "");
  EXPECT_EQ(*base::ReadFile(homeToml()), "");
  EXPECT_FALSE(base::PathExists(project_.Sub(".grok/hooks/orv-governance.json")));
  EXPECT_THAT(err.str(), HasSubstr("[orv] Removed orv-governance from " + homeToml() + "\n"));
}

TEST_F(GrokInstall, UsersConfigKeepsItsEntriesAndMCPOffKeepsAnEarlierTable) {
  project_.Write(".grok/config.toml",
                 "model = \"grok-4\"\n\n[permission]\ndeny = [\"Foo\"]\nallow = [\"Read\"]\n");
  ASSERT_TRUE(install());
  std::string text = *base::ReadFile(projectToml());
  EXPECT_EQ(stringsAt(text, "permission", "deny").front(), "Foo");
  EXPECT_THAT(stringsAt(text, "permission", "allow"), ElementsAre("Read"));
  // Exactly one orv-governance header exists, and no other mcp_servers table comes before it.
  EXPECT_EQ(text.rfind("[mcp_servers.orv-governance]"), text.find("[mcp_servers"));

  // With MCP off, the server table from the earlier install is kept, and a skip message is
  // printed.
  ASSERT_TRUE(install(false));
  EXPECT_THAT(*base::ReadFile(projectToml()), HasSubstr("[mcp_servers.orv-governance]\n"));
  EXPECT_THAT(err_.str(), HasSubstr("[orv] MCP disabled by toggle — skipped " + projectToml() +
                                    " registration.\n"));

  std::ostringstream err;
  ASSERT_TRUE(initUninstallGrok(project_.path(), err));
  text = *base::ReadFile(projectToml());
  EXPECT_EQ(text.find("orv-governance"), std::string::npos);
  EXPECT_EQ(text.find("ORV GROK"), std::string::npos);
  EXPECT_THAT(stringsAt(text, "permission", "deny"), ElementsAre("Foo"));
  EXPECT_TRUE(stringsAt(text, "permission", "ask").empty());
}

TEST_F(GrokInstall, ConfigTheReaderRejectsIsLeftUntouched) {
  // The two inputs are an unclosed array and a key with no value. Either one must fail the install
  // before anything is written.
  for (const char* bad : {"[permission]\ndeny = [\"Bash(dd *)\"\n\n[ui]\nx = 1\n", "x = \n"}) {
    project_.Write(".grok/config.toml", bad);
    auto st = install();
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().message(),
                HasSubstr("grok: " + projectToml() + " is not valid TOML — leaving it unchanged: "));
    EXPECT_EQ(*base::ReadFile(projectToml()), bad);
    EXPECT_FALSE(base::PathExists(homeToml()));  // the install stopped there
  }
}

// An ORV_BIN holding a space, quotes and $ must come out double-quoted, with " and $
// backslash-escaped. The project hook still names plain orv.
TEST_F(GrokInstall, HomeHooksNameTheProgramShellSafely) {
  testing::ScopedEnv bin("ORV_BIN", "/opt/my \"tools\" $HOME/orv");
  ASSERT_TRUE(install());
  auto hooks = base::json::ParseTree(*base::ReadFile(home_.dir().Sub(".grok/hooks/orv-governance.json")));
  ASSERT_TRUE(hooks);
  const auto* pre = hooks->Find("hooks")->Find("PreToolUse");
  EXPECT_EQ(pre->Items()[0].Find("hooks")->Items()[0].Find("command")->Text(),
            "\"/opt/my \\\"tools\\\" \\$HOME/orv\" hook grok");
  EXPECT_THAT(*base::ReadFile(project_.Sub(".grok/hooks/orv-governance.json")),
              HasSubstr("\"orv hook post-eval\""));
}

}  // namespace
}  // namespace orv::cli
