/*
 * Persists baselines and drift events in one table, config_integrity. row_kind separates one
 * 'baseline' row per path, keyed by baselineID, from any number of 'drift' rows, and every query
 * is limited to this store's domain. Each method succeeds or returns empty results when no
 * connection exists. Methods that change drift state run their statements in one transaction, so
 * drift rows and the baseline row agree. Readers ignore query errors and return whatever rows were
 * collected.
 */
#include "configguard/store.h"

#include "base/text.h"
#include "base/time.h"
#include "db/conn.h"
#include "db/db.h"

namespace orv::configguard {
namespace {

// The "configguard: " prefix produced here is what LoadBaselines checks to avoid wrapping an error
// twice.
base::Error wrapPath(const base::Error& cause, std::string_view what, std::string_view path) {
  return base::Wrap(cause, fmt::format("configguard: {} {}", what, base::Quote(path)));
}

// The drift row both MarkDrift and AutoAdvanceBaseline insert.
constexpr std::string_view kInsertDrift =
    "INSERT INTO config_integrity (id, row_kind, path, sha256_baseline, sha256_last, size, mode,"
    " kind, harness, state, status, tamper_count, timestamp_created, timestamp_last_check,"
    " drift_kind, severity, resolved, domain)"
    " VALUES (?, 'drift', ?, ?, ?, 0, 0, '', '', ?, 'drift', 0, ?, ?, ?, ?, ?, ?)";

}  // namespace

std::string store::baselineID(std::string_view path) const {
  // The memory domain gets its own prefix so both domains can hold a baseline for the same path:
  // "/x" becomes "b:/x" or "mem:b:/x".
  return (domain_ == kDomainMemory ? "mem:b:" : "b:") + std::string(path);
}

// Null when no database is attached; every caller treats that as a successful no-op.
db::Conn* store::sqlDB() const { return db_ ? db_->SQLDB() : nullptr; }

base::Status store::UpsertBaseline(const baseline& b) const {
  db::Conn* c = sqlDB();
  if (!c) return base::Ok();
  // On conflict, id and timestamp_created keep their first values and every other column is
  // overwritten.
  auto r = c->Exec(
      "INSERT INTO config_integrity (id, row_kind, path, sha256_baseline, sha256_last, size, mode,"
      " kind, harness, state, status, tamper_count, timestamp_created, timestamp_last_check,"
      " drift_kind, severity, resolved, domain)"
      " VALUES (?, 'baseline', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', '', 0, ?)"
      " ON CONFLICT(id) DO UPDATE SET sha256_baseline = excluded.sha256_baseline,"
      " sha256_last = excluded.sha256_last, size = excluded.size, mode = excluded.mode,"
      " kind = excluded.kind, harness = excluded.harness, state = excluded.state,"
      " status = excluded.status, tamper_count = excluded.tamper_count,"
      " timestamp_last_check = excluded.timestamp_last_check",
      {baselineID(b.Path), b.Path, b.SHA256Baseline, b.SHA256Last, b.Size, b.Mode, b.Kind,
       b.Harness, b.State, b.Status, b.TamperCount, b.CreatedAt, b.LastCheckAt, dom()});
  if (!r) return base::Fail(wrapPath(r.error(), "upsert baseline", b.Path));
  return base::Ok();
}

base::Status store::UpdateAfterCheck(const std::string& path, std::string_view lastHash,
                                     std::string_view state, std::string_view status,
                                     int64_t nowMs) const {
  db::Conn* c = sqlDB();
  if (!c) return base::Ok();
  // Touches only this path's baseline row in this domain. If the row is missing, nothing changes
  // and no error is returned.
  auto r = c->Exec(
      "UPDATE config_integrity SET sha256_last = ?, state = ?, status = ?, timestamp_last_check = ?"
      " WHERE id = ? AND row_kind = 'baseline' AND domain = ?",
      {lastHash, state, status, nowMs, baselineID(path), dom()});
  if (!r) return base::Fail(wrapPath(r.error(), "update-after-check", path));
  return base::Ok();
}

loadedBaselines store::LoadBaselines() const {
  loadedBaselines out;
  db::Conn* c = sqlDB();
  if (!c) return out;
  // Rows are keyed by path. NULL columns become empty strings or zero, and the stored mode also
  // seeds BaselineMode. A row error stops the scan, but rows already read are still returned, with
  // err set.
  auto st = c->QueryEach(
      "SELECT path, sha256_baseline, sha256_last, size, mode, kind, harness, state, status,"
      " tamper_count, timestamp_created, timestamp_last_check FROM config_integrity"
      " WHERE row_kind = 'baseline' AND domain = ?",
      {dom()}, [&](const db::Row& row) -> base::Status {
        baseline b;
        b.Path = row.Text(0);
        b.SHA256Baseline = row.OptText(1).value_or("");
        b.SHA256Last = row.OptText(2).value_or("");
        b.Size = row.OptInt(3).value_or(0);
        b.Mode = b.BaselineMode = row.OptInt(4).value_or(0);
        b.Kind = row.OptText(5).value_or("");
        b.Harness = row.OptText(6).value_or("");
        b.State = row.OptText(7).value_or("");
        b.Status = row.OptText(8).value_or("");
        b.TamperCount = row.OptInt(9).value_or(0);
        b.CreatedAt = row.OptInt(10).value_or(0);
        b.LastCheckAt = row.OptInt(11).value_or(0);
        if (!row.ok()) {
          return base::Fail(base::Wrap(*row.error(), "configguard: scan baseline"));
        }
        out.rows[b.Path] = std::move(b);
        return base::Ok();
      });
  if (!st) {
    const base::Error& e = st.error();
    // Errors already carrying the prefix are passed through unchanged; others get one wrap.
    out.err = e.message().starts_with("configguard: ") ? e
                                                       : base::Wrap(e, "configguard: load baselines");
  }
  return out;
}

base::Status store::MarkDrift(std::string_view id, const std::string& path,
                              std::string_view driftKind, std::string_view severity,
                              std::string_view oldHash, std::string_view newHash,
                              std::string_view newState, int64_t nowMs) const {
  db::Conn* c = sqlDB();
  if (!c) return base::Ok();
  const std::string bid = baselineID(path), d = dom();
  auto st = c->WithTx([&](db::Tx& tx) -> base::Status {
    // A critical drift supersedes every open drift for the path. A warning supersedes only open
    // non-critical ones, so an open critical stays open until resolved.
    auto sup = severity == kSeverityCritical
                   ? tx.Exec("UPDATE config_integrity SET resolved = 1, timestamp_last_check = ?"
                             " WHERE row_kind = 'drift' AND domain = ? AND path = ? AND resolved = 0",
                             {nowMs, d, path})
                   : tx.Exec("UPDATE config_integrity SET resolved = 1, timestamp_last_check = ?"
                             " WHERE row_kind = 'drift' AND domain = ? AND path = ? AND resolved = 0"
                             " AND severity != 'critical'",
                             {nowMs, d, path});
    if (!sup) return base::FailWrap(sup.error(), "configguard: supersede prior drift");
    // The new drift row starts unresolved, with the accepted hash as sha256_baseline and the new
    // hash as sha256_last.
    auto ins = tx.Exec(kInsertDrift, {id, path, oldHash, newHash, newState, nowMs, nowMs, driftKind,
                                      severity, 0, d});
    if (!ins) return base::FailWrap(ins.error(), "configguard: insert drift event");
    // The baseline hash is left untouched; only status, last hash, state and the tamper count
    // move.
    auto bump = tx.Exec(
        "UPDATE config_integrity SET status = 'drift', sha256_last = ?, state = ?,"
        " tamper_count = tamper_count + 1, timestamp_last_check = ?"
        " WHERE id = ? AND row_kind = 'baseline' AND domain = ?",
        {newHash, newState, nowMs, bid, d});
    if (!bump) return base::FailWrap(bump.error(), "configguard: bump baseline on drift");
    return base::Ok();
  });
  return st;
}

base::Status store::ResolveDrift(const std::string& path, int64_t nowMs) const {
  db::Conn* c = sqlDB();
  if (!c) return base::Ok();
  const std::string bid = baselineID(path), d = dom();
  // Both statements in one transaction: resolved drift rows beside a
  // baseline row still saying "drift" would be a state no later step repairs.
  return c->WithTx([&](db::Tx& tx) -> base::Status {
    // Resolves every open drift for the path, critical ones included.
    auto r = tx.Exec(
        "UPDATE config_integrity SET resolved = 1"
        " WHERE row_kind = 'drift' AND domain = ? AND path = ? AND resolved = 0",
        {d, path});
    if (!r) return base::Fail(wrapPath(r.error(), "resolve drift events", path));
    auto b = tx.Exec(
        "UPDATE config_integrity SET status = 'ok', timestamp_last_check = ?"
        " WHERE id = ? AND row_kind = 'baseline' AND domain = ?",
        {nowMs, bid, d});
    if (!b) return base::Fail(wrapPath(b.error(), "clear baseline status", path));
    return base::Ok();
  });
}

base::Status store::AutoAdvanceBaseline(std::string_view id, const std::string& path,
                                        std::string_view driftKind, std::string_view severity,
                                        std::string_view oldHash, std::string_view newHash,
                                        std::string_view newState, int64_t nowMs) const {
  db::Conn* c = sqlDB();
  if (!c) return base::Ok();
  const std::string bid = baselineID(path), d = dom();
  // The event row is inserted already resolved (1) as history. Open drift rows for the path are
  // not superseded here.
  return c->WithTx([&](db::Tx& tx) -> base::Status {
    auto ins = tx.Exec(kInsertDrift, {id, path, oldHash, newHash, newState, nowMs, nowMs, driftKind,
                                      severity, 1, d});
    if (!ins) return base::FailWrap(ins.error(), "configguard: auto-advance insert drift");
    // Baseline and last hash both take the new hash, and the status returns to 'ok'.
    auto adv = tx.Exec(
        "UPDATE config_integrity SET sha256_baseline = ?, sha256_last = ?, state = ?,"
        " status = 'ok', tamper_count = tamper_count + 1, timestamp_last_check = ?"
        " WHERE id = ? AND row_kind = 'baseline' AND domain = ?",
        {newHash, newHash, newState, nowMs, bid, d});
    if (!adv) return base::FailWrap(adv.error(), "configguard: auto-advance baseline");
    return base::Ok();
  });
}

std::map<std::string, driftSummary> store::LatestOpenDriftByPath() const {
  std::map<std::string, driftSummary> out;
  db::Conn* c = sqlDB();
  if (!c) return out;
  // SQLite takes the plain columns from the row holding the MAX.
  (void)c->QueryEach(
      "SELECT path, drift_kind, severity, MAX(timestamp_created) FROM config_integrity"
      " WHERE row_kind = 'drift' AND domain = ? AND resolved = 0 GROUP BY path",
      {dom()}, [&](const db::Row& row) -> base::Status {
        // Gives, per path, the kind and severity of the newest open drift together with its
        // timestamp.
        driftSummary s{row.OptText(1).value_or(""), row.OptText(2).value_or(""),
                       row.OptInt(3).value_or(0)};
        if (!row.ok()) return base::Fail(*row.error());
        out[row.Text(0)] = std::move(s);
        return base::Ok();
      });
  return out;
}

std::map<std::string, int64_t> store::DriftCountsByPath() const {
  std::map<std::string, int64_t> out;
  db::Conn* c = sqlDB();
  if (!c) return out;
  (void)c->QueryEach(
      "SELECT path, COUNT(*) FROM config_integrity WHERE row_kind = 'drift' AND domain = ?"
      " GROUP BY path",
      {dom()}, [&](const db::Row& row) -> base::Status {
        int64_t n = row.Int(1);
        if (!row.ok()) return base::Fail(*row.error());
        out[row.Text(0)] = n;
        return base::Ok();
      });
  return out;
}

std::vector<driftHistoryRow> store::DriftHistory(const std::string& path) const {
  std::vector<driftHistoryRow> out;
  db::Conn* c = sqlDB();
  if (!c) return out;
  (void)c->QueryEach(
      "SELECT sha256_baseline, sha256_last, drift_kind, severity, state, timestamp_created"
      " FROM config_integrity WHERE row_kind = 'drift' AND domain = ? AND path = ?"
      " ORDER BY timestamp_created ASC",
      {dom(), path}, [&](const db::Row& row) -> base::Status {
        driftHistoryRow h{row.OptText(0).value_or(""), row.OptText(1).value_or(""),
                          row.OptText(2).value_or(""), row.OptText(3).value_or(""),
                          row.OptText(4).value_or(""), row.OptInt(5).value_or(0)};
        if (!row.ok()) return base::Fail(*row.error());
        out.push_back(std::move(h));
        return base::Ok();
      });
  return out;
}

base::Result<int64_t> store::PruneResolvedWarnings(int64_t cutoffMs) const {
  db::Conn* c = sqlDB();
  if (!c) return 0;
  // Removes only resolved warnings older than the cutoff; open rows and critical rows are kept.
  // Returns the number of rows deleted.
  auto r = c->Exec(
      "DELETE FROM config_integrity WHERE row_kind = 'drift' AND domain = ? AND resolved = 1"
      " AND severity = 'warning' AND timestamp_created < ?",
      {dom(), cutoffMs});
  if (!r) return base::FailWrap(r.error(), "configguard: prune resolved warnings");
  return r->rows_affected;
}

healthCounts store::HealthCounts() const {
  healthCounts h;
  db::Conn* c = sqlDB();
  if (!c) return h;
  const std::string d = dom();
  // Any error, empty result or non-integer first cell yields 0, so a failed count reads the same
  // as zero.
  auto one = [&](std::string_view sql, db::Args args) -> int64_t {
    auto r = c->Query(sql, args);
    if (!r || r->rows.empty() || r->rows[0].empty()) return 0;
    if (auto* v = std::get_if<int64_t>(&r->rows[0][0])) return *v;
    return 0;
  };
  // A rolling window of 86,400,000 ms back from the wall clock.
  const int64_t dayAgo = base::UnixMillis(base::Now()) - 24LL * 3600 * 1000;
  h.baselineCount = one(
      "SELECT COUNT(*) FROM config_integrity WHERE row_kind = 'baseline' AND domain = ?", {d});
  h.driftOpen = one(
      "SELECT COUNT(*) FROM config_integrity WHERE row_kind = 'drift' AND domain = ?"
      " AND resolved = 0",
      {d});
  h.driftCriticalOpen = one(
      "SELECT COUNT(*) FROM config_integrity WHERE row_kind = 'drift' AND domain = ?"
      " AND resolved = 0 AND severity = 'critical'",
      {d});
  h.driftLast24h = one(
      "SELECT COUNT(*) FROM config_integrity WHERE row_kind = 'drift' AND domain = ?"
      " AND timestamp_created >= ?",
      {d, dayAgo});
  h.lastEventMs = one(
      "SELECT COALESCE(MAX(timestamp_created), 0) FROM config_integrity"
      " WHERE row_kind = 'drift' AND domain = ?",
      {d});
  return h;
}

}  // namespace orv::configguard
