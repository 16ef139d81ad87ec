// The pending-audit file (pending_audit.jsonl in the data home): one JSON
// object per line for a call whose audit row could not reach the store. A
// hook writes {"client","input","source","tool"} when no evaluator answered;
// the daemon's audit writer adds the rows it had to set aside, with their
// verdict. The next daemon start imports the file. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/audit_entry.h"

namespace orv::daemon::detail {

// Keeps the lines of an import that is running (or that a crash cut short)
// apart from lines appended meanwhile.
inline constexpr std::string_view kPendingAuditImportingSuffix = ".importing";

// One line (line feed included) for an entry that happened at unix_seconds
// (0: unknown). Keys in ascending order, empty ones left out; the input is
// embedded compacted, so the line holds no line feed of its own.
std::string pendingAuditLineFor(const engine::AuditEntry& e, int64_t unix_seconds);

// Appends the line to path (owner-only when created), creating its folder.
[[nodiscard]] base::Status appendPendingAudit(const std::string& path, std::string_view line);

}  // namespace orv::daemon::detail
