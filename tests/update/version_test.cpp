#include "update/version.h"

#include <gtest/gtest.h>

namespace orv::update {
namespace {

TEST(IsNewerVersion, OrdersReleasesAndPrereleases) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"1.2.3", "1.2.4", true},
      {"1.9.9", "1.10.0", true},
      {"1.10.0", "1.9.9", false},
      {"1.2.3-rc.1", "1.2.3", true},
      {"1.2.3", "1.2.3-rc.1", false},
      {"1.2.3-beta.1", "1.2.3-beta.2", true},
      // The words are not ordered: only the ordinals count.
      {"1.2.3-alpha", "1.2.3-beta", false},
      {"1.2.3-beta", "1.2.3-alpha", false},
      {"1.2.3-alpha.5", "1.2.3-beta.1", false},
      {"1.2.3", "1.2.3", false},
      // A leading "v" makes the major number 0; "+build" spoils the patch.
      {"1.0.0", "v2.0.0", false},
      {"0.0.0", "v2.0.0", false},
      {"1.2.0", "1.2.3+build", false},
      {"1.2", "1.2.1", true},
      {"", "0.0.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.current, c.candidate), c.newer) << c.current << " → " << c.candidate;
  }
}

TEST(ParseVersion, ReadsTheParts) {
  const Version v = ParseVersion("1.22.333-rc.4");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 22);
  EXPECT_EQ(v.patch, 333);
  EXPECT_EQ(v.prerelease, "rc.4");
  EXPECT_TRUE(v.has_prerelease);
  EXPECT_TRUE(ParseVersion("1.2.3-").has_prerelease);
  EXPECT_EQ(PrereleaseOrdinal("rc.12"), 12);
  EXPECT_EQ(PrereleaseOrdinal("rc12"), 0);
  EXPECT_EQ(PrereleaseOrdinal("12"), 0);
}

TEST(IsSemver, AcceptsOnlyTheReleaseForm) {
  for (const char* ok : {"1.2.3", "10.0.0", "1.2.3-rc.1", "1.2.3+build.5", "1.2.3-a-b"}) {
    EXPECT_TRUE(IsSemver(ok)) << ok;
  }
  for (const char* bad : {"1.2", "latest", "v1.2.3", "1.2.3-", "1.2.3 ", "1.2.3\n", "1.2.3-rc_1",
                          "1..3", "1.2.3.4", ""}) {
    EXPECT_FALSE(IsSemver(bad)) << bad;
  }
}

}  // namespace
}  // namespace orv::update

namespace orv::update {
namespace {

TEST(SemverGT, ComparesThreeLeadingNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool greater;
  } cases[] = {
      {"1.2.10", "1.2.9", true},
      {"1.2.9", "1.2.10", false},
      {"1.2.3", "1.2.3", false},
      {"v1.10.0", "1.9.9", true},  // one leading "v" is dropped
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.3-beta", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.3.4", "1.2.3", false},  // the third part keeps its dots, read up to the first
      {"1.2.4.0", "1.2.3.9", true},
      {"", "0.0.0", false},
      {"0.0.1", "", true},
      {"1.x.5", "1.0.4", true},  // a part without digits is 0
      {"2.0.0rc1", "1.99.99", true},
      {"vv2.0.0", "1.0.0", false},  // only one "v" goes
      {"007.0.0", "7.0.0", false},
      // Numbers beyond 64 bits still order.
      {"99999999999999999999.0.0", "99999999999999999998.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(semverGT(c.a, c.b), c.greater) << c.a << " > " << c.b;
  }
}

}  // namespace
}  // namespace orv::update
