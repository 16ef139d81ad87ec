// The store row the daemon writes for one audit entry, and the simplest
// audit writer: it inserts each entry into the store in the caller's task.
// Thread-safe (the store serialises its statements).
#pragma once

#include <atomic>

#include "daemon/daemon.h"
#include "db/audit.h"
#include "engine/audit_entry.h"

namespace orv::daemon::detail {

// The store row for an entry at the time it is persisted: a new id, "{}" for
// an empty input, NULL for empty texts and a zero duration, the daemon's
// ORV_SESSION_ID, ORV_USER_ID and ORV_CLIENT_IP where the entry has none.
db::AuditEntry auditRow(const engine::AuditEntry& e, int64_t now_unix);

class syncAuditWriter final : public Auditer {
 public:
  explicit syncAuditWriter(db::DB* database) : database_(database) {}
  void Shutdown() override { stopped_.store(true); }
  void Write(const engine::AuditEntry& entry) override;

 private:
  db::DB* database_;
  std::atomic<bool> stopped_{false};
};

}  // namespace orv::daemon::detail
