// Over-the-air updates of the dashboard's web bundle: a newer bundle
// published on an update server (ORV_SPA_OTA_URL) is downloaded, accepted
// only when its Ed25519 signature verifies against ORV_SPA_OTA_PUBKEY,
// unpacked into <cache>/spa-<version>/ and only then recorded as current in
// current-version.txt, so readers never see a half-installed folder.
// Settings are read from the environment on every call and nothing is held
// in memory: every function is safe from any thread. One caller at a time
// installs (the dashboard's poller); pages, assets and health read along.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace orv::spaota {

inline constexpr size_t kManifestMaxBytes = 1 << 20;      // version.json
inline constexpr size_t kBundleMaxBytes = 52'428'800;     // 50 MiB, as downloaded
inline constexpr size_t kSignatureMaxBytes = 65;          // a longer reply fails the download
inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr std::chrono::seconds kRequestTimeout{60};  // each request at most

// The published bundle, <base URL>/spa/version.json.
struct VersionManifest {
  std::string Version;    // "version": one folder-name segment
  std::string BundleURL;  // "bundle_url": the gzip-compressed tar archive
  std::string SigURL;     // "sig_url": its raw 64-byte signature
};

// The update server, its key and a build that is not store-managed are
// all there.
bool Enabled();

// Makes sure the version the manifest names is installed and recorded, and
// gives its folder. Every request ends by the deadline (the caller's bound
// for the whole call) and within kRequestTimeout. A failure leaves the
// recorded version, the digest and the installed folders as they were.
[[nodiscard]] base::Result<std::string> FetchAndVerify(base::TimePoint deadline);

struct LatestCheck {
  std::string current;  // the recorded version
  std::string latest;   // the manifest's version
  bool newer = false;   // latest is non-empty and differs from current
};
[[nodiscard]] base::Result<LatestCheck> CheckLatest(base::TimePoint deadline);

struct ApplyResult {
  std::string version;
  std::string digest;
  bool applied = false;  // a bundle other than the recorded one was installed
};
// CheckLatest, then FetchAndVerify when the manifest names another version.
[[nodiscard]] base::Result<ApplyResult> ApplyIfNewer(base::TimePoint deadline);

// The installed folder of the recorded version when it holds index.html;
// "" (serve the compiled-in bundle) otherwise or when not Enabled.
std::string ResolveSpaDir();
// The recorded version; "" when not Enabled.
std::string CurrentVersion();
// The recorded digest, else the SHA-256 hex of the resolved folder's
// index.html; "" when not Enabled.
std::string CurrentDigest();

// The cache folder: ORV_SPA_OTA_CACHE_DIR, else spa-cache in the data home.
std::string loadCacheDir();

// Unpacks the bundle into the existing folder dest: regular files (their
// permission bits masked by 0755) and folders; links and other kinds are
// skipped. A name whose cleaned form contains ".." anywhere fails with
// "tar: path traversal rejected: <name>"; a malformed stream with "gzip:
// …" or "tar: …". dest may hold part of the archive after a failure.
[[nodiscard]] base::Status extractTarGz(std::string_view data, const std::string& dest);

}  // namespace orv::spaota
