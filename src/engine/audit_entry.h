// The hand-over record of one audit row inside an evaluator that queues its
// audit writes (the daemon): what was asked, what was decided and for whom.
// The writer turns it into a store row (db::AuditEntry). Plain value type.
#pragma once

#include <cstdint>
#include <string>

namespace orv::engine {

struct AuditEntry {
  std::string Tool;       // "tool"
  std::string Input;      // "input": raw JSON bytes of the tool input
  std::string RuleID;     // "ruleId"
  std::string Decision;   // "decision"
  int64_t DurationNs = 0; // "durationNs"
  std::string Source;     // "source"
  std::string Client;     // "client"
  std::string SessionID;  // "sessionId"
  std::string UserID;     // "userId"

  bool operator==(const AuditEntry&) const = default;
};

}  // namespace orv::engine
