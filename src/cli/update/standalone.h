// The standalone update: the release archive of a version is downloaded
// from the release server, its checksum file's Ed25519 signature and then
// the archive's SHA-256 are verified, the archive is unpacked (regular
// files and folders only) into a scratch folder, the current executable is
// kept as <name>.prev for rollback and the new one is moved into place by
// rename. Also the file routines the standalone rollback reuses. One
// command thread runs these.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/update/context.h"

namespace orv::cli {

// The refusal for a checksum file whose signature is missing or wrong, or
// when no release key is configured.
inline constexpr std::string_view kChecksumSignatureRefusal =
    "checksums.sha256 signature does not verify — refusing to install";

// Updates the install at ctx.exec_path to version (callers come here only
// for a newer version or with force). Failures before the placement leave
// the install as it was, print the failure report and end with exit 1.
[[nodiscard]] base::Status updateStandalone(UpdateContext& ctx, const std::string& version,
                                            bool force);

// The most a release download may bring: an endless or oversized answer
// ends the download with an error instead of filling memory.
inline constexpr size_t kArchiveMaxBytes = size_t{512} << 20;
inline constexpr size_t kChecksumMaxBytes = size_t{1} << 20;
inline constexpr size_t kSignatureMaxBytes = 4096;

// GET with a time-out for the whole exchange; any status outside 200..299
// is the error "tarball HTTP <status>", and an answer of more than
// max_bytes fails as soon as it passes that size.
[[nodiscard]] base::Result<std::string> updateHTTPGetBytes(const std::string& url,
                                                           std::chrono::milliseconds timeout,
                                                           size_t max_bytes);

// The signature is the 64-byte Ed25519 signature of the checksum file by
// the release key; anything else is kChecksumSignatureRefusal.
[[nodiscard]] base::Status updateVerifyChecksumSignature(std::string_view checksums,
                                                         std::string_view signature);
// The archive's SHA-256 against the first two-field line naming it.
[[nodiscard]] base::Status updateVerifyCDNChecksum(std::string_view archive,
                                                   std::string_view checksums,
                                                   std::string_view archive_name);

// Copies source over destination by way of <destination>.new-<pid>, the
// old file keeping a second name <destination>.old-<pid>; the final step is
// one rename, so the destination is never missing, and a failed rename
// leaves it as it was.
[[nodiscard]] base::Status updatePlaceFileAtomically(const std::string& source,
                                                     const std::string& destination);
// Copies the bytes and the permission bits.
[[nodiscard]] base::Status updateCopyFile(const std::string& source,
                                          const std::string& destination);
// Copies a tree of folders and regular files; errors are skipped.
void updateCopyDir(const std::string& source, const std::string& destination);
// Deletes the left-over <exe_name>.new-<digits> and <exe_name>.old-<digits>
// of earlier updates in folder; other programs' files are left alone.
void updateSweepStaleArtifacts(const std::string& folder, std::string_view exe_name);

}  // namespace orv::cli
