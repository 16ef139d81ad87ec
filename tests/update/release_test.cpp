/*
 * Checks how the update module derives release and npm registry addresses and the release signing
 * key from environment variables, and which platform keys count as published. testing::ScopedEnv
 * sets each variable for one block only.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/testing.h"

namespace orv::update {
namespace {

TEST(ReleaseBaseURL, TheEnvironmentWinsEvenWhenEmpty) {
  {
    // Surrounding blanks and trailing slashes are trimmed before the cli/ paths are appended.
    testing::ScopedEnv url("ORV_RELEASE_URL", " http://127.0.0.1:9/dl// ");
    EXPECT_EQ(ReleaseBaseURL(), "http://127.0.0.1:9/dl");
    EXPECT_EQ(LatestVersionURL(), "http://127.0.0.1:9/dl/cli/latest.json");
    EXPECT_EQ(ReleaseFileURL("1.2.3", "checksums.sha256"),
              "http://127.0.0.1:9/dl/cli/1.2.3/checksums.sha256");
  }
  // A variable set to empty yields empty URLs rather than any built-in default.
  testing::ScopedEnv none("ORV_RELEASE_URL", "");
  EXPECT_EQ(ReleaseBaseURL(), "");
  EXPECT_EQ(LatestVersionURL(), "");
  EXPECT_EQ(ReleaseFileURL("1.2.3", "x"), "");
}

TEST(NpmPackageMetadataURL, EscapesTheScopeUnderTheConfiguredRegistry) {
  {
    testing::ScopedEnv url("ORV_NPM_REGISTRY_URL", "http://127.0.0.1:9/npm/");
    std::string name = NpmPackageName();  // "@scope/name"
    ASSERT_NE(name.find('/'), std::string::npos);
    // The slash between scope and name is expected as %2f in the registry URL.
    name.replace(name.find('/'), 1, "%2f");
    EXPECT_EQ(NpmPackageMetadataURL(), "http://127.0.0.1:9/npm/" + name);
  }
  testing::ScopedEnv none("ORV_NPM_REGISTRY_URL", "");
  EXPECT_EQ(NpmPackageMetadataURL(), "");
}

TEST(ReleasePublicKey, TakesSixtyFourHexDigits) {
  // The key is 32 raw bytes passed as 64 hex digits. Empty input, short input, or a non-hex digit
  // in an otherwise full-length string is refused.
  const std::string key(32, '\x7f');
  {
    testing::ScopedEnv k("ORV_RELEASE_PUBKEY", base::HexEncode(key));
    auto got = ReleasePublicKey();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, key);
  }
  for (const char* bad : {"", "abcd", "zz"}) {
    testing::ScopedEnv k("ORV_RELEASE_PUBKEY", std::string(bad));
    EXPECT_FALSE(ReleasePublicKey()) << bad;
  }
  testing::ScopedEnv k("ORV_RELEASE_PUBKEY", std::string(63, 'a') + "g");
  EXPECT_FALSE(ReleasePublicKey());
}

TEST(PlatformKey, NamesAPublishedLinuxBuild) {
  const std::string key = PlatformKey();
  EXPECT_TRUE(key == "linux-x64" || key == "linux-arm64") << key;
  EXPECT_TRUE(PlatformPublished(key));
  EXPECT_FALSE(PlatformPublished("linux-riscv64"));
}

}  // namespace
}  // namespace orv::update
