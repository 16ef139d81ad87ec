/*
 * Stores and reads evaluation trace frames in the debug_frames table. InsertDebugFrame writes one
 * row with INSERT OR REPLACE, so storing a frame id again replaces its earlier row.
 * QueryDebugFrames picks one of four SELECT texts from the filter and binds its values in
 * placeholder order. It reads the newest rows up to the limit, then reverses them so the caller
 * gets them oldest first. ScanFrame maps kSelectFrames' column order onto DebugFrameRow.
 */
#include <algorithm>

#include "db/db.h"
#include "db/internal/query.h"

namespace orv::db {
namespace {

constexpr std::string_view kInsertFrame =
    "INSERT OR REPLACE INTO debug_frames (frame_id, trace_id, parent_frame_id, stage, tool, "
    "rule_id, ts_start_ns, ts_end_ns, timestamp_ms, result, error_json, input_preview, "
    "snapshot_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kSelectFrames =
    "SELECT frame_id, trace_id, parent_frame_id, stage, tool, rule_id, ts_start_ns, ts_end_ns, "
    "timestamp_ms, result, error_json, input_preview, snapshot_hash FROM debug_frames";

// Column indexes follow the order of kSelectFrames; a column added to or moved in that text must
// move here too.
void ScanFrame(const Row& r, DebugFrameRow* out) {
  out->FrameID = r.Text(0);
  out->TraceID = r.Text(1);
  out->ParentFrameID = r.OptText(2);
  out->Stage = r.Text(3);
  out->Tool = r.Text(4);
  out->RuleID = r.OptText(5);
  out->TsStartNs = r.Text(6);
  out->TsEndNs = r.Text(7);
  out->TimestampMs = r.Int(8);
  out->Result = r.Text(9);
  out->ErrorJSON = r.OptText(10);
  out->InputPreview = r.OptText(11);
  out->SnapshotHash = r.Text(12);
}

}  // namespace

base::Result<std::vector<DebugFrameRow>> DB::QueryDebugFrames(const DebugFrameQuery& q) {
  // Clamped to 1..5000: a limit of 0 or -3 gives 128, and 9000 gives 5000.
  int limit = q.Limit;
  if (limit <= 0) limit = kDebugFramesDefaultLimit;
  if (limit > kDebugFramesMaxLimit) limit = kDebugFramesMaxLimit;

  // Four fixed texts, one per filter combination; the values are bound.
  const bool by_trace = !q.TraceID.empty();
  const bool by_time = q.SinceMs.has_value();
  std::string sql(kSelectFrames);
  if (by_trace || by_time) sql += " WHERE ";
  if (by_trace) sql += "trace_id = ?";
  if (by_trace && by_time) sql += " AND ";
  if (by_time) sql += "timestamp_ms >= ?";
  // DESC with LIMIT keeps the newest rows; the reverse below restores oldest-first order.
  sql += " ORDER BY timestamp_ms DESC LIMIT ?";

  std::vector<DebugFrameRow> out;
  auto scan = [&](const Row& r) { ScanFrame(r, &out.emplace_back()); };
  constexpr std::string_view op = "db.QueryDebugFrames";
  base::Status st;
  if (by_trace && by_time) {
    // Values are listed in the order of the placeholders the text got: trace id, then since, then
    // limit.
    st = detail::ReadRows(*sql_, sql, {q.TraceID, *q.SinceMs, limit}, op, scan);
  } else if (by_trace) {
    st = detail::ReadRows(*sql_, sql, {q.TraceID, limit}, op, scan);
  } else if (by_time) {
    st = detail::ReadRows(*sql_, sql, {*q.SinceMs, limit}, op, scan);
  } else {
    st = detail::ReadRows(*sql_, sql, {limit}, op, scan);
  }
  if (!st) return base::Fail(st.error());
  // For example, frames at 1, 2 and 3 ms with limit 2 come back from the query as 3, 2 and are
  // returned as 2, 3.
  std::reverse(out.begin(), out.end());
  return out;
}

base::Status DB::InsertDebugFrame(const DebugFrameRow& f) {
  // The values follow the column order of kInsertFrame one for one.
  auto r = sql_->Exec(kInsertFrame, {f.FrameID, f.TraceID, f.ParentFrameID, f.Stage, f.Tool,
                                     f.RuleID, f.TsStartNs, f.TsEndNs, f.TimestampMs, f.Result,
                                     f.ErrorJSON, f.InputPreview, f.SnapshotHash});
  if (!r) return base::FailWrap(r.error(), "db.InsertDebugFrame");
  return base::Ok();
}

}  // namespace orv::db
