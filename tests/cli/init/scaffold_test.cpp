// Seeding the store from the project's rule files.
#include "cli/init/scaffold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "config/paths.h"
#include "db/db.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;

// A broken block costs only itself, a duplicate id is reported with both
// files, and the first rule of an id is the one the store keeps.
TEST(InitSeed, ReportsBrokenBlocksAndDuplicatesAndKeepsTheFirstRule) {
  testing::TestHome home;
  testing::ScopedEnv db_path("ORV_DB_PATH", std::nullopt);
  const std::string a = home.dir().Write(
      ".brindlecot/rules/a.rules",
      "rule dup {\n  DENY execution\n  MESSAGE \"first\"\n  IF command CONTAINS \"x\"\n}\n"
      "rule broken {\n  DENY execution\n  FROB\n  MESSAGE \"m\"\n}\n"
      "rule ok {\n  LOG any\n  MESSAGE \"ok\"\n  IF tool EQUALS \"Read\"\n}\n");
  const std::string b = home.dir().Write(
      ".brindlecot/rules/b.rules",
      "rule dup {\n  LOG execution\n  MESSAGE \"second\"\n  IF command CONTAINS \"y\"\n}\n");
  std::ostringstream out, err;
  initSeedRulesDB(home.path(), out, err);
  EXPECT_EQ(out.str(), "Seeded 2 rule(s) into the governance database.\n");
  EXPECT_THAT(err.str(), HasSubstr("Skipped unparseable rule block in " + a + ": " + a +
                                   ":8: Unknown syntax: \"FROB\"\n"));
  EXPECT_THAT(err.str(), HasSubstr("Duplicate rule id \"dup\" in " + b + ":1 (first defined in " +
                                   a + ":1)\n"));
  auto store = db::Open(config::DBPath());
  ASSERT_TRUE(store);
  auto rows = (*store)->ListRules();
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.ID + ":" + r.Message);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("dup:first", "ok:ok"));
}

}  // namespace
}  // namespace orv::cli
