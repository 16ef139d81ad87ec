// Over-the-air bundle updates against an update server on loopback: the
// install and its records, the adoption of a present folder, every refusal
// leaving the cache as it was, the settings, and the unpacking rules.
#include "spaota/spaota.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/crypto.h"
#include "base/fs.h"
#include "testing/spaota_server.h"
#include "testing/targz.h"
#include "testing/testing.h"

namespace orv::spaota {
namespace {

using ::testing::HasSubstr;
using testing::TarEntry;
using Type = TarEntry::Type;

// Every file and folder under dir with its content ("" for folders).
void snapshot(const std::string& dir, const std::string& rel,
              std::map<std::string, std::string>* out) {
  // Lists dir recursively into out, keying folders with a trailing slash and an empty value and
  // keying files by their path relative to the first call; a folder that cannot be listed adds
  // nothing, so a missing cache snapshots as an empty map.
  auto names = base::ListDir(dir);
  if (!names) return;
  for (const std::string& n : *names) {
    const std::string path = base::JoinPath(dir, n);
    const std::string key = rel.empty() ? n : rel + "/" + n;
    if (base::IsDir(path)) {
      (*out)[key + "/"] = "";
      snapshot(path, key, out);
    } else {
      (*out)[key] = base::ReadFile(path).value_or("<unreadable>");
    }
  }
}

// Points the OTA settings at the local update server, its public key and a cache inside dir_, with
// ORV_MAS cleared; srv_ and dir_ are declared before the ScopedEnv members, so they exist when the
// constructor reads their url, key and paths.
class SpaOTA : public ::testing::Test {
 protected:
  SpaOTA()
      : url_("ORV_SPA_OTA_URL", srv_.url()),
        key_("ORV_SPA_OTA_PUBKEY", srv_.PublicKeyHex()),
        cacheEnv_("ORV_SPA_OTA_CACHE_DIR", dir_.Sub("cache")),
        mas_("ORV_MAS", std::nullopt) {}

  // Thirty seconds leaves room for every fetch of a test.
  static base::TimePoint deadline() { return base::Now() + std::chrono::seconds(30); }
  std::string cache() const { return dir_.Sub("cache"); }
  std::map<std::string, std::string> cacheFiles() const {
    std::map<std::string, std::string> m;
    snapshot(cache(), "", &m);
    return m;
  }
  // A cache that already runs version 1.0.0, installed earlier.
  void installOld() {
    // Writes the folder and both record files in the form an install leaves, each record ending in
    // a newline.
    dir_.Write("cache/spa-1.0.0/index.html", "<html>old</html>");
    dir_.Write("cache/current-version.txt", "1.0.0\n");
    dir_.Write("cache/current-digest.txt", std::string(64, 'a') + "\n");
  }

  testing::TestHome home_;
  testing::TempDir dir_;
  testing::SpaUpdateServer srv_;
  testing::ScopedEnv url_, key_, cacheEnv_, mas_;
};

TEST_F(SpaOTA, InstallsASignedBundle) {
  std::vector<TarEntry> entries = testing::SpaBundle("2.0.0");
  // A link to an absolute path and a set-user-ID file with all permission bits test what unpacking
  // drops.
  entries.push_back({.name = "assets/link.js", .type = Type::kSymlink, .link = "/etc/passwd"});
  entries.push_back({.name = "run.sh", .content = "#!/bin/sh\n", .mode = 04777});
  // Publish returns the archive bytes, and their SHA-256 is what the digest record must hold.
  const std::string archive = srv_.Publish("2.0.0", entries);
  ASSERT_TRUE(Enabled());

  auto dir = FetchAndVerify(deadline());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, cache() + "/spa-2.0.0");
  EXPECT_EQ(*base::ReadFile(cache() + "/current-version.txt"), "2.0.0\n");
  EXPECT_EQ(*base::ReadFile(cache() + "/current-digest.txt"), base::Sha256Hex(archive) + "\n");
  EXPECT_EQ(base::StatPath(cache() + "/current-version.txt").mode & 0777, 0644u);
  EXPECT_EQ(*base::ReadFile(*dir + "/index.html"), entries[0].content);
  EXPECT_EQ(*base::ReadFile(*dir + "/assets/app.js"), entries[2].content);
  EXPECT_FALSE(base::StatPath(*dir + "/assets/link.js", false).exists);  // links are skipped
  // Mode 04777 comes out as 0755: the special bits and write access for group and others are
  // dropped.
  EXPECT_EQ(base::StatPath(*dir + "/run.sh").mode & 07777, 0755u);
  EXPECT_EQ(ResolveSpaDir(), *dir);
  EXPECT_EQ(CurrentVersion(), "2.0.0");
  EXPECT_EQ(CurrentDigest(), base::Sha256Hex(archive));
  // No temporary extraction folder is left in the cache after a success.
  for (const auto& [name, _] : cacheFiles()) EXPECT_FALSE(name.starts_with(".spa-tmp-")) << name;
  // A plain GET with nothing added.
  for (const auto& r : srv_.requests()) EXPECT_EQ(r.headers.count("accept"), 0u) << r.target;
}

TEST_F(SpaOTA, ApplyIfNewerFollowsTheManifest) {
  srv_.Publish("2.0.0", testing::SpaBundle("2.0.0"));
  // The first call finds 2.0.0 newer than the empty record and installs it.
  auto first = ApplyIfNewer(deadline());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->applied);
  EXPECT_EQ(first->version, "2.0.0");
  EXPECT_EQ(first->digest, CurrentDigest());

  // The same version again: nothing is downloaded.
  auto again = ApplyIfNewer(deadline());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(again->version, "2.0.0");
  EXPECT_EQ(again->digest, first->digest);
  EXPECT_EQ(srv_.RequestsFor("/bundle.tgz"), 1u);

  // Any other version counts, a lower one too.
  const std::string older = srv_.Publish("1.5.0", testing::SpaBundle("1.5.0"));
  auto down = ApplyIfNewer(deadline());
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->applied);
  EXPECT_EQ(down->version, "1.5.0");
  EXPECT_EQ(down->digest, base::Sha256Hex(older));
  EXPECT_TRUE(base::IsDir(cache() + "/spa-2.0.0"));  // earlier folders stay

  // An empty version is nothing newer.
  srv_.SetManifest(R"({"version":"","bundle_url":"x","sig_url":"y"})");
  // CheckLatest compares without installing, and current comes from the record.
  auto empty = CheckLatest(deadline());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->newer);
  EXPECT_EQ(empty->current, "1.5.0");
}

TEST_F(SpaOTA, APresentFolderIsAdoptedWithoutADownload) {
  dir_.Write("cache/spa-3.0.0/index.html", "<html>kept</html>");
  // The manifest names a version whose folder already holds index.html, so that folder is taken as
  // installed.
  srv_.SetManifestFor("3.0.0");
  auto dir = FetchAndVerify(deadline());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, cache() + "/spa-3.0.0");
  EXPECT_EQ(srv_.requests().size(), 1u);  // the manifest only
  EXPECT_EQ(*base::ReadFile(cache() + "/current-version.txt"), "3.0.0\n");
  // With no archive fetched, the recorded digest is the SHA-256 of the adopted index.html.
  EXPECT_EQ(CurrentDigest(), base::Sha256Hex("<html>kept</html>"));

  // A recorded version whose page has gone: the compiled-in bundle is
  // served again, the version is still reported.
  ASSERT_TRUE(base::RemoveFile(*dir + "/index.html"));
  EXPECT_EQ(ResolveSpaDir(), "");
  EXPECT_EQ(CurrentVersion(), "3.0.0");
}

// Each refusal leaves the recorded version, the digest and the folders as
// they were, and no extraction folder behind.
TEST_F(SpaOTA, RefusalsLeaveTheCacheAsItWas) {
  const std::string base = srv_.url();
  const std::string good = testing::MakeTarGz(testing::SpaBundle("2.0.0"));
  // Each case sets up one bad answer from the server over a cache at 1.0.0; error is a prefix, so
  // longer detail after it is allowed.
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::string error;
  } cases[] = {
      {"signature of other bytes",
       [&] {
         // The signature must cover the archive bytes as downloaded; a valid signature over other
         // bytes, even over the unpacked page, is refused.
         srv_.PublishArchive("2.0.0", good);
         srv_.Set("/bundle.sig", {.body = srv_.Sign(good + "x")});
       },
       "spaota: Ed25519 signature verification failed — bundle rejected"},
      {"signature of the unpacked page",
       [&] {
         srv_.PublishArchive("2.0.0", good);
         srv_.Set("/bundle.sig", {.body = srv_.Sign(testing::SpaBundle("2.0.0")[0].content)});
       },
       "spaota: Ed25519 signature verification failed — bundle rejected"},
      {"short signature",
       [&] {
         // Signatures of 63 or 65 bytes are read in full and refused for their length, while 66
         // bytes goes past the 65-byte fetch cap and fails at the fetch.
         srv_.PublishArchive("2.0.0", good);
         srv_.Set("/bundle.sig", {.body = srv_.Sign(good).substr(0, 63)});
       },
       "spaota: signature must be 64 bytes, got 63"},
      {"signature of 65 bytes",
       [&] {
         srv_.PublishArchive("2.0.0", good);
         srv_.Set("/bundle.sig", {.body = srv_.Sign(good) + "x"});
       },
       "spaota: signature must be 64 bytes, got 65"},
      {"signature past the cap",
       [&] {
         srv_.PublishArchive("2.0.0", good);
         srv_.Set("/bundle.sig", {.body = srv_.Sign(good) + "xy"});
       },
       "spaota: fetch signature: response from " + base + "/bundle.sig exceeds 65 bytes"},
      {"bundle past the cap",
       [&] { srv_.PublishArchive("2.0.0", std::string(kBundleMaxBytes + 1, 'x')); },
       "spaota: fetch bundle: response from " + base + "/bundle.tgz exceeds 52428800 bytes"},
      {"bundle missing",
       [&] { srv_.SetManifest(R"({"version":"2.0.0","bundle_url":")" + base +
                              R"(/nope.tgz","sig_url":")" + base + R"(/bundle.sig"})"); },
       "spaota: fetch bundle: HTTP 404 from " + base + "/nope.tgz"},
      {"manifest missing", [&] { srv_.Set("/spa/version.json", {.status = 503}); },
       "spaota: check latest: HTTP 503 from " + base + "/spa/version.json"},
      {"manifest without sig_url",
       [&] { srv_.SetManifest(R"({"version":"2.0.0","bundle_url":"x"})"); },
       "spaota: incomplete version manifest from " + base + "/spa/version.json"},
      {"manifest field of another kind",
       [&] { srv_.SetManifest(R"({"version":2,"bundle_url":"x","sig_url":"y"})"); },
       "spaota: check latest: json: cannot unmarshal number"},
      {"version that climbs",
       [&] { srv_.PublishArchive("../2.0.0", good); },
       "spaota: incomplete version manifest from " + base + "/spa/version.json"},
      {"version with a backslash", [&] { srv_.PublishArchive("2\\\\0", good); },
       "spaota: incomplete version manifest from " + base + "/spa/version.json"},
      {"version with two dots", [&] { srv_.PublishArchive("2..0", good); },
       "spaota: incomplete version manifest from " + base + "/spa/version.json"},
      {"entry that climbs",
       [&] {
         // One entry climbing out of the extraction folder fails the whole install.
         srv_.Publish("2.0.0", {{.name = "index.html", .content = "x"},
                                {.name = "../escaped", .content = "x"}});
       },
       "spaota: extract bundle: tar: path traversal rejected: ../escaped"},
      {"not an archive", [&] { srv_.PublishArchive("2.0.0", "plain text"); },
       "spaota: extract bundle: gzip: invalid header"},
      {"folder without a page in the way",
       [&] {
         // A spa-2.0.0 folder without index.html blocks the install and is not adopted.
         dir_.Write("cache/spa-2.0.0/other.txt", "x");
         srv_.PublishArchive("2.0.0", good);
       },
       "spaota: install bundle: "},
  };
  // A bundle over kBundleMaxBytes (52428800, or 50 × 1024 × 1024 bytes) fails at the fetch; a
  // version with .., a backslash or two dots is reported as an incomplete manifest, the same as a
  // missing sig_url.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a freshly written 1.0.0 cache.
    ASSERT_TRUE(base::RemoveAll(cache()));
    installOld();
    c.publish();
    // before is taken after publish runs, so files a case writes into the cache itself, as the
    // last case does, belong to the expected state.
    const auto before = cacheFiles();
    auto res = ApplyIfNewer(deadline());
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(cacheFiles(), before);
    // Nothing named escaped appears beside the cache either.
    EXPECT_FALSE(base::PathExists(dir_.Sub("escaped")));
    EXPECT_EQ(CurrentVersion(), "1.0.0");
  }
}

// Each case spoils one setting while the others stay valid; FetchAndVerify names the setting at
// fault, CheckLatest gives one generic refusal, and nothing is resolved or reported.
TEST_F(SpaOTA, Settings) {
  srv_.Publish("2.0.0", testing::SpaBundle("2.0.0"));
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> value;
    std::string error;  // of FetchAndVerify
  } cases[] = {
      {"key of 31 bytes", "ORV_SPA_OTA_PUBKEY", srv_.PublicKeyHex().substr(0, 62),
       "spaota: public key must be 32 bytes, got 31"},
      {"key of 33 bytes", "ORV_SPA_OTA_PUBKEY", srv_.PublicKeyHex() + "ab",
       "spaota: public key must be 32 bytes, got 33"},
      {"key not hexadecimal", "ORV_SPA_OTA_PUBKEY", std::string(63, 'a') + "g",
       "spaota: public key hex decode: invalid byte: U+0067 'g'"},
      {"no key", "ORV_SPA_OTA_PUBKEY", std::nullopt, "spaota: public key must be 32 bytes, got 0"},
      {"no address", "ORV_SPA_OTA_URL", "", "spaota: ORV_SPA_OTA_URL not set"},
      {"store build", "ORV_MAS", "1", "spaota: OTA disabled on store builds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ScopedEnv restores the variable at the end of each pass, so the cases do not add up; 62
    // hex characters decode to 31 bytes, 66 to 33, and an unset key counts as 0 bytes.
    testing::ScopedEnv env(c.name.c_str(), c.value);
    EXPECT_FALSE(Enabled());
    auto res = FetchAndVerify(deadline());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
    EXPECT_EQ(CheckLatest(deadline()).error().message(), "spaota: OTA not enabled");
    EXPECT_EQ(ResolveSpaDir(), "");
    EXPECT_EQ(CurrentVersion(), "");
  }
  // No disabled case sent any request.
  EXPECT_TRUE(srv_.requests().empty());

  // The key in upper case, the address with several trailing slashes.
  std::string upper = srv_.PublicKeyHex();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-case hex is accepted, trailing slashes on the address are dropped before
  // /spa/version.json is appended, and ORV_MAS set to true, unlike 1, leaves OTA on.
  testing::ScopedEnv key("ORV_SPA_OTA_PUBKEY", upper);
  testing::ScopedEnv url("ORV_SPA_OTA_URL", srv_.url() + "///");
  testing::ScopedEnv mas("ORV_MAS", "true");
  ASSERT_TRUE(Enabled());
  ASSERT_TRUE(FetchAndVerify(deadline()));
  EXPECT_EQ(srv_.requests().front().target, "/spa/version.json");

  // The cache defaults to spa-cache in the data home.
  testing::ScopedEnv noCache("ORV_SPA_OTA_CACHE_DIR", "");
  // An empty cache variable falls back to the default folder under the test home.
  EXPECT_EQ(loadCacheDir(), home_.dir().Sub(".brindlecot/spa-cache"));
}

TEST_F(SpaOTA, DeadlineBoundsTheCall) {
  // The listener never answers, so only the deadline ends the fetch.
  testing::SilentListener hung;
  testing::ScopedEnv url("ORV_SPA_OTA_URL", "http://127.0.0.1:" + std::to_string(hung.port()));
  const auto start = std::chrono::steady_clock::now();
  auto res = FetchAndVerify(base::Now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("spaota: fetch version manifest: "));
  // Ten seconds is a loose bound around the 300 ms deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string manifest =
      "http://127.0.0.1:" + std::to_string(hung.port()) + "/spa/version.json";
  // A deadline already past gives this exact error, naming the manifest address.
  EXPECT_EQ(FetchAndVerify(base::Now() - std::chrono::seconds(1)).error().message(),
            "spaota: fetch version manifest: Get \"" + manifest + "\": context deadline exceeded");
}

// Each case packs a plain file ok together with one more entry; error is the expected refusal, and
// lands is the file the entry becomes.
TEST(SpaOTAExtract, NamesAndKinds) {
  struct Case {
    const char* what;
    TarEntry entry;
    std::string error;  // empty: unpacked
    std::string lands;  // the file it becomes, when unpacked
  } cases[] = {
      {"parent", {.name = "../x", .content = "x"}, "tar: path traversal rejected: ../x", ""},
      {"inner parent", {.name = "a/../../x", .content = "x"},
       "tar: path traversal rejected: a/../../x", ""},
      {"two dots in a name", {.name = "a..b", .content = "x"},
       "tar: path traversal rejected: a..b", ""},
      {"parent that stays inside", {.name = "a/../b", .content = "x"}, "", "b"},
      {"absolute name", {.name = "/abs/file", .content = "x"}, "", "abs/file"},
      {"symbolic link", {.name = "l", .type = Type::kSymlink, .link = "/etc/passwd"}, "", ""},
      {"hard link", {.name = "h", .type = Type::kHardlink, .link = "ok"}, "", ""},
  };
  // a..b is refused though it is a single name, because any two dots count; a/../b stays inside
  // and lands at b; a leading slash is dropped; both kinds of link unpack to nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir outer;
    const std::string dest = outer.Sub("dest");
    ASSERT_TRUE(base::MkdirAll(dest));
    const std::string data = testing::MakeTarGz({{.name = "ok", .content = "fine"}, c.entry});
    // An empty archive would mean MakeTarGz failed.
    ASSERT_FALSE(data.empty());
    auto st = extractTarGz(data, dest);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // A refused entry must not have written x next to dest.
      EXPECT_FALSE(base::PathExists(outer.Sub("x")));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    std::map<std::string, std::string> files;
    snapshot(dest, "", &files);
    std::map<std::string, std::string> want = {{"ok", "fine"}};
    // A landed path under a folder also adds that folder's key in snapshot's trailing-slash form,
    // so abs/file brings abs/.
    if (!c.lands.empty()) {
      want[c.lands] = "x";
      if (const size_t slash = c.lands.find('/'); slash != std::string::npos) {
        want[c.lands.substr(0, slash + 1)] = "";
      }
    }
    EXPECT_EQ(files, want);
  }
}

}  // namespace
}  // namespace orv::spaota
