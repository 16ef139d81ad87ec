/*
 * Downloads, verifies and installs the dashboard's web bundle, and reports which installed version
 * is current. FetchAndVerify reads the manifest from the configured base URL. It reuses an
 * installed spa-<version> folder if one exists; otherwise it downloads the archive and its
 * signature, checks the Ed25519 signature against the configured key, unpacks into a fresh
 * temporary folder in the cache and renames that folder into place without replacing anything. The
 * only shared state is two small files in the cache folder, the recorded version and the digest,
 * and the digest is written before the version. Every public function reads the environment and
 * those files anew on each call.
 */
#include "spaota/spaota.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/archive.h"
#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"
#include "update/store_managed.h"

namespace orv::spaota {

namespace {

constexpr std::string_view kVersionFile = "current-version.txt";
constexpr std::string_view kDigestFile = "current-digest.txt";
// Both cache files hold one short line, so reads are capped at this size.
constexpr size_t kCacheFileBytes = 4096;
// Extraction folders are created inside the cache, beside the spa-<version> folders, so the final
// rename stays within one folder.
constexpr std::string_view kTempPrefix = ".spa-tmp-";

// Trailing slashes are dropped so manifestURL can append "/spa/version.json" without doubling the
// separator; for example "host/x//" becomes "host/x". An unset variable gives "", which Enabled
// and FetchAndVerify treat as OTA being off.
std::string loadBaseURL() {
  std::string url = base::Getenv("ORV_SPA_OTA_URL");
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Returns the value of one hexadecimal digit in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every character is checked before the length, so "zz1" reports the invalid byte rather than the
// odd length. Pairs are then combined high nibble first: "a1" gives the byte 10*16+1 = 161.
base::Result<std::string> decodeHex(std::string_view hex) {
  for (char c : hex) {
    if (hexValue(c) < 0) {
      const auto b = static_cast<unsigned char>(c);
      const std::string shown =
          b >= 0x20 && b < 0x7f ? std::string(1, c) : fmt::format("\\x{:02x}", b);
      return base::Failf("invalid byte: U+{:04X} '{}'", b, shown);
    }
  }
  if (hex.size() % 2 != 0) return base::Failf("odd length hex string");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
  }
  return out;
}

// The Ed25519 key of ORV_SPA_OTA_PUBKEY: hexadecimal (either case) of
// exactly 32 bytes. An empty setting decodes to no bytes.
base::Result<std::string> decodePublicKey(std::string_view text) {
  auto key = decodeHex(text);
  if (!key) return base::FailWrap(key.error(), "spaota: public key hex decode");
  // A hex string that is valid but the wrong length fails here; for example 62 digits decode to 31
  // bytes.
  if (key->size() != kPublicKeyBytes) {
    return base::Failf("spaota: public key must be {} bytes, got {}", kPublicKeyBytes, key->size());
  }
  return key;
}

// A failed read gives "", which callers take to mean nothing is recorded. Surrounding whitespace
// is trimmed, including the newline that writeCached appends.
std::string readCached(const std::string& cache, std::string_view name) {
  auto text = base::ReadFileCapped(base::JoinPath(cache, name), kCacheFileBytes);
  return text ? std::string(base::TrimSpace(*text)) : "";
}

// Written through a temporary file and a rename, so a page or health
// request reading along never meets a half-written value.
base::Status writeCached(const std::string& cache, std::string_view name, std::string_view value) {
  return base::WriteFileAtomic(base::JoinPath(cache, name), std::string(value) + "\n", 0644);
}

std::string readCachedVersion(const std::string& cache) { return readCached(cache, kVersionFile); }
std::string readCachedDigest(const std::string& cache) { return readCached(cache, kDigestFile); }
base::Status writeCachedVersion(const std::string& cache, std::string_view v) {
  return writeCached(cache, kVersionFile, v);
}
// An empty digest is never written, and a failed write is ignored; CurrentDigest recomputes the
// digest from index.html when the file reads empty.
void writeCachedDigest(const std::string& cache, std::string_view digest) {
  if (!digest.empty()) (void)writeCached(cache, kDigestFile, digest);
}

// One GET bound to the deadline and to kRequestTimeout; status 200 and at
// most cap bytes, or the error. Reading stops once the cap is passed.
base::Result<std::string> get(const std::string& url, base::TimePoint deadline, size_t cap,
                              bool capIsError) {
  // The remaining time is computed on each call, so the manifest, bundle and signature requests of
  // one FetchAndVerify share a single deadline, and each request also stops at kRequestTimeout.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Now());
  if (left.count() <= 0) return base::Failf("Get {}: context deadline exceeded", base::Quote(url));
  auto resp = base::http::Do({.url = url,
                              .timeout = std::min<std::chrono::milliseconds>(left, kRequestTimeout),
                              .max_body = cap,
                              .stop_at_max_body = true,
                              .bare = true});
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Failf("HTTP {} from {}", resp->status, url);
  // With capIsError false, a truncated body is returned as it is, so an oversized manifest reaches
  // the JSON parser cut short. The bundle and signature downloads pass true and fail instead.
  if (resp->body_truncated && capIsError) {
    return base::Failf("response from {} exceeds {} bytes", url, cap);
  }
  return std::move(resp->body);
}

base::Result<VersionManifest> fetchJSON(const std::string& url, base::TimePoint deadline) {
  // Only the first MiB is read; a longer manifest fails to decode.
  ORV_ASSIGN_OR_RETURN(const std::string body, get(url, deadline, kManifestMaxBytes, false));
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Failf("json: cannot unmarshal {} into VersionManifest",
                       base::json::KindName(*doc));
  }
  // The three string fields are read in order and the first failure returns; FetchAndVerify
  // separately rejects fields that are empty.
  VersionManifest m;
  constexpr std::string_view kRecord = "VersionManifest";
  ORV_RETURN_IF_ERROR(base::json::ReadStringField(*doc, "version", kRecord, &m.Version));
  ORV_RETURN_IF_ERROR(base::json::ReadStringField(*doc, "bundle_url", kRecord, &m.BundleURL));
  ORV_RETURN_IF_ERROR(base::json::ReadStringField(*doc, "sig_url", kRecord, &m.SigURL));
  return m;
}

// The version becomes part of a folder name: one segment, nothing that
// climbs or ends the name early.
bool usableAsFolderSegment(std::string_view v) {
  // For example "1.2.3" passes, while "../x", "a/b" and "1..2" all fail.
  return v.find('/') == std::string_view::npos && v.find('\\') == std::string_view::npos &&
         v.find("..") == std::string_view::npos && v.find('\0') == std::string_view::npos;
}

std::string manifestURL() { return loadBaseURL() + "/spa/version.json"; }

// Removes the extraction folder unless the installation completed.
class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  ~TempFolder() {
    // Keep empties the path, which turns this removal into a no-op.
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::string loadCacheDir() {
  const std::string dir = base::Getenv("ORV_SPA_OTA_CACHE_DIR");
  // An explicit ORV_SPA_OTA_CACHE_DIR wins; otherwise the spa-cache entry under config::Path is
  // used.
  return dir.empty() ? config::Path("spa-cache") : dir;
}

bool Enabled() {
  // OTA is off when any one of these holds: the build is store-managed, the base URL is missing,
  // or the key is unset or does not decode to exactly kPublicKeyBytes bytes.
  if (update::StoreManagedBuild()) return false;
  if (loadBaseURL().empty()) return false;
  const std::string key = base::Getenv("ORV_SPA_OTA_PUBKEY");
  return !key.empty() && decodePublicKey(key).has_value();
}

base::Result<std::string> FetchAndVerify(base::TimePoint deadline) {
  if (update::StoreManagedBuild()) return base::Failf("spaota: OTA disabled on store builds");
  if (loadBaseURL().empty()) return base::Failf("spaota: ORV_SPA_OTA_URL not set");
  ORV_ASSIGN_OR_RETURN(const std::string key, decodePublicKey(base::Getenv("ORV_SPA_OTA_PUBKEY")));
  const std::string cache = loadCacheDir();

  const std::string murl = manifestURL();
  auto m = fetchJSON(murl, deadline);
  if (!m) return base::FailWrap(m.error(), "spaota: fetch version manifest");
  // The version is checked before it is joined into a path, so a manifest naming "../x" cannot
  // place the target outside the cache.
  if (m->Version.empty() || m->BundleURL.empty() || m->SigURL.empty() ||
      !usableAsFolderSegment(m->Version)) {
    return base::Failf("spaota: incomplete version manifest from {}", murl);
  }

  const std::string target = base::JoinPath(cache, "spa-" + m->Version);
  const std::string targetIndex = base::JoinPath(target, "index.html");
  // A version already installed with its index.html is not downloaded again, so a manifest that
  // goes back to an installed version switches to it with no further fetch. When no digest is
  // recorded, one is taken from that folder's index.html.
  if (base::IsDir(target) && base::PathExists(targetIndex)) {
    if (auto st = writeCachedVersion(cache, m->Version); !st) {
      return base::FailWrap(st.error(), "spaota: write cached version");
    }
    if (readCachedDigest(cache).empty()) {
      if (auto index = base::ReadFile(targetIndex)) {
        writeCachedDigest(cache, base::Sha256Hex(*index));
      }
    }
    return target;
  }

  // Both downloads finish before anything on disk changes, so a failed or rejected download leaves
  // the cache as it was.
  auto bundle = get(m->BundleURL, deadline, kBundleMaxBytes, true);
  if (!bundle) return base::FailWrap(bundle.error(), "spaota: fetch bundle");
  auto sig = get(m->SigURL, deadline, kSignatureMaxBytes, true);
  if (!sig) return base::FailWrap(sig.error(), "spaota: fetch signature");
  // get accepts up to kSignatureMaxBytes (65) bytes, but exactly kSignatureBytes (64) are required
  // here, so a 63-byte or a 65-byte reply fails.
  if (sig->size() != kSignatureBytes) {
    return base::Failf("spaota: signature must be {} bytes, got {}", kSignatureBytes, sig->size());
  }
  // The signature covers the archive exactly as downloaded.
  if (!base::Ed25519Verify(key, *bundle, *sig)) {
    return base::Failf("spaota: Ed25519 signature verification failed — bundle rejected");
  }

  if (auto st = base::MkdirAll(cache, 0755); !st) {
    return base::FailWrap(st.error(), "spaota: create cache dir");
  }
  std::string tmpl = base::JoinPath(cache, std::string(kTempPrefix) + "XXXXXX");
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700; the chmod
  // after extraction widens it to 0755.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::Wrap(base::ErrnoError("mkdtemp " + tmpl), "spaota: create temp dir"));
  }
  // From here on, any early return deletes the partial extraction through the destructor.
  TempFolder tmp(tmpl);
  if (auto st = extractTarGz(*bundle, tmp.path()); !st) {
    return base::FailWrap(st.error(), "spaota: extract bundle");
  }
  (void)::chmod(tmp.path().c_str(), 0755);
  // Never over an existing folder: a version's folder, once there, is not changed.
  if (auto st = base::RenameNoReplace(tmp.path(), target); !st) {
    // A target that already exists makes this fail, for instance a spa-<version> folder without
    // index.html; tmp then removes the extraction.
    return base::FailWrap(st.error(), "spaota: install bundle");
  }
  // The folder now lives under its final name, so the destructor must not delete it.
  tmp.Keep();
  // The folder is complete before the version names it, and the digest is
  // in place first: a reader that sees the new version sees its digest.
  writeCachedDigest(cache, base::Sha256Hex(*bundle));
  (void)writeCachedVersion(cache, m->Version);
  return target;
}

// The versions are compared by plain inequality, not by ordering, so a manifest naming an older
// version than the recorded one still counts as newer. An empty recorded version with latest "1.0"
// gives newer = true.
base::Result<LatestCheck> CheckLatest(base::TimePoint deadline) {
  if (!Enabled()) return base::Failf("spaota: OTA not enabled");
  auto m = fetchJSON(manifestURL(), deadline);
  if (!m) return base::FailWrap(m.error(), "spaota: check latest");
  LatestCheck c;
  c.current = readCachedVersion(loadCacheDir());
  c.latest = m->Version;
  c.newer = !c.latest.empty() && c.latest != c.current;
  return c;
}

base::Result<ApplyResult> ApplyIfNewer(base::TimePoint deadline) {
  ORV_ASSIGN_OR_RETURN(const LatestCheck check, CheckLatest(deadline));
  // When the manifest names the recorded version, the recorded values come back with applied false
  // and nothing is downloaded.
  if (!check.newer) return ApplyResult{check.current, CurrentDigest(), false};
  ORV_RETURN_IF_ERROR(FetchAndVerify(deadline));
  // The version and digest are read back from the cache files that FetchAndVerify just wrote, not
  // taken from the manifest.
  return ApplyResult{CurrentVersion(), CurrentDigest(), true};
}

// Only the recorded version is used. If its folder is gone or lacks index.html, the result is "",
// so the compiled-in bundle is served.
std::string ResolveSpaDir() {
  if (!Enabled()) return "";
  const std::string cache = loadCacheDir();
  const std::string version = readCachedVersion(cache);
  if (version.empty()) return "";
  const std::string dir = base::JoinPath(cache, "spa-" + version);
  if (!base::IsDir(dir) || !base::PathExists(base::JoinPath(dir, "index.html"))) return "";
  return dir;
}

std::string CurrentVersion() { return Enabled() ? readCachedVersion(loadCacheDir()) : ""; }

// The recorded digest wins. Otherwise the SHA-256 of the resolved folder's index.html is computed
// on every call, and the result is "" when nothing resolves or the file cannot be read.
std::string CurrentDigest() {
  if (!Enabled()) return "";
  if (std::string d = readCachedDigest(loadCacheDir()); !d.empty()) return d;
  const std::string dir = ResolveSpaDir();
  if (dir.empty()) return "";
  auto index = base::ReadFile(base::JoinPath(dir, "index.html"));
  return index ? base::Sha256Hex(*index) : "";
}

base::Status extractTarGz(std::string_view data, const std::string& dest) {
  // The two gzip magic bytes, 0x1f 0x8b, are checked before decompressing, so a download that is
  // not gzip fails at once with a fixed message.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return base::Failf("gzip: invalid header");
  }
  const std::string root = base::CleanPath(dest);
  base::ExtractOptions opts;
  opts.skip_other_kinds = true;
  opts.mode_mask = 0755;
  // Maps each archive name to a path relative to root, or fails the whole extraction. For example,
  // "./a/b.js" cleans to "a/b.js" and maps to "a/b.js", while "../x" and "a..b" both contain ".."
  // and are rejected.
  opts.entry_path = [&root](std::string_view name) -> base::Result<std::string> {
    const std::string cleaned = base::CleanPath(name);
    if (cleaned.find("..") != std::string::npos) {
      return base::Failf("tar: path traversal rejected: {}", name);
    }
    const std::string path = base::JoinPath(root, cleaned);
    // A "/" is appended to both sides so that a sibling such as <root>-x does not pass as lying
    // inside root.
    if (!(path + "/").starts_with(root + "/")) {
      return base::Failf("tar: path escapes destDir: {}", name);
    }
    return std::string(base::TrimPrefix(std::string_view(path).substr(root.size()), "/"));
  };
  return base::ExtractTarGz(data, dest, opts);
}

}  // namespace orv::spaota
