// The endpoint ownership lease: a folder next to the socket,
// "<socket>.owner", holding owner.json that names the owning process. The
// folder only ever appears whole (a written candidate is renamed onto the
// lease path without replacing), so of several racing daemons exactly one
// wins; a lease whose owner is proven dead by its process identity is
// captured and removed. The lease's nonce proves ownership of the endpoint.
// Functions are safe from any thread; a lease value belongs to its daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace orv::daemon::detail {

// Class of a recorded process.
enum class daemonPIDStatus { kStale = 0, kLive = 1, kUnknown = 2 };
const char* statusText(daemonPIDStatus s);

struct daemonOwnershipRecord {
  std::string Birth;
  std::string Cwd;
  std::string Executable;
  std::string Nonce;
  int64_t PID = 0;
  int64_t Version = 1;
  std::string Workspace;

  bool operator==(const daemonOwnershipRecord&) const = default;
};

struct daemonOwnershipLease {
  std::string path;  // the lease folder
  daemonOwnershipRecord record;
  bool recoveredStaleOwner = false;
};

std::string daemonOwnershipPath(const std::string& socket_path);

// The process identity token: the start time in clock ticks after boot as
// 16 lower-case hex digits; nullopt when the process cannot be read.
std::optional<std::string> processBirthToken(int pid);

// Stale when the process is gone or is another process (other birth token),
// live when it is a running daemon of this program for that workspace,
// unknown when neither can be proven.
daemonPIDStatus classifyProcessIdentity(int64_t pid, const std::string& birth,
                                        const std::string& workspace, const std::string& cwd,
                                        const std::string& executable);

// True when a connection to the socket succeeds within 500 ms.
bool socketAlreadyLiveAt(const std::string& socket_path);
// True when a connection succeeds before window ends, dialling again while
// the socket does not exist yet or does not listen yet: a daemon that won
// the lease a moment ago answers soon.
bool socketAnswersWithin(const std::string& socket_path, std::chrono::milliseconds window);
// True when another daemon process of this workspace runs (the caller and
// its ancestors aside), by the process reaper's sibling scan.
bool liveWorkspaceDaemonPresent();

// Captures of dead owners' leases left by an acquirer that crashed are
// removed by the next acquisition once they are this old.
inline constexpr std::chrono::seconds kStaleCaptureMaxAge{300};
// Removes every "<lease>.stale.*" whose modification time is at least
// kStaleCaptureMaxAge before now; failures are ignored.
void sweepOrphanedStaleOwnershipCaptures(const std::string& lease_path, base::TimePoint now);

// Removes the candidate folders (".<lease>.<nonce>.candidate") that an
// acquirer killed before it published left beside the lease, and the
// captures ("<lease>.release.<nonce>") of an owner killed while releasing:
// those whose record names a process that is gone (or is another process
// now), and those without a readable record once kStaleCaptureMaxAge old.
// Those of a live process, and this process's own, stay. Failures are
// ignored. Called by the lease holder.
void sweepStaleOwnershipCandidates(const std::string& lease_path, const std::string& own_nonce,
                                   base::TimePoint now);

[[nodiscard]] base::Result<daemonOwnershipLease> acquireDaemonOwnership(
    const std::string& socket_path);
// The same for a daemon that worked out its workspace already: its lease,
// PID record and endpoint folder must name one workspace, and the hash can
// move while it starts (its first folders can make the data home that
// decides the project root).
[[nodiscard]] base::Result<daemonOwnershipLease> acquireDaemonOwnership(
    const std::string& socket_path, const std::string& workspace);
bool verify(const std::optional<daemonOwnershipLease>& lease);
[[nodiscard]] base::Status release(const daemonOwnershipLease& lease);
// Removes a lease left by a dead owner when no daemon of the workspace
// answers or runs; true when it removed one. See daemon/ownership.h.
[[nodiscard]] base::Result<bool> ClearStaleOwnership(const std::string& socket_path);

// The strict reader of owner.json (exact keys, each once, nothing after).
[[nodiscard]] base::Result<daemonOwnershipRecord> decodeOwnershipRecord(std::string_view text);
[[nodiscard]] base::Result<daemonOwnershipRecord> readOwnershipRecord(const std::string& folder);
std::string encodeOwnershipRecord(const daemonOwnershipRecord& r);
bool validOwnershipNonce(std::string_view nonce);

}  // namespace orv::daemon::detail
