// What the setup checklist, the protection verdict and the maintenance
// notices share: file probes and the per-client wiring view, the rule-file
// count, process liveness from PID files, the store's row counts and the
// audit-limit test. Everything here only reads; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace orv::base {
class Cancellation;
}
namespace orv::db {
class Conn;
}

namespace orv::server {

class Router;

// ---- file probes and client wiring ----

// {"path", "exists"} and, for a path that exists (links followed), its
// "size" and "modified_at" (Unix milliseconds). Keys sorted.
base::json::Json statsProbeFile(const std::string& path);
// The configuration files of one AI client, in a fixed order; empty for a
// client without any. cwd may be empty (the paths then stay relative).
std::vector<std::string> statsAdapterArtifactPaths(std::string_view id, const std::string& cwd,
                                                   const std::string& home);
// The probes of those files, each with "orv_wired".
base::json::Json statsProbeAdapterArtifacts(std::string_view id, const std::string& cwd,
                                            const std::string& home);
// Whether an existing client file carries this program's wiring (its hook
// command, its MCP entry or its name), judged by the kind of file.
bool statsSniffOrvWiring(const std::string& path);
bool statsClaudeSettingsHasOrvHooks(const std::string& path);
bool statsMcpJsonHasOrvEntry(const std::string& path);
// Every client but "generic" with its detection, health, activity, files
// and a status ("ok" wired, "warn" present but not wired, "skip").
base::json::Json statsBuildAdapterSetupList(const std::string& cwd);

// ---- counts and liveness ----

// Entries directly in folder that are not folders and end in ".rules".
int64_t statsCountRules(const std::string& folder);
// The dashboard service's PID and whether it is that service that runs:
// the PID file's process, checked against the owner record when the record
// names the same process.
std::pair<int64_t, bool> statsDashboardAlive();
// The one number of a COUNT query; 0 without a connection or on failure.
int64_t setupCount(db::Conn* conn, const base::Cancellation* cancel, std::string_view sql);
// The row limit the maintenance notice compares with ("maxRows" of the
// audit settings in force, 50,000 when below 1).
int64_t setupAuditRowLimit();
// The daemon's status as the Store last heard it, resolved by asking it.
std::string setupResolvedDaemonStatus(Router& router);

// The "Voice relay" check row for a voice-bridge status and its code.
base::json::OrderedJson statsVoiceRelayRow(const std::optional<base::json::OrderedJson>& status, int code);

// ---- the routes' bodies (shared with the benchmark and the verdict) ----

base::json::OrderedJson statsSetupStatus(Router& router, const base::Cancellation* cancel);
base::json::OrderedJson statsMaintenanceNotices(Router& router, const base::Cancellation* cancel,
                                                const std::string& daemonStatus);
base::json::OrderedJson statsProtectionState(Router& router, const base::Cancellation* cancel);

void registerWizardRoutes(Router& router);

}  // namespace orv::server
