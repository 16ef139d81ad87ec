#include "daemon/internal/audit_writer.h"

#include "base/crypto.h"
#include "base/platform.h"
#include "base/time.h"
#include "daemon/internal/log.h"
#include "db/db.h"

namespace orv::daemon::detail {

namespace {

std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> orEnv(std::string_view s, const char* env) {
  if (!s.empty()) return std::string(s);
  return nonEmpty(base::Getenv(env));
}

}  // namespace

db::AuditEntry auditRow(const engine::AuditEntry& e, int64_t now_unix) {
  db::AuditEntry row;
  row.ID = base::NewUUIDv4();
  row.Tool = e.Tool;
  row.Input = e.Input.empty() ? "{}" : e.Input;
  row.Decision = e.Decision;
  row.Timestamp = now_unix;
  row.Source = nonEmpty(e.Source);
  row.RuleID = nonEmpty(e.RuleID);
  row.Client = nonEmpty(e.Client);
  if (e.DurationNs != 0) row.DurationNS = e.DurationNs;
  row.SessionID = orEnv(e.SessionID, "ORV_SESSION_ID");
  row.UserID = orEnv(e.UserID, "ORV_USER_ID");
  row.ClientIP = nonEmpty(base::Getenv("ORV_CLIENT_IP"));
  return row;
}

void syncAuditWriter::Write(const engine::AuditEntry& entry) {
  if (stopped_.load() || database_ == nullptr) return;
  auto st = database_->LogAudit(auditRow(entry, base::UnixSeconds(base::Now())));
  if (!st) {
    logf("orv: audit persist failed (tool={} decision={}): {}", entry.Tool, entry.Decision,
         st.error().message());
  }
}

}  // namespace orv::daemon::detail
