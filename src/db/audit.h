// Audit rows: the insert record AuditEntry that every writer hands to
// DB::LogAudit, the read-back record AuditRow of the small audit queries, and
// the input truncation that bounds what one row stores. Plain value types;
// the functions here are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orv::db {

// Inputs longer than this are cut by TruncateAuditInput.
inline constexpr size_t kAuditInputMaxBytes = 8192;

// One row to insert into audit_log. An absent optional field is stored as NULL.
struct AuditEntry {
  std::string ID;  // chosen by the writer; the table's primary key
  std::string Tool;
  std::string Input;  // the tool input as JSON text; stored after TruncateAuditInput
  std::optional<std::string> RuleID;
  std::string Decision;
  int64_t Timestamp = 0;  // Unix seconds
  std::optional<int64_t> DurationNS;
  std::optional<std::string> Signature;  // never written: LogAudit stores NULL
  std::optional<int64_t> RulesEvaluated;
  std::optional<std::string> Source;
  std::optional<std::string> Client;
  std::optional<std::string> SessionID;
  std::optional<std::string> UserID;
  std::optional<std::string> RuleSource;
  std::optional<std::string> RuleSourceFile;
  std::optional<std::string> ShadowedRuleIDs;
  std::optional<std::string> AdapterVersion;
  std::optional<std::string> ClientIP;
  std::optional<int64_t> LinesAdded;
  std::optional<int64_t> LinesRemoved;
};

// One audit row as read back by QueryAuditRecent and QueryAuditByID.
struct AuditRow {
  std::string ID;
  std::string Tool;
  std::string Input;
  std::optional<std::string> RuleID;
  std::string Decision;
  int64_t Timestamp = 0;
  std::optional<int64_t> DurationNS;
  std::optional<std::string> Source;
  std::optional<std::string> Client;
  std::optional<std::string> SessionID;

  bool operator==(const AuditRow&) const = default;
};

// The row as a JSON record: keys id, tool, input, rule_id, decision,
// timestamp, duration_ns, source, client, session_id in that order; absent
// values are null.
base::json::OrderedJson AuditRowValue(const AuditRow& row);
std::string AuditRowJSON(const AuditRow& row);

// Inputs of at most kAuditInputMaxBytes come back unchanged. A longer one is
// cut back to a UTF-8 character boundary at or below that size and followed
// by "…[truncated <total bytes>B #<first 8 hex digits of its SHA-256>]".
std::string TruncateAuditInput(std::string_view input);

}  // namespace orv::db
