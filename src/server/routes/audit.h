// What the audit and statistics route families share: bounded whole-number
// query parameters, the numeric reading of decoded JSON values, the daemon
// log's location, line splitting, the throttled warning for the `project`
// filter that is accepted but not applied, the audit settings file and the
// masking of secrets in audit text. Pure functions (the warning keeps one
// process-wide time, replaced atomically); safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::base {
class Cancellation;
}
namespace orv::db {
class Conn;
}

namespace orv::server {

// A query parameter as a whole number: empty, unparsable (blanks around the
// number included), NaN or infinite text gives def; otherwise the number is
// rounded down, 0 gives def, and the result is clamped into [min, max].
int64_t auditClampInt(std::string_view text, int64_t def, int64_t min, int64_t max);
int64_t auditClampInt64(std::string_view text, int64_t def, int64_t min, int64_t max);

// Whether a decoded JSON value is a usable number (a finite integer or
// float; never a string, bool or null), and its value.
std::optional<double> auditNumber(const base::json::OrderedJson* value);

// The daemon's log file: DaemonLogPath, or evald.log directly in the data
// home when only that older one exists.
std::string auditEvaldLogPath();

// The pieces of text between line feeds that are not empty (nothing trimmed).
std::vector<std::string> auditNonEmptyLines(std::string_view text);
inline std::vector<std::string> statsNonEmptyLines(std::string_view text) {
  return auditNonEmptyLines(text);
}

// At most one line in any 5 s for the whole process, on standard error, when
// project is neither empty nor "all".
void warnUnsupportedProjectFilter(std::string_view caller, std::string_view project);

// ---- audit settings (audit-config.json) ----

inline constexpr int64_t kAuditDefaultMaxRows = 50'000;
inline constexpr int64_t kAuditDefaultAbsoluteMaxRows = 500'000;
inline constexpr double kAuditDefaultRetentionHours = 24;

struct auditClampRange {
  double Min = 0, Max = 0;
};
inline constexpr auditClampRange kAuditMaxRowsRange{100, 100'000'000};
inline constexpr auditClampRange kAuditAbsoluteMaxRowsRange{1'000, 100'000'000};
inline constexpr auditClampRange kAuditRetentionRange{0, 87'600};
inline constexpr auditClampRange kAuditMaxBytesRange{1'000'000, 107'374'182'400};

struct auditConfig {
  int64_t MaxRows = kAuditDefaultMaxRows;
  int64_t AbsoluteMaxRows = kAuditDefaultAbsoluteMaxRows;
  double MinRetentionHours = kAuditDefaultRetentionHours;
  std::optional<int64_t> MaxBytes;  // none: no size budget
};
base::json::OrderedJson auditConfigJSON(const auditConfig& c);

// The settings from a table of members (others ignored): each member that
// is a number is rounded down (not the retention) and clamped; any other
// value, or none, gives the default; absoluteMaxRows is never below maxRows.
auditConfig auditValidateConfig(const base::json::OrderedJson& members);
// The settings in force, read from the file on every call; the defaults
// when it is missing, unreadable or not an object.
auditConfig auditLoadConfig();
// Writes the file atomically (0644, two-space indent, final line feed).
[[nodiscard]] base::Status auditSaveConfig(const auditConfig& c);
// Appends one line to audit-deletions.log when deleted > 0; never fails.
void auditRecordDeletion(std::string_view source, int64_t deleted, std::string_view detail);
std::string auditPruneMessage(int64_t pruned, int64_t remaining);

// The prune's deletions: at most kAuditPruneBatch rows per statement (each
// its own transaction), with a short pause between batches so that other
// connections' inserts get the write lock.
inline constexpr int64_t kAuditPruneBatch = 5'000;
inline constexpr std::chrono::milliseconds kAuditPruneBatchPause{25};
struct auditPruneResult {
  int64_t deleted = 0;  // rows of the batches that committed
  int64_t batches = 0;
  std::optional<base::Error> error;  // the batch that failed, if any
};
// Deletes up to excess of the oldest rows (timestamp, then rowid), only
// those stamped before cutoffSec when it is given.
auditPruneResult auditPruneOldest(db::Conn& conn, const base::Cancellation* cancel, int64_t excess,
                                  std::optional<int64_t> cutoffSec);
// Bytes of payload in the pages of audit_log and its indexes; nullopt when
// the page statistics cannot be read.
std::optional<int64_t> auditLogBytes(db::Conn& conn, const base::Cancellation* cancel);
// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string auditGroupThousands(int64_t n);

// ---- statistics helpers ----

// Replaces API keys, access tokens and bearer credentials with
// "[REDACTED_SECRET]" ("Bearer [REDACTED_SECRET]" when the match begins
// with "Bearer ").
std::string statsMaskSecrets(std::string_view text);
// Empty gives def; otherwise the trimmed text as a decimal integer with an
// optional sign, def when it does not parse or is 0.
int64_t statsParseIntDefault(std::string_view text, int64_t def);
// The session id without hyphens, cut to 8 characters.
std::string statsAgentIDFromSessionID(std::string_view sessionID);
struct statsSessionKey {
  std::string client, agentID;
  bool ok = false;
};
// "<client>:<agent id>", split at the first colon; not well formed when
// there is none or it is the first or last character.
statsSessionKey statsParseSessionKey(std::string_view key);

}  // namespace orv::server
