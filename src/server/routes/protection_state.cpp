// The protection verdict for the dashboard's banner: the daemon, the
// governance mode, the calling AI client's adapter, the rule files, pending
// approvals, a short setup check and the maintenance counts, gathered afresh
// on every request and handed to the verdict. Never answers an error: each
// source falls back to its most cautious reading.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/time.h"
#include "config/adapters.h"
#include "config/hookwiring.h"
#include "config/paths.h"
#include "config/settings.h"
#include "db/conn.h"
#include "protection/protection.h"
#include "server/daemonlink.h"
#include "server/posture.h"
#include "server/router.h"
#include "server/routes/audit.h"
#include "server/routes/setup.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// The calling client and whether its adapter is both active and healthy.
std::pair<std::string, bool> statsProtectionActiveAdapter() {
  const std::string id = config::DetectClient();
  if (id.empty()) return {"", false};
  for (const config::AdapterListRow& row : config::buildAdapterList(id, config::ReadActiveClientPin())) {
    if (row.id == id) return {id, row.healthy && row.active};
  }
  return {id, false};
}

int64_t statsProtectionRulesTotal(Router& router) {
  const std::string global = config::Path("rules");
  std::string primary = router.store().RulesDir();
  if (primary.empty()) primary = global;
  int64_t total = statsCountRules(primary);
  if (primary != global) total += statsCountRules(global);
  return total;
}

std::string statsProtectionSetupOverall(Router& router, const base::Cancellation* cancel,
                                        const std::string& daemonStatus, int64_t rulesTotal) {
  bool warn = false, fail = false;
  const config::HookWiring w = config::CheckHookWiring(base::CurrentDir());
  if (!w.UserWired && !w.ProjectWired && !w.LocalWired) warn = true;
  if (rulesTotal == 0) warn = true;
  if (daemonStatus == "degraded") {
    warn = true;
  } else if (daemonStatus != "running") {
    fail = true;
  }
  if (db::Conn* conn = router.storeConn(); conn == nullptr) {
    warn = true;
  } else {
    auto rows = conn->Query(cancel, "SELECT COUNT(*) FROM rules", {});
    const int64_t* n = rows && rows->rows.size() == 1 && !rows->rows[0].empty()
                           ? std::get_if<int64_t>(&rows->rows[0][0])
                           : nullptr;
    if (n == nullptr) {
      fail = true;
    } else if (*n == 0) {
      warn = true;
    }
  }
  return fail ? "fail" : warn ? "warn" : "ok";
}

std::pair<int64_t, int64_t> statsProtectionMaintenanceCounts(Router& router,
                                                             const base::Cancellation* cancel,
                                                             const std::string& daemonStatus) {
  const int64_t critical =
      daemonStatus == "error" || daemonStatus == "stopped" || daemonStatus == "starting" ? 1 : 0;
  int64_t warning = daemonStatus == "degraded" ? 1 : 0;
  if (db::Conn* conn = router.storeConn()) {
    if (setupCount(conn, cancel, "SELECT COUNT(*) FROM audit_log") > setupAuditRowLimit()) ++warning;
  }
  return {critical, warning};
}

protection::Signals statsProtectionSignals(Router& router, const base::Cancellation* cancel) {
  protection::Signals s;
  s.DaemonStatus = setupResolvedDaemonStatus(router);
  std::tie(s.ActiveAdapter, s.AdapterHealthy) = statsProtectionActiveAdapter();
  s.RulesTotal = statsProtectionRulesTotal(router);
  std::tie(s.MaintenanceCritical, s.MaintenanceWarning) =
      statsProtectionMaintenanceCounts(router, cancel, s.DaemonStatus);
  s.Mode = evalModeReadState().mode;
  s.PendingApprovals = router.store().PendingCount();
  s.SetupOverall = statsProtectionSetupOverall(router, cancel, s.DaemonStatus, s.RulesTotal);
  s.DashboardAlive = true;  // this service is the one answering
  return s;
}

}  // namespace

OrderedJson statsProtectionState(Router& router, const base::Cancellation* cancel) {
  OrderedJson out = protection::ReportValue(protection::Evaluate(statsProtectionSignals(router, cancel)));
  out["generated_at"] = base::UnixMillis(base::Now());
  return out;
}

}  // namespace orv::server
