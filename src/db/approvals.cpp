/*
 * Writes ask records into pending_approvals and trims them down to the newest n.
 */
#include "db/db.h"

namespace orv::db {
namespace {

// A duplicate id is ignored without error; created_at and resolved_at both take CreatedAt, and
// prompt stays NULL.
constexpr std::string_view kInsertAsk =
    "INSERT OR IGNORE INTO pending_approvals (id, tool, input, rule_id, rule_message, prompt, "
    "decision, created_at, resolved_at, source) VALUES (?, ?, ?, ?, ?, NULL, 'ask', ?, ?, ?)";

// Ties on created_at keep the later insert.
constexpr std::string_view kTrimAsks =
    "DELETE FROM pending_approvals WHERE decision = 'ask' AND id NOT IN ("
    "SELECT id FROM pending_approvals WHERE decision = 'ask' "
    "ORDER BY created_at DESC, rowid DESC LIMIT ?)";

}  // namespace

base::Status DB::InsertAskApproval(const AskApproval& ask) {
  Conn* c = SQLDB();
  if (c == nullptr) return base::Ok();
  auto r = c->Exec(kInsertAsk, {ask.ID, ask.Tool, ask.Input, ask.RuleID, ask.RuleMessage,
                                ask.CreatedAt, ask.CreatedAt, ask.Source});
  // With no connection, or with a closed store, these calls report success.
  if (!r && !base::Is(r.error(), kClosed)) {
    return base::FailWrap(r.error(), "db.InsertAskApproval");
  }
  return base::Ok();
}

base::Status DB::TrimAskApprovals(int64_t n) {
  Conn* c = SQLDB();
  // A count of zero or less deletes nothing. With n=2000 and 2005 ask rows, the 5 oldest by
  // created_at, then rowid, go.
  if (n <= 0 || c == nullptr) return base::Ok();
  auto r = c->Exec(kTrimAsks, {n});
  if (!r && !base::Is(r.error(), kClosed)) return base::FailWrap(r.error(), "db.TrimAskApprovals");
  return base::Ok();
}

}  // namespace orv::db
