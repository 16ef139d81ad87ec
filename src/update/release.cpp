/*
 * Builds the release and npm addresses and the release signing key from build settings, each read
 * through settingWithOverride so that a set environment variable replaces the build value.
 * baseURLSetting strips trailing slashes from base addresses. Every derived address is empty when
 * its base is empty. PlatformKey is chosen at compile time, with uname as a fallback, and
 * PlatformPublished tests a key against the fixed list below.
 */
#include "update/release.h"

#include <sys/utsname.h>

#include <array>
#include <string_view>

#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/platform.h"
#include "base/text.h"
#include "orv/build_info.h"

namespace orv::update {

namespace {

// PlatformPublished matches these by exact text, so "linux-unknown" or a key built from uname's
// machine name is never published.
constexpr std::array<std::string_view, 5> kPublishedKeys = {"win32-x64", "linux-x64", "linux-arm64",
                                                            "darwin-x64", "darwin-arm64"};

// The environment's value when the variable is set (even empty), else the
// build setting; surrounding blanks removed.
std::string settingWithOverride(const char* env, std::string_view built) {
  const std::optional<std::string> v = base::LookupEnv(env);
  // Trimming comes after the choice, so a variable holding only blanks gives an empty setting,
  // just as an empty variable does.
  return std::string(base::TrimSpace(v ? std::string_view(*v) : built));
}

}  // namespace

// A base address setting without its trailing slashes.
std::string baseURLSetting(const char* env, std::string_view built) {
  // Every trailing slash goes, so "x//" becomes "x" and appending "/cli/..." leaves exactly one
  // slash.
  std::string base = settingWithOverride(env, built);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string ReleaseBaseURL() { return baseURLSetting("ORV_RELEASE_URL", build::kReleaseURL); }

std::string LatestVersionURL() {
  const std::string base = ReleaseBaseURL();
  // An empty base means there is no server, so callers get "" rather than a bare
  // "/cli/latest.json".
  return base.empty() ? "" : base + "/cli/latest.json";
}

std::string ReleaseFileURL(std::string_view version, std::string_view file) {
  const std::string base = ReleaseBaseURL();
  if (base.empty()) return "";
  // version and file are inserted as given, without escaping.
  return base + "/cli/" + std::string(version) + "/" + std::string(file);
}

base::Result<std::string> ReleasePublicKey() {
  const std::string hex = settingWithOverride("ORV_RELEASE_PUBKEY", build::kReleasePublicKeyHex);
  if (hex.empty()) return base::Failf("no release public key is configured");
  std::string key;
  // A 32-byte key needs exactly 64 digits; a wrong length and bad digits give the same message.
  if (hex.size() != 2 * base::kEd25519PublicKeyBytes || !base::HexDecode(hex, &key)) {
    return base::Failf("the release public key is not {} hexadecimal digits",
                       2 * base::kEd25519PublicKeyBytes);
  }
  return key;
}

// This setting has no environment override; it is only trimmed.
std::string InstallerSiteURL() { return std::string(base::TrimSpace(build::kInstallerURL)); }

std::string NpmPackageName() { return build::kNpmPackage; }

std::string NpmRegistryURL() { return baseURLSetting("ORV_NPM_REGISTRY_URL", build::kNpmRegistryURL); }

std::string NpmPackageMetadataURL() {
  const std::string base = NpmRegistryURL();
  if (base.empty()) return "";
  // A scoped name such as "@s/p" becomes "@s%2fp", so the path has one segment.
  return base + "/" + base::ReplaceAll(NpmPackageName(), "/", "%2f");
}

std::string PlatformKey() {
#if defined(__x86_64__)
  return "linux-x64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
  struct utsname u {};
  // On other architectures the key comes from uname; "linux-unknown" when uname fails.
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
#endif
}

bool PlatformPublished(std::string_view key) {
  for (std::string_view k : kPublishedKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace orv::update
