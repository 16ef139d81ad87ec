// The dashboard token file as the service loads, upgrades and renews it.
#include "server/token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "config/dashboard_token.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

// Milliseconds in a day, in the same unit as the Unix-millisecond CreatedAt values.
constexpr int64_t kDayMs = 86'400'000;
// A fixed instance in UUID v4 form, for records that already carry an instance.
constexpr const char* kInstance = "0b7e1c1e-53c2-4b6a-9d55-3e2f1a4c8d90";

// Checks the canonical lowercase version-4 layout. That means 36 characters, hyphens at 8, 13, 18
// and 23, the digit 4 at 14, one of 8, 9, a or b at 19, and lowercase hex everywhere else, so
// uppercase hex fails.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  if (s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return true;
}

// The stat result is not checked, so a missing file reads as mode 0 from the zeroed struct; only
// the permission bits are returned.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A missing or blank file gets a fresh UUID. A bare token loses its line feed but keeps trailing
// tabs, and JSON without a token key is taken whole as a bare token. A record under 30 days old
// keeps its token and CreatedAt, even when created in the future. One exactly 30 days old is
// renewed with a new token.
TEST(DashboardToken, LoadsUpgradesAndRenews) {
  testing::TempDir dir;
  const std::string path = dir.Sub("dashboard.token");
  const int64_t now = base::UnixMillis(base::Now());
  // With an empty instance the encoded record has no instance, which the "29 days old" case needs
  // so the loader must add one.
  auto record = [&](std::string token, int64_t created, std::string instance = "") {
    return config::EncodeDashboardToken({.Token = token, .CreatedAt = created, .Instance = instance});
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string wantToken;            // empty: a new one
    bool keepsCreatedAt;
  } cases[] = {
      {"missing file", std::nullopt, "", false},
      {"blank file", " \n\r\n", "", false},
      {"bare token with line feed", "tok-bare\n", "tok-bare", false},
      {"bare token keeps trailing tabs", "tok-tabs\t\t \n", "tok-tabs\t\t", false},
      {"JSON without token is a bare token", R"({"created_at":5})", R"({"created_at":5})", false},
      {"29 days old without instance", record("tok-29", now - 29 * kDayMs), "tok-29", true},
      {"created in the future, world-readable", record("tok-future", now + kDayMs, kInstance), "tok-future",
       true},
      {"exactly 30 days old", record("tok-30", now - 30 * kDayMs, kInstance), "", false},
  };
  for (const auto& c : cases) {
    (void)base::RemoveFile(path);
    int64_t createdBefore = 0;
    if (c.file) {
      // Writing with 0644 lets the later 0600 check show that the loader tightens permissions,
      // even when it keeps the token.
      ASSERT_TRUE(base::WriteFile(path, *c.file, 0644));
      // Only decodable records have a CreatedAt to compare. Bare tokens leave 0, and their cases
      // expect a fresh stamp instead.
      if (auto rec = config::DecodeDashboardToken(*c.file)) createdBefore = rec->CreatedAt;
    }
    const std::string token = loadOrGenerateToken(path);
    if (c.wantToken.empty()) {
      EXPECT_TRUE(isUUIDv4(token)) << c.name << ": " << token;
    } else {
      EXPECT_EQ(token, c.wantToken) << c.name;
    }
    // The file is always the owner-only JSON record of that token with an instance.
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text) << c.name;
    auto rec = config::DecodeDashboardToken(*text);
    ASSERT_TRUE(rec) << c.name << ": " << *text;
    EXPECT_EQ(rec->Token, token) << c.name;
    EXPECT_TRUE(isUUIDv4(rec->Instance)) << c.name;
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
    if (c.keepsCreatedAt) {
      EXPECT_EQ(rec->CreatedAt, createdBefore) << c.name;
    } else {
      // Renewed or upgraded records are stamped at load time, so their CreatedAt is at least the
      // now taken before the loop.
      EXPECT_GE(rec->CreatedAt, now) << c.name;
    }
    // The instance read back by dashboardTokenInstance must match the one stored in the file.
    EXPECT_EQ(dashboardTokenInstance(path), rec->Instance) << c.name;
  }
}

// With an empty instance the encoding omits the instance key and writes token before created_at. A
// young record that has an instance is returned as is, and the file bytes are left untouched.
TEST(DashboardToken, FileKeysAndYoungTokenLeftAlone) {
  testing::TempDir dir;
  const std::string path = dir.Sub("dashboard.token");
  const std::string text = config::EncodeDashboardToken({.Token = "t", .CreatedAt = 7, .Instance = ""});
  EXPECT_EQ(text, R"({"token":"t","created_at":7})");
  const std::string young = config::EncodeDashboardToken(
      {.Token = "tok", .CreatedAt = base::UnixMillis(base::Now()), .Instance = "i"});
  ASSERT_TRUE(base::WriteFile(path, young, 0600));
  EXPECT_EQ(loadOrGenerateToken(path), "tok");
  EXPECT_EQ(base::ReadFile(path).value_or(""), young);
}

// "disable" yields an empty token, and any other value, spaces included, is returned verbatim. In
// both cases the token file is never created. Once the variable is unset, a UUID is generated and
// the file is written.
TEST(DashboardToken, EnvironmentOverridesTheFile) {
  testing::TestHome home;
  const std::string path = config::DashboardTokenPath();
  {
    testing::ScopedEnv env("ORV_DASHBOARD_TOKEN", "disable");
    EXPECT_EQ(loadDashboardToken(), "");
  }
  {
    testing::ScopedEnv env("ORV_DASHBOARD_TOKEN", " given ");
    EXPECT_EQ(loadDashboardToken(), " given ");
  }
  EXPECT_FALSE(base::PathExists(path));  // neither read nor written
  testing::ScopedEnv env("ORV_DASHBOARD_TOKEN", std::nullopt);
  const std::string token = loadDashboardToken();
  EXPECT_TRUE(isUUIDv4(token));
  EXPECT_TRUE(base::PathExists(path));
  // Two calls differ, so randomUUID does not hand back a fixed value.
  EXPECT_NE(randomUUID(), randomUUID());
}

}  // namespace
}  // namespace orv::server
