// The ask record the evaluation daemon keeps in pending_approvals for every
// ask verdict (DB::InsertAskApproval). Plain value type.
#pragma once

#include <cstdint>
#include <string>

namespace orv::db {

struct AskApproval {
  std::string ID;
  std::string Tool;
  std::string Input;
  std::string RuleID;
  std::string RuleMessage;
  std::string Source;
  int64_t CreatedAt = 0;  // Unix seconds
};

// Ask records are kept down to this many by the daemon (DB::TrimAskApprovals).
inline constexpr int64_t kAskApprovalsKept = 2000;

}  // namespace orv::db
