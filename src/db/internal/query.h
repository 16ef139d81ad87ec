// How the store's read operations report failures: "<op>: %w" when the query
// itself fails, "<op> scan: %w" when a row does not read into its record, and
// "<op> rows: %w" when stepping fails after rows came back. Package-private.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "db/conn.h"

namespace orv::db::detail {

// Runs a query through run(fn), which calls fn per row, and calls scan(row)
// per row; scan reads through the Row's typed readers, whose first failure
// ends the query as a scan error. run is the caller's own way to run it (DB,
// on a connection it holds already).
template <typename RunFn, typename ScanFn>
base::Status ReadRowsWith(RunFn&& run, std::string_view op, ScanFn&& scan) {
  bool saw_row = false;
  bool scan_failed = false;
  auto st = run([&](const Row& row) -> base::Status {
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

// The same for sql run on c.
template <typename ScanFn>
base::Status ReadRows(Conn& c, std::string_view sql, Args args, std::string_view op,
                      ScanFn&& scan) {
  return ReadRowsWith([&](const RowFn& fn) { return c.QueryEach(sql, args, fn); }, op,
                      std::forward<ScanFn>(scan));
}

}  // namespace orv::db::detail
