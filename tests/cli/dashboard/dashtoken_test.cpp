// The command side of the dashboard's token and authentication files.
#include "cli/dashboard/dashtoken.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/time.h"
#include "config/dashboard_token.h"
#include "config/paths.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

// Whitespace-only text reads as no token. JSON text only counts as a record when its token is
// non-empty and its created_at is an integer. Otherwise the whole trimmed text comes back as a
// bare token with created_at 0, as the last two cases show.
TEST(DashReadTokenFile, RecordBareTokenAndNone) {
  testing::TestHome home;
  struct {
    std::optional<std::string> file;
    std::optional<std::string> token;
    int64_t created_at;
  } cases[] = {
      {std::nullopt, std::nullopt, 0},
      {"  \n", std::nullopt, 0},
      {R"({"token":"t1","created_at":1700000000000,"instance":"i"})", "t1", 1700000000000},
      {"bare-token\n", "bare-token", 0},
      {R"({"token":""})", R"({"token":""})", 0},
      {R"({"token":"t2","created_at":1.5})", R"({"token":"t2","created_at":1.5})", 0},
  };
  for (const auto& c : cases) {
    (void)base::RemoveFile(config::Path("dashboard.token"));
    if (c.file) home.dir().Write(".brindlecot/dashboard.token", *c.file);
    auto got = dashReadTokenFile();
    ASSERT_EQ(got.has_value(), c.token.has_value()) << c.file.value_or("<none>");
    if (got) {
      EXPECT_EQ(got->token, *c.token);
      EXPECT_EQ(got->created_at, c.created_at);
    }
  }
}

TEST(DashWriteTokenFile, OwnerOnlyRecordWithNewInstance) {
  testing::TestHome home;
  const std::string path = config::DashboardTokenPath();
  home.dir().Write(".brindlecot/dashboard.token", "old\n");
  // The old file is widened to 0644 first, so the final check shows the write leaves the file at
  // 0600 instead of keeping the old file's mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(dashWriteTokenFile("new-token"));
  auto got = dashReadTokenFile();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, "new-token");
  // A freshly written record carries a 36-character instance value along with the token.
  EXPECT_EQ(got->instance.size(), 36u);
  EXPECT_EQ(dashTokenAgeDays(got->created_at), 0);
  EXPECT_EQ(base::StatPath(path).mode & 0777, 0600u);
}

// Zero means no timestamp and gives -1. Ages are truncated to whole days: 36 hours old gives 1,
// not 2, and 2 hours old gives 0.
TEST(DashTokenAgeDays, WholeDaysOrMinusOne) {
  const int64_t now = base::UnixMillis(base::Now());
  EXPECT_EQ(dashTokenAgeDays(0), -1);
  EXPECT_EQ(dashTokenAgeDays(now - 36 * 3'600'000LL), 1);
  EXPECT_EQ(dashTokenAgeDays(now - 2 * 3'600'000LL), 0);
}

// Only parsed JSON with a boolean enabled of false turns authentication off, and surrounding
// spaces are accepted. A missing, empty or non-JSON file, an enabled that is a string, or an
// updated_at that is not a number all read as enabled with updated 0. A bad updated_at discards
// the false as well.
TEST(DashboardAuthPref, OnUnlessAnExplicitOff) {
  testing::TestHome home;
  struct Case {
    std::optional<std::string> file;
    bool enabled;
    int64_t updated;
  } cases[] = {
      {std::nullopt, true, 0},
      {"", true, 0},
      {"not json", true, 0},
      {R"({"updated_at":5})", true, 0},
      {R"({"enabled":false})", false, 0},
      {R"( {"enabled":false,"updated_at":42} )", false, 42},
      {R"({"enabled":"no"})", true, 0},
      {R"({"enabled":false,"updated_at":"x"})", true, 0},
  };
  for (const auto& c : cases) {
    (void)base::RemoveFile(config::Path("dashboard-auth.json"));
    if (c.file) home.dir().Write(".brindlecot/dashboard-auth.json", *c.file);
    auto [enabled, updated] = serveDashboardReadAuthPref();
    EXPECT_EQ(enabled, c.enabled) << c.file.value_or("<none>");
    EXPECT_EQ(updated, c.updated) << c.file.value_or("<none>");
  }
  // Writing the preference stamps a positive updated time and leaves the file owner-only.
  ASSERT_TRUE(serveDashboardWriteAuthPref(false));
  EXPECT_FALSE(serveDashboardReadAuthPref().first);
  EXPECT_GT(serveDashboardReadAuthPref().second, 0);
  EXPECT_EQ(base::StatPath(config::Path("dashboard-auth.json")).mode & 0777, 0600u);
}

}  // namespace
}  // namespace orv::cli
