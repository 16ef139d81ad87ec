#include "agentbudget/agentbudget.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "testing/testing.h"

namespace orv::agentbudget {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string writeInput(const std::string& path, const std::string& content) {
  base::json::OrderedJson j;
  j["file_path"] = path;
  j["content"] = content;
  return base::json::Write(j);
}

std::string agentWithDescription(size_t desc_bytes) {
  return "---\nname: a\ndescription: " + std::string(desc_bytes, 'd') + "\n---\nbody\n";
}

// Budgets come from the environment: clear them so the defaults apply.
struct CleanBudgets {
  testing::ScopedEnv a{"ORV_AGENT_TOKEN_BUDGET", std::nullopt};
  testing::ScopedEnv b{"ORV_AGENT_DESC_BUDGET", std::nullopt};
  testing::ScopedEnv c{"ORV_AGENT_DESC_AGGREGATE", std::nullopt};
};

TEST(CheckWrite, WholeFileBudgetIsGreaterThan) {
  CleanBudgets env;
  testing::TempDir dir;
  const std::string path = dir.Sub(".claude/agents/big.md");
  EXPECT_FALSE(CheckWrite("Write", writeInput(path, std::string(60000, 'x'))).refused);
  Check c = CheckWrite("Write", writeInput(path, std::string(60004, 'x')));
  ASSERT_TRUE(c.refused);
  EXPECT_EQ(c.reason,
            "agent-budget: whole-file token count 15001 > 15000 (ORV_AGENT_TOKEN_BUDGET) for " +
                path +
                ". Claude Code injects every agent file into the main session context. Trim the "
                "file to reduce its total token footprint.");
}

TEST(CheckWrite, OnlyAgentFilesOfGuardedToolsAreChecked) {
  CleanBudgets env;
  testing::TempDir dir;
  const std::string huge(70000, 'x');
  struct Case {
    const char* tool;
    std::string path;
  } cases[] = {
      {"Write", dir.Sub("docs/agents/x.md")},
      {"Write", dir.Sub(".claude/agents/notes.txt")},
      {"write", dir.Sub(".claude/agents/x.md")},
      {"Bash", dir.Sub(".claude/agents/x.md")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(CheckWrite(c.tool, writeInput(c.path, huge)).refused) << c.tool << " " << c.path;
  }
  // Inputs that do not decode pass: the guard never fails closed.
  EXPECT_FALSE(CheckWrite("Write", "not json").refused);
  EXPECT_FALSE(CheckWrite("Write", R"({"file_path":5,"content":"x"})").refused);
  EXPECT_FALSE(CheckWrite("Write", "null").refused);
  // An Edit of a file that does not exist yet passes unchecked.
  EXPECT_FALSE(CheckWrite("Edit", R"({"file_path":")" + dir.Sub(".claude/agents/new.md") +
                                      R"(","old_string":"","new_string":")" + huge + R"("})")
                   .refused);
}

TEST(CheckWrite, DescriptionBudget) {
  CleanBudgets env;
  testing::TempDir dir;
  const std::string path = dir.Sub(".claude/agents/d.md");
  EXPECT_FALSE(CheckWrite("Write", writeInput(path, agentWithDescription(2403))).refused);
  Check c = CheckWrite("Write", writeInput(path, agentWithDescription(2404)));
  ASSERT_TRUE(c.refused);
  EXPECT_EQ(c.reason,
            "agent-budget: description: token count 601 > 600 (ORV_AGENT_DESC_BUDGET) for " +
                path +
                ". The description: field is injected into every main-session turn. Trim the "
                "description: to a few sentences of routing signal.");
}

TEST(DescriptionTokens, Forms) {
  const std::string d2404(2404, 'd');
  struct Case {
    const char* name;
    std::string content;
    int64_t want;
  } cases[] = {
      {"plain line", "---\ndescription: " + d2404 + "\n---\n", 601},
      {"double quoted", "---\ndescription: \"" + d2404 + "\"\n---\n", 601},
      {"single quoted", "---\ndescription: '" + std::string(8, 'q') + "'\n---\n", 2},
      {"lone quote is not a pair", "description: \"\n", 0},
      {"folded block joined with blanks",
       "---\ndescription: >-\n  aaaa\n  bbbb\n\tcccc\nname: x\n---\n", 3},  // "aaaa bbbb cccc"
      {"literal block ends at an unindented line",
       "---\ndescription: |\n  abcdefgh\nother: zzzzzzzzzzzzzzzz\n---\n", 2},
      {"no front matter close: whole content searched",
       "---\nname: a\nbody\ndescription: " + std::string(40, 'x') + "\n", 10},
      {"only the front matter counts",
       "---\nname: a\n---\ndescription: " + std::string(40, 'x') + "\n", 0},
      {"must start the line", "---\n  description: " + std::string(40, 'x') + "\n---\n", 0},
      {"first description wins",
       "description: abcd\ndescription: " + std::string(40, 'x') + "\n", 1},
      {"none", "hello\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(descriptionTokens(c.content), c.want) << c.name;
  EXPECT_TRUE(isBlockScalar(" >- "));
  EXPECT_TRUE(isBlockScalar("|+"));
  EXPECT_FALSE(isBlockScalar(">x"));
}

TEST(CheckWrite, AggregateOverTheAgentsFolder) {
  CleanBudgets env;
  testing::TempDir dir;
  const std::string agents = dir.Sub("proj/.claude/agents");
  for (int i = 0; i < 20; ++i) {
    dir.Write("proj/.claude/agents/a" + std::to_string(i) + ".md", agentWithDescription(2400));
  }
  // Not counted: skipped folders and files that are not agent files.
  dir.Write("proj/.claude/agents/node_modules/x.md", agentWithDescription(2400));
  dir.Write("proj/.claude/agents/.git/y.md", agentWithDescription(2400));
  dir.Write("proj/.claude/agents/notes.txt", agentWithDescription(2400));

  Check c = CheckWrite("Write", writeInput(agents + "/new.md", agentWithDescription(2400)));
  ASSERT_TRUE(c.refused);
  EXPECT_EQ(c.reason,
            "agent-budget: directory description aggregate 12600 tok > 12500 tok "
            "(ORV_AGENT_DESC_AGGREGATE) in " +
                agents +
                " (20 agents load every turn here). Trim description: fields to a few sentences "
                "each so the aggregate stays under the budget.");

  // Rewriting one of the twenty with the same size replaces its own share.
  EXPECT_FALSE(CheckWrite("Write", writeInput(agents + "/a3.md", agentWithDescription(2400))).refused);
  // Nested agent files count, and the written file counts in the listing.
  dir.Write("proj/.claude/agents/team/b.md", agentWithDescription(2400));
  c = CheckWrite("Write", writeInput(agents + "/a3.md", agentWithDescription(2400)));
  ASSERT_TRUE(c.refused);
  EXPECT_THAT(c.reason, HasSubstr("aggregate 12600 tok > 12500 tok"));
  EXPECT_THAT(c.reason, HasSubstr("(21 agents load every turn here)"));
}

TEST(CheckWrite, EditsApplyToTheCurrentContent) {
  CleanBudgets env;
  testing::ScopedEnv small("ORV_AGENT_DESC_BUDGET", "10");
  testing::TempDir dir;
  const std::string path = dir.Write(".claude/agents/e.md", "---\ndescription: AB AB\n---\n");
  auto edit = [&](const std::string& old_s, const std::string& new_s, bool all) {
    return R"({"file_path":")" + path + R"(","old_string":")" + old_s + R"(","new_string":")" +
           new_s + R"(","replace_all":)" + (all ? "true" : "false") + "}";
  };
  const std::string grow(22, 'g');  // once: 25 bytes (6 tokens); every AB: 45 bytes (11)
  EXPECT_FALSE(CheckWrite("Edit", edit("AB", grow, false)).refused);
  Check c = CheckWrite("Edit", edit("AB", grow, true));
  ASSERT_TRUE(c.refused);
  EXPECT_THAT(c.reason, StartsWith("agent-budget: description: token count 11 > 10 "));
  EXPECT_FALSE(CheckWrite("Edit", edit("missing", grow, true)).refused);

  // MultiEdit applies its edits in order, each to the previous result.
  const std::string multi = R"({"file_path":")" + path +
                            R"(","edits":[{"old_string":"AB","new_string":"XY"},)"
                            R"({"old_string":"XY AB","new_string":")" +
                            std::string(48, 'm') + R"("}]})";
  c = CheckWrite("MultiEdit", multi);
  ASSERT_TRUE(c.refused);
  EXPECT_THAT(c.reason, StartsWith("agent-budget: description: token count 12 > 10 "));
}

TEST(EnvInt, PositiveDecimalOrDefault) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {{std::nullopt, 600}, {"0", 600}, {"abc", 600}, {"-5", 600},
               {" 900 ", 900},      {"12x", 600}, {"", 600}};
  for (const auto& c : cases) {
    testing::ScopedEnv e("ORV_AGENT_DESC_BUDGET", c.value);
    EXPECT_EQ(envInt("ORV_AGENT_DESC_BUDGET", 600), c.want) << c.value.value_or("<unset>");
  }
}

TEST(Paths, AgentFileAndFolder) {
  EXPECT_TRUE(isAgentFile("/p/.claude/agents/x.md"));
  EXPECT_TRUE(isAgentFile(".claude/agents/sub/x.md"));
  EXPECT_FALSE(isAgentFile("/p/.claude/agents/x.mdx"));
  EXPECT_FALSE(isAgentFile("/p/.claude/x.md"));
  EXPECT_EQ(agentsDirOf("/p/.claude/agents/team/x.md"), "/p/.claude/agents");
  EXPECT_EQ(agentsDirOf("/a/.claude/agents/b/.claude/agents/x.md"),
            "/a/.claude/agents/b/.claude/agents");
  EXPECT_EQ(agentsDirOf("/p/docs/x.md"), "/p/docs");
}

}  // namespace
}  // namespace orv::agentbudget
