// The daemon's endpoint files next to its socket: the PID record that names
// the owning process and proves its identity (seven lines; other programs
// read the first as a bare PID), its atomic publication and read-back, the
// classification of the process a record names, and the clean-up of a dead
// daemon's files and of this daemon's own half-published endpoint. Every
// removal first checks that this daemon still holds its lease.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "daemon/internal/lease.h"

namespace orv::daemon::detail {

struct daemonPIDRecord {
  int64_t PID = 0;
  std::string Version;
  std::string Executable;
  std::string Workspace;
  std::string Birth;
  std::string Nonce;
  std::string Cwd;

  bool operator==(const daemonPIDRecord&) const = default;
};

std::string formatDaemonPIDRecord(const daemonPIDRecord& r);
[[nodiscard]] base::Result<daemonPIDRecord> parseDaemonPIDRecord(std::string_view text);
// A missing file fails with kNotExist.
[[nodiscard]] base::Result<daemonPIDRecord> readDaemonPIDRecord(const std::string& path);

// Whether path is a socket file on which nothing listens (a connection to it
// is refused at once).
bool socketFileUnanswered(const std::string& path);

// Whether anything (file, folder, link) exists at path, without following a link.
[[nodiscard]] base::Result<bool> regularPathExists(const std::string& path);

// The class of the process the PID record at pid_path names: stale when the
// record is missing or its process is gone, unknown for an unreadable record
// or one of another workspace.
daemonPIDStatus pidFileDaemonStatus(const std::string& pid_path, const std::string& workspace);

// Publishes this process's PID record under the held lease.
[[nodiscard]] base::Status writePidFile(const std::string& pid_path, const std::string& version,
                                        const std::optional<daemonOwnershipLease>& lease);

// The PID record is written to "<prefix><pid>-<birth token>-<random>" in
// its folder and then renamed into place.
inline constexpr std::string_view kPIDTempPrefix = ".daemon-pid-";
// Removes the PID record temporaries that a daemon killed while publishing
// left: those whose writer is gone (or is another process now), and those
// whose name names no writer once kStaleCaptureMaxAge old. Failures are
// ignored. Called by the lease holder.
void sweepStalePIDTemporaries(const std::string& pid_path, base::TimePoint now);

// Removes the links "<legacy path>.tmp-<pid>-<sequence>" that a daemon
// killed while pointing the legacy path at itself left, once that pid no
// longer runs. Failures are ignored.
void sweepStaleLegacyLinkTemporaries(const std::string& legacy_path);

// Replaces final_path by tmp_path in one step and returns once the change
// is on disk.
[[nodiscard]] base::Status daemonAtomicReplacePIDFile(const std::string& tmp_path,
                                                      const std::string& final_path);

// Removes a dead daemon's socket and PID record.
[[nodiscard]] base::Status cleanupStaleEndpoint(const std::string& socket_path,
                                                const std::string& pid_path,
                                                const std::string& workspace,
                                                const std::optional<daemonOwnershipLease>& lease);

// Removes this daemon's own socket after its PID record could not be
// published and its listener was closed.
[[nodiscard]] base::Status cleanupUnpublishedEndpoint(
    const std::string& socket_path, const std::string& pid_path,
    const std::optional<daemonOwnershipLease>& lease, bool listener_closed);

// Points the legacy socket path (evald.sock in the data home) at
// socket_path with a symbolic link, unless it is socket_path itself or a
// daemon answers there. Every failure is silent; the next call retries.
void installLegacySymlink(const std::string& legacy_path, const std::string& socket_path);
// Whether the legacy path is a symbolic link whose target is exactly
// socket_path (never when the two are the same path).
bool legacySymlinkPointsAt(const std::string& legacy_path, const std::string& socket_path);

}  // namespace orv::daemon::detail
