// Today's headline numbers for the dashboard's header: the audit rows since
// local midnight, how many of those were blocked and asked, and every row
// of the log. Always 200; a missing store or a failed query gives zeros.
#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/time.h"
#include "db/db.h"
#include "server/respond.h"
#include "server/router.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// 00:00:00 today in the machine's time zone, in Unix seconds.
int64_t countersJSONMidnightSec() { return base::LocalMidnightUnix(base::UnixSeconds(base::Now())); }

}  // namespace

void Router::handleCountersJSON(Response& w, const Request&) {
  int64_t today = 0, blocked = 0, asked = 0, total = 0;
  if (db::Conn* conn = storeConn(); conn != nullptr) {
    const auto cancel = requestCancellation(w);
    const int64_t midnight = countersJSONMidnightSec();
    // The (timestamp, decision) index covers the whole query: the day's
    // rows are read from it alone, never from the table.
    auto st = conn->QueryEach(cancel.get(),
                              "SELECT COUNT(*), COALESCE(SUM(decision = 'block'), 0), "
                              "COALESCE(SUM(decision = 'ask'), 0) "
                              "FROM audit_log INDEXED BY idx_audit_ts_decision WHERE timestamp >= ?",
                              {midnight}, [&](const db::Row& row) -> base::Status {
                                const int64_t n = row.Int(0), b = row.Int(1), a = row.Int(2);
                                if (row.ok()) today = n, blocked = b, asked = a;
                                return base::Ok();
                              });
    (void)st;  // a failure leaves the day's numbers at 0
    st = conn->QueryEach(cancel.get(), "SELECT COUNT(*) FROM audit_log", {},
                         [&](const db::Row& row) -> base::Status {
                           const int64_t n = row.Int(0);
                           if (row.ok()) total = n;
                           return base::Ok();
                         });
    (void)st;
  }
  OrderedJson j = OrderedJson::object();
  j["evals_today"] = today;
  j["blocked_today"] = blocked;
  j["asked_today"] = asked;
  j["total_evals"] = total;
  writeJSON(w, 200, j);
}

}  // namespace orv::server
