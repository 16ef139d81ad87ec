// How the store's read operations report failures: "<op>: %w" when the query
// itself fails, "<op> scan: %w" when a row does not read into its record, and
// "<op> rows: %w" when stepping fails after rows came back. Package-private.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "db/conn.h"

namespace orv::db::detail {

// Runs sql on c, calling scan(row) per row; scan reads through the Row's
// typed readers, whose first failure ends the query as a scan error.
template <typename ScanFn>
base::Status ReadRows(Conn& c, std::string_view sql, Args args, std::string_view op,
                      ScanFn&& scan) {
  bool saw_row = false;
  bool scan_failed = false;
  auto st = c.QueryEach(sql, args, [&](const Row& row) -> base::Status {
    saw_row = true;
    scan(row);
    if (!row.ok()) {
      scan_failed = true;
      return base::FailWrap(*row.error(), std::string(op) + " scan");
    }
    return base::Ok();
  });
  if (st || scan_failed) return st;
  return base::FailWrap(st.error(), saw_row ? std::string(op) + " rows" : std::string(op));
}

}  // namespace orv::db::detail
