#include "db/audit.h"

#include <sqlite3.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "db/db.h"
#include "db/internal/query.h"
#include "db/internal/rotate.h"
#include "db/internal/schema.h"

namespace orv::db {
namespace {

constexpr int kAuditRecentDefaultLimit = 20;
constexpr int kAuditRecentMaxLimit = 200;
// Digest bytes shown in the truncation suffix (as 8 hex digits).
constexpr size_t kTruncationDigestBytes = 4;

constexpr std::string_view kAuditRowColumns =
    "id, tool, input, rule_id, decision, timestamp, duration_ns, source, client, session_id";

void ScanAuditRow(const Row& r, AuditRow* out) {
  out->ID = r.Text(0);
  out->Tool = r.Text(1);
  out->Input = r.Text(2);
  out->RuleID = r.OptText(3);
  out->Decision = r.Text(4);
  out->Timestamp = r.Int(5);
  out->DurationNS = r.OptInt(6);
  out->Source = r.OptText(7);
  out->Client = r.OptText(8);
  out->SessionID = r.OptText(9);
}

template <typename T>
void PutOptional(base::json::OrderedJson& j, const char* key, const std::optional<T>& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}

}  // namespace

std::string TruncateAuditInput(std::string_view input) {
  if (input.size() <= kAuditInputMaxBytes) return std::string(input);
  const auto digest = base::Sha256(input);
  const std::string short_hash = base::HexEncode(std::string_view(
      reinterpret_cast<const char*>(digest.data()), kTruncationDigestBytes));
  return fmt::format("{}\u2026[truncated {}B #{}]", base::TruncateUTF8(input, kAuditInputMaxBytes),
                     input.size(), short_hash);
}

base::json::OrderedJson AuditRowValue(const AuditRow& row) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["id"] = row.ID;
  j["tool"] = row.Tool;
  j["input"] = row.Input;
  PutOptional(j, "rule_id", row.RuleID);
  j["decision"] = row.Decision;
  j["timestamp"] = row.Timestamp;
  PutOptional(j, "duration_ns", row.DurationNS);
  PutOptional(j, "source", row.Source);
  PutOptional(j, "client", row.Client);
  PutOptional(j, "session_id", row.SessionID);
  return j;
}

std::string AuditRowJSON(const AuditRow& row) { return base::json::Write(AuditRowValue(row)); }

// ---- insert ----

base::Status DB::StepAuditStmt(sqlite3_stmt* stmt, const AuditEntry& e, std::string_view input) {
  ORV_RETURN_IF_ERROR(sql_->Bind(
      stmt, {e.ID, e.Tool, input, e.RuleID, e.Decision, e.Timestamp, e.DurationNS,
                   nullptr /* signature: rows are signed later, if at all */, e.RulesEvaluated,
                   e.Source, e.Client, e.SessionID, e.UserID, e.RuleSource, e.RuleSourceFile,
                   e.ShadowedRuleIDs, e.AdapterVersion, e.ClientIP, e.LinesAdded,
                   e.LinesRemoved}));
  int rc = sqlite3_step(stmt);
  base::Status st;
  if (rc != SQLITE_DONE) st = base::Fail(sql_->LastError(rc));
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return st;
}

base::Status DB::LogAudit(const AuditEntry& entry) {
  const std::string input = TruncateAuditInput(entry.Input);
  // The lock covers the re-preparation too, so no other insert can be using
  // the statement while it is replaced.
  Conn::Lock lock(*sql_);
  if (!lock.status()) return base::FailWrap(lock.status().error(), "db.LogAudit: reprepare");
  if (auditStmt_ != nullptr && StepAuditStmt(auditStmt_, entry, input)) return base::Ok();

  // The first error is dropped on purpose: a fresh statement and one retry
  // decide the outcome.
  if (auditStmt_ != nullptr) {
    sqlite3_finalize(auditStmt_);
    auditStmt_ = nullptr;
  }
  if (auto st = PrepareAuditStmt(); !st) return base::FailWrap(st.error(), "db.LogAudit: reprepare");
  if (auto st = StepAuditStmt(auditStmt_, entry, input); !st) {
    return base::FailWrap(st.error(), "db.LogAudit retry");
  }
  return base::Ok();
}

base::Status DB::LogAuditBatch(const std::vector<AuditEntry>& entries) {
  return logAuditBatch(entries, /*skipStored=*/false);
}

base::Status DB::LogAuditBatchSkippingStored(const std::vector<AuditEntry>& entries) {
  return logAuditBatch(entries, /*skipStored=*/true);
}

base::Status DB::logAuditBatch(const std::vector<AuditEntry>& entries, bool skipStored) {
  if (entries.empty()) return base::Ok();
  std::vector<std::string> inputs;
  inputs.reserve(entries.size());
  for (const auto& e : entries) inputs.push_back(TruncateAuditInput(e.Input));
  Conn::Lock lock(*sql_);
  if (!lock.status()) return base::FailWrap(lock.status().error(), "db.LogAuditBatch");
  sqlite3_stmt* stmt = nullptr;
  if (skipStored) {
    auto prepared = sql_->Prepared(detail::kAuditInsertSkippingStored);
    if (!prepared) return base::FailWrap(prepared.error(), "db.LogAuditBatch: prepare");
    stmt = *prepared;
  } else {
    if (auditStmt_ == nullptr) {
      if (auto st = PrepareAuditStmt(); !st) return base::FailWrap(st.error(), "db.LogAuditBatch: prepare");
    }
    stmt = auditStmt_;
  }
  if (auto begin = sql_->ExecLocked("BEGIN IMMEDIATE", {}); !begin) {
    return base::FailWrap(begin.error(), "db.LogAuditBatch: begin");
  }
  base::Status st;
  for (size_t i = 0; i < entries.size() && st; ++i) {
    st = StepAuditStmt(stmt, entries[i], inputs[i]);
    if (!st) st = base::FailWrap(st.error(), "db.LogAuditBatch");
  }
  if (st) {
    auto commit = sql_->ExecLocked("COMMIT", {});
    if (commit) return base::Ok();
    st = base::FailWrap(commit.error(), "db.LogAuditBatch: commit");
  }
  // A failed COMMIT may already have ended the transaction.
  if (sqlite3_get_autocommit(sql_->handle_) == 0) (void)sql_->ExecLocked("ROLLBACK", {});
  return st;
}

// ---- queries ----

base::Result<std::vector<AuditRow>> DB::QueryAuditRecent(int limit) {
  if (limit <= 0) limit = kAuditRecentDefaultLimit;
  limit = std::min(limit, kAuditRecentMaxLimit);
  static const std::string sql = fmt::format(
      "SELECT {} FROM audit_log ORDER BY timestamp DESC LIMIT ?", kAuditRowColumns);
  std::vector<AuditRow> out;
  ORV_RETURN_IF_ERROR(detail::ReadRows(*sql_, sql, {limit}, "db.QueryAuditRecent",
                                       [&](const Row& r) { ScanAuditRow(r, &out.emplace_back()); }));
  return out;
}

base::Result<std::optional<AuditRow>> DB::QueryAuditByID(std::string_view id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM audit_log WHERE id = ?", kAuditRowColumns);
  std::optional<AuditRow> out;
  auto st = sql_->QueryEach(sql, {id}, [&](const Row& r) -> base::Status {
    if (out) return base::Ok();  // the id is the primary key; one row at most
    ScanAuditRow(r, &out.emplace());
    if (!r.ok()) return base::Fail(*r.error());
    return base::Ok();
  });
  if (!st) return base::FailWrap(st.error(), "db.QueryAuditByID");
  return out;
}

base::Status DB::BackfillSignature(std::string_view id, std::string_view signature) {
  auto r = sql_->Exec("UPDATE audit_log SET signature = ? WHERE id = ?", {signature, id});
  if (!r) return base::FailWrap(r.error(), "db.BackfillSignature");
  return base::Ok();
}

// ---- rotation ----

namespace detail {
namespace {

// The one number a query answers; NULL reads as 0.
base::Result<int64_t> queryNumber(Conn& c, std::string_view sql, Args args = {}) {
  int64_t n = 0;
  ORV_RETURN_IF_ERROR(c.QueryEach(sql, std::move(args), [&](const Row& r) -> base::Status {
    n = r.IsNull(0) ? 0 : r.Int(0);
    if (!r.ok()) return base::Fail(*r.error());
    return base::Ok();
  }));
  return n;
}

base::Result<int64_t> CountAuditRows(Conn& c) {
  return queryNumber(c, "SELECT COUNT(*) FROM audit_log");
}

// The distance from the lowest rowid to the highest, plus one: never less
// than the number of rows, and two lookups at the ends of the table where a
// count reads a whole index (every hook process on the fallback rotates).
base::Result<int64_t> AuditRowidSpan(Conn& c) {
  return queryNumber(
      c, "SELECT (SELECT MAX(rowid) FROM audit_log) - (SELECT MIN(rowid) FROM audit_log) + 1");
}

// Whether a row older than the cut-off is left. Tier 2 deletes only such
// rows, so without one its count, which reads a whole index, could lead to
// nothing: a busy store of young rows above the soft cap would pay that
// count at every fallback call. The timestamp index answers in a lookup.
base::Result<bool> AuditHasRowBefore(Conn& c, int64_t cutoff) {
  auto found =
      queryNumber(c, "SELECT EXISTS (SELECT 1 FROM audit_log WHERE timestamp < ?)", {cutoff});
  if (!found) return base::Fail(found.error());
  return *found != 0;
}

constexpr std::string_view kDeleteOldest =
    "DELETE FROM audit_log WHERE rowid IN (SELECT rowid FROM audit_log "
    "ORDER BY timestamp ASC, rowid ASC LIMIT ?)";
constexpr std::string_view kDeleteOldestBefore =
    "DELETE FROM audit_log WHERE rowid IN (SELECT rowid FROM audit_log WHERE timestamp < ? "
    "ORDER BY timestamp ASC, rowid ASC LIMIT ?)";

// Tier 1: the oldest rows go while the table holds more than the row cap.
// Each statement commits on its own; other processes may insert between
// them, so every batch is sized from a fresh count.
base::Status rotateTier1(Conn& c, const RotationLimits& limits, RotationStats& stats) {
  for (;;) {
    auto count = CountAuditRows(c);
    if (!count) return base::FailWrap(count.error(), "db.rotateTier1 count");
    if (*count <= limits.row_cap) return base::Ok();
    const int64_t n = std::min(*count - limits.row_cap, limits.batch);
    auto del = c.Exec(kDeleteOldest, {n});
    if (!del) return base::FailWrap(del.error(), "db.rotateTier1 delete");
    ++stats.tier1_statements;
    stats.tier1_rows += del->rows_affected;
    if (del->rows_affected == 0) return base::Ok();  // someone else emptied it meanwhile
  }
}

// Tier 2: above the soft cap, rows older than the cut-off go, until a batch
// deletes nothing.
base::Status rotateTier2(Conn& c, const RotationLimits& limits, const base::TimeSource& clock,
                         RotationStats& stats) {
  const int64_t cutoff = base::UnixSeconds(clock.Now()) - limits.max_age_s;
  for (;;) {
    // With no row past the cut-off the batch would delete nothing. A failed
    // probe leaves the answer to the count.
    if (auto old = AuditHasRowBefore(c, cutoff); old && !*old) return base::Ok();
    auto count = CountAuditRows(c);
    if (!count) return base::FailWrap(count.error(), "db.rotateTier2 count");
    if (*count <= limits.soft_cap) return base::Ok();
    const int64_t n = std::min(*count - limits.soft_cap, limits.batch);
    auto del = c.Exec(kDeleteOldestBefore, {cutoff, n});
    if (!del) return base::FailWrap(del.error(), "db.rotateTier2 delete");
    ++stats.tier2_statements;
    stats.tier2_rows += del->rows_affected;
    if (del->rows_affected == 0) return base::Ok();
  }
}

}  // namespace

base::Result<RotationStats> RotateAuditLog(Conn& c, const RotationLimits& limits,
                                           const base::TimeSource& clock) {
  RotationStats stats;
  // A tier whose cap the rowid span is within has nothing to count. Without
  // a span (a failed query) both tiers count, and report their own errors.
  const base::Result<int64_t> span = AuditRowidSpan(c);
  if (!span || *span > limits.row_cap) ORV_RETURN_IF_ERROR(rotateTier1(c, limits, stats));
  if (!span || *span > limits.soft_cap) ORV_RETURN_IF_ERROR(rotateTier2(c, limits, clock, stats));
  return stats;
}

}  // namespace detail

base::Status DB::RotateAuditLog() {
  auto r = detail::RotateAuditLog(*sql_, detail::RotationLimits{}, base::SystemClock());
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace orv::db
