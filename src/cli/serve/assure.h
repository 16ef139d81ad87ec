// Daemon assurance for `orv serve`: one pass makes sure the workspace's
// evaluation daemon runs (stopping one of another version, clearing an
// ownership lock a dead daemon left, starting `orv daemon --ns=<hash>`
// detached with its output in the daemon log, and waiting up to 8 s for it
// to answer). A pass that does not end with a live daemon is recorded in
// run/<workspace hash>/daemon-spawn.json, which is deleted as soon as one
// answers. Passes are serialised by serveEnsureDaemonSerialized
// (watchdog.h). Every function is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::cli {

// The spawn-status record, daemon-spawn.json (JSON indented by two spaces).
struct daemonSpawnStatus {
  std::string attempted_at;  // RFC 3339, UTC
  int64_t pid = 0;           // a started daemon that did not answer
  std::string spawn_error;   // why none could be started
  std::string log_path;
  bool watchdog_gave_up = false;
  int64_t watchdog_attempts = 0;
};

// One assurance pass. Fails only when no daemon could be started; a daemon
// that started but stays silent is recorded, not returned.
[[nodiscard]] base::Status serveEnsureDaemon();

// The service's stop: from serveForbidDaemonSpawns on no pass starts a
// daemon (one that is running ends without doing so). serveStopDaemon
// forbids too, stops the workspace's daemon through its socket and then
// ends every daemon this service started that still runs, also one too
// early in its start-up to answer; it waits up to 5 s for them to go.
void serveForbidDaemonSpawns();
void serveStopDaemon(std::ostream& out);

// Stops a live daemon whose version differs from this program's (any live
// daemon in a run from source, ORV_SOURCE_ENTRY set).
void serveSweepOrphanDaemons();

// The version a live daemon reports to {"__cmd":"metrics"} within timeout;
// empty when none answers usefully ("version" and "orv_version" that
// differ count as no daemon).
std::string serveProbeDaemonSocket(std::chrono::milliseconds timeout);

std::string daemonSpawnStatusPath();  // <data home>/run/<workspace hash>/daemon-spawn.json
// Replaced whole (folder 0755, file 0644); failures are silent.
void writeDaemonSpawnStatus(const daemonSpawnStatus& st);
void clearDaemonSpawnStatus();
// None when the file is missing or does not decode.
std::optional<daemonSpawnStatus> readDaemonSpawnStatus();

// The daemon log made ready for a child: its folder created, a log over
// 1 MiB moved to "<log>.1", the file created 0644. The path, or empty when
// the log cannot be opened (the child's output is then discarded).
std::string serveOpenDaemonLog();

// This process's environment without a debugging inspector's settings.
std::vector<std::string> serveEnvWithoutInspector();

// The refusal of an ownership lock that cannot be cleared, with the advice
// that fits it.
base::Error serveOwnershipWedgeError(const base::Error& err);

}  // namespace orv::cli
