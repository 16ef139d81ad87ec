// Where the program's releases come from: the release server's address,
// the key that signs its checksum files, the installer site named in
// reinstall hints, the npm package of package-manager installs and this
// build's platform key. Build settings, with environment overrides for the
// address (ORV_RELEASE_URL), the key (ORV_RELEASE_PUBKEY) and the npm
// registry (ORV_NPM_REGISTRY_URL): a variable
// that is set wins even when empty, so a test can name "no server". Each
// call reads the environment afresh; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::update {

// The release server's base address without a trailing "/"; empty when
// this build has none and ORV_RELEASE_URL does not name one.
std::string ReleaseBaseURL();

// <base>/cli/latest.json, the latest published version; empty without a base.
std::string LatestVersionURL();

// <base>/cli/<version>/<file>; empty without a base.
std::string ReleaseFileURL(std::string_view version, std::string_view file);

// The 32-byte Ed25519 public key that signs checksums.sha256; an error when
// none is configured or the configured text is not 64 hexadecimal digits.
[[nodiscard]] base::Result<std::string> ReleasePublicKey();

// The installer site's address (may be empty in a build without one).
std::string InstallerSiteURL();

// The program's npm package, a scoped name.
std::string NpmPackageName();

// The npm registry asked for the latest published version: the build
// setting (none by default: no check), overridden by
// ORV_NPM_REGISTRY_URL; without a trailing "/", empty for none.
std::string NpmRegistryURL();
// The registry's metadata document of NpmPackageName() (the scope's "/"
// escaped as the registry expects); empty without a registry.
std::string NpmPackageMetadataURL();

// Operating system and architecture as the release server names them:
// "linux-x64", "linux-arm64", or "linux-<machine>" elsewhere.
std::string PlatformKey();

// True for the platform keys archives are published for.
bool PlatformPublished(std::string_view key);

}  // namespace orv::update
