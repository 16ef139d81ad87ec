// `orv changelog`: the limit check, the JSON document of the compiled-in
// notes and the text form of entries of every shape.
#include "cli/changelog/changelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cli/cli.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

struct CmdRun {
  int code;
  std::string out;
  std::string err;
};

// Each call gets a fresh TestHome that lives until Execute returns.
CmdRun run(const std::vector<std::string>& args) {
  testing::TestHome home;
  std::ostringstream out, err;
  const int code = Execute(args, out, err);
  return {code, out.str(), err.str()};
}

// A negative limit exits 1 with the message on stderr and nothing on stdout.
TEST(ChangelogCommand, NegativeLimitIsRefused) {
  auto r = run({"changelog", "--limit", "-1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orv: invalid --limit value -1. Use 0 or a positive integer\n");
}

TEST(ChangelogCommand, JSONDocument) {
  // A limit of 0 returns every compiled-in entry, which the JSON run below, also given 0, must
  // match in count.
  auto all = changelog::Recent(0);
  ASSERT_TRUE(all);
  // The trailing words are accepted; the run must still exit 0.
  auto r = run({"changelog", "--json", "--limit", "0", "extra", "words"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // Fixes the exact two-space indented layout, not just valid JSON.
  EXPECT_TRUE(r.out.starts_with("{\n  \"entries\": [\n    {\n      \"version\": "));
  // The notes mention "<n>": written as escapes, never raw.
  EXPECT_EQ(r.out.find_first_of("<>"), std::string::npos);
  EXPECT_THAT(r.out, ::testing::HasSubstr("\\u003cn\\u003e"));

  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc);
  const auto& entries = (*doc)["entries"];
  ASSERT_EQ(entries.size(), all->size());
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries[0].items()) keys.push_back(k);
  // Each entry's keys must appear in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "date", "body", "sections"}));
  EXPECT_EQ(entries[0]["version"], (*all)[0].Version);

  // A limit of 1 yields exactly one entry.
  auto one = run({"changelog", "--json", "--limit", "1"});
  EXPECT_EQ((*base::json::Parse(one.out))["entries"].size(), 1u);
}

TEST(ChangelogCommand, TextForm) {
  // The first heading's non-ASCII separator is printed as " - ". An empty section keeps its
  // heading. An entry with no body or sections prints only its heading. Every entry after the
  // first is preceded by a blank line.
  const std::string doc =
      "# Changelog\n"
      "## [2.0.0] \xE2\x80\x94 2025-01-02\n\nSummary.\n\n### Added\n- one\n\n### Empty\n"
      "## [1.9.0] - 2024-12-01\n"
      "## [1.8.0] - 2024-11-01\nOnly text.\n"
      "## [1.7.0] - 2024-10-01\n### Fixed\n- two\n";
  auto entries = changelog::Parse(doc);
  ASSERT_TRUE(entries);
  std::ostringstream out;
  printChangelogText(out, *entries);
  EXPECT_EQ(out.str(),
            "## [2.0.0] - 2025-01-02\n\nSummary.\n\n### Added\n- one\n\n### Empty\n\n"
            "\n## [1.9.0] - 2024-12-01\n\n"
            "\n## [1.8.0] - 2024-11-01\n\nOnly text.\n"
            "\n## [1.7.0] - 2024-10-01\n\n### Fixed\n- two\n\n");
}

}  // namespace
}  // namespace orv::cli
