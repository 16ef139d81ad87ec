// The pending-audit file (pending_audit.jsonl in the data home): one JSON
// object per line for a call whose audit row could not reach the store. A
// hook writes {"client","input","source","tool"} when no evaluator answered;
// the daemon's audit writer adds the rows it had to set aside, with their
// verdict. The next daemon start imports the file. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/audit_entry.h"

namespace orv::daemon::detail {

// Keeps the lines of an import that is running (or that a crash cut short)
// apart from lines appended meanwhile.
inline constexpr std::string_view kPendingAuditImportingSuffix = ".importing";

// One line (line feed included) for an entry that happened at unix_seconds
// (0: unknown), with the row id it is stored under (empty: none yet). Keys
// in ascending order, empty ones left out; the input is embedded as it is
// when it is one line of JSON (inputIsJSON: known to be JSON, as a request's
// input is), else compacted, so the line holds no line feed of its own. The
// audit journal's lines have the same form.
std::string pendingAuditLineFor(const engine::AuditEntry& e, int64_t unix_seconds,
                                std::string_view id = {}, bool inputIsJSON = false);

// The same line as head + input + tail. An input that goes in as it is
// stays a view of the entry's (so a long one is written without a copy);
// otherwise head holds it and input is empty.
struct pendingAuditLineParts {
  std::string head;
  std::string_view input;
  std::string tail;
  bool empty() const { return head.empty() && input.empty() && tail.empty(); }
};
pendingAuditLineParts pendingAuditLinePartsFor(const engine::AuditEntry& e, int64_t unix_seconds,
                                               std::string_view id, bool inputIsJSON);

// One entry read back from a pending-audit or journal line.
struct auditLine {
  engine::AuditEntry entry;
  int64_t at = 0;   // Unix seconds it happened; 0: unknown
  std::string id;   // the row id the line names; for a line without one
                    // (a hook's), an id derived from the line and its place
                    // in the file, the same on every reading of that file
};
// Calls fn for every line of the file at path that decodes into an entry
// with a tool, in order; a line longer than kMaxPendingAuditLine is skipped
// (and logged) without being held in memory. False when the file cannot be
// opened.
bool readAuditLines(const std::string& path, const std::function<void(auditLine)>& fn);

// Appends the line to path (owner-only when created), creating its folder.
// Appenders and the import share one protocol: an appender writes under an
// exclusive flock of the file it opened, and only while path still names
// that file; the import moves the file away and then takes its lock once.
// So no line lands in a file the import has read to its end.
[[nodiscard]] base::Status appendPendingAudit(const std::string& path, std::string_view line);

// The file at path opened for appending, locked, and still named path; a
// file moved away meanwhile is let go and the name opened again, at most
// kPendingAppendAttempts times. The caller writes, then closes (unlocks).
inline constexpr int kPendingAppendAttempts = 16;
[[nodiscard]] base::Result<int> openPendingAuditForAppend(const std::string& path);

}  // namespace orv::daemon::detail
