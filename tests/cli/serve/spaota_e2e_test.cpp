// A real `orv serve` that updates its web bundle over the air from an
// update server on loopback: the signed bundle is installed, reported by
// the health route and served; a bundle with a bad signature is refused
// with one log line and the cache stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "server/spa.h"
#include "testing/serve.h"
#include "testing/spaota_server.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Sends GET /api/health and parses the body. A failed request, a status other than 200 or a body
// that does not parse all give an empty object, so a caller's value(key, default) returns the
// default instead of throwing.
base::json::OrderedJson health(const testing::ServeProcess& serve) {
  auto res = serve.Get("/api/health");
  if (!res || res->status != 200) return base::json::OrderedJson::object();
  return base::json::Parse(res->body).value_or(base::json::OrderedJson::object());
}

TEST(ServeSpaOTA, InstallsReportsAndServesASignedBundle) {
  testing::TestHome home;
  home.dir().Write(".brindlecot/wizard.json",
                   "{\"termsAccepted\":true,\"termsVersion\":\"" +
                       std::string(server::kCurrentTermsVersion) + "\"}\n");
  testing::SpaUpdateServer update;
  const std::vector<testing::TarEntry> bundle = testing::SpaBundle("2.0.0");
  // The archive bytes that Publish returns are kept because the health check later compares its
  // digest against the SHA-256 of exactly these bytes.
  const std::string archive = update.Publish("2.0.0", bundle);
  const std::string cache = home.dir().Sub("spa-cache");
  auto serve = testing::StartServe(home, {.env = update.Env(cache)});
  ASSERT_TRUE(serve->ready()) << serve->Err();

  // The first check runs at start.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return base::ReadFile(cache + "/current-version.txt").value_or("") == "2.0.0\n"; },
      20s))
      << serve->Err();
  EXPECT_TRUE(base::IsRegularFile(cache + "/spa-2.0.0/index.html"));
  EXPECT_TRUE(base::IsRegularFile(cache + "/spa-2.0.0/assets/app.js"));
  // Once the version file reads 2.0.0, no staging entry with the .spa-tmp- prefix may be left in
  // the cache.
  const auto names = base::ListDir(cache);
  ASSERT_TRUE(names);
  for (const std::string& name : *names) EXPECT_FALSE(name.starts_with(".spa-tmp-")) << name;

  // This is polled rather than read once, because the health digest can lag the version file. It
  // must be the hex SHA-256 of the published archive, not of any unpacked file.
  ASSERT_TRUE(testing::WaitFor([&] { return health(*serve).value("spaDigest", "") ==
                                              base::Sha256Hex(archive); }, 10s));
  EXPECT_EQ(health(*serve).value("spaVersion", ""), "2.0.0");

  // The page and its assets now come from the installed bundle.
  auto page = serve->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_THAT(page->body, HasSubstr("data-bundle=\"2.0.0\""));
  // The served page carries the bundle marker and also this serve's CSRF token in its meta tag.
  EXPECT_THAT(page->body, HasSubstr("<meta name=\"orv-csrf\" content=\"" + serve->token()));
  auto asset = serve->Get("/assets/app.js");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  // This relies on the third entry of SpaBundle being assets/app.js, whose bytes must come back
  // unchanged.
  EXPECT_EQ(asset->body, bundle[2].content);
  // An asset path that the bundle lacks gets 404, not the page.
  EXPECT_EQ(serve->Get("/assets/missing.js")->status, 404);
}

TEST(ServeSpaOTA, BadSignatureKeepsTheCacheAndLogs) {
  testing::TestHome home;
  testing::SpaUpdateServer update;
  const std::string archive = update.Publish("2.0.0", testing::SpaBundle("2.0.0"));
  // The signature is valid, but it covers the archive with a suffix added, so only a check against
  // the bytes actually fetched can reject it.
  update.Set("/bundle.sig", {.body = update.Sign(archive + "tampered")});
  const std::string cache = home.dir().Sub("spa-cache");
  auto serve = testing::StartServe(home, {.env = update.Env(cache)});
  ASSERT_TRUE(serve->ready()) << serve->Err();

  // The whole line is matched, including its em dash and trailing newline, so a change in wording
  // fails this test.
  const std::string line =
      "[serve] spaota: apply check: spaota: Ed25519 signature verification failed — bundle "
      "rejected (keeping current SPA)\n";
  ASSERT_TRUE(testing::WaitFor([&] { return serve->Err().find(line) != std::string::npos; }, 20s))
      << serve->Err();
  // A rejected bundle leaves neither a version file nor a version folder. Because the cache
  // started empty, any entry at all counts as left behind. A cache folder that was never created
  // passes.
  EXPECT_FALSE(base::PathExists(cache + "/current-version.txt"));
  EXPECT_FALSE(base::PathExists(cache + "/spa-2.0.0"));
  const auto names = base::ListDir(cache);
  if (names) {
    for (const std::string& name : *names) ADD_FAILURE() << "left behind: " << name;
  }
  const auto h = health(*serve);
  // The "?" default would show if the keys were missing, so health must report both as empty
  // strings.
  EXPECT_EQ(h.value("spaVersion", "?"), "");
  EXPECT_EQ(h.value("spaDigest", "?"), "");
}

}  // namespace
}  // namespace orv::cli
