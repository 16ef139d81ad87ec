// Audit-log rotation with its thresholds as parameters, so tests can run the
// same loops on small tables. DB::RotateAuditLog uses the defaults.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/time.h"
#include "db/conn.h"

namespace orv::db::detail {

struct RotationLimits {
  int64_t row_cap = 500000;   // tier 1: never more rows than this after a pass
  int64_t soft_cap = 50000;   // tier 2: above this, old rows go
  int64_t max_age_s = 86400;  // tier 2: rows older than this may go
  int64_t batch = 5000;       // rows per DELETE statement, both tiers
};

// What a pass did: DELETE statements run and rows removed, per tier.
struct RotationStats {
  int tier1_statements = 0;
  int64_t tier1_rows = 0;
  int tier2_statements = 0;
  int64_t tier2_rows = 0;
};

[[nodiscard]] base::Result<RotationStats> RotateAuditLog(Conn& c, const RotationLimits& limits,
                                                         const base::TimeSource& clock);

}  // namespace orv::db::detail
