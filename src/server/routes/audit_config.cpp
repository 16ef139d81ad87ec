// The audit log's size budget: the settings file with its validation, the
// routes that show and change it (with the log's usage), the prune that
// trims the oldest rows down to half the target, and the deletion log each
// trim leaves a line in.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

constexpr std::string_view kConfigFile = "audit-config.json";
constexpr std::string_view kDeletionLog = "audit-deletions.log";
constexpr int64_t kPruneMinTarget = 100;
constexpr std::string_view kWithinTarget = "Audit log is already within the target size.";

// A member of the table by its exact name; null when absent.
const OrderedJson* member(const OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// A number rounded down and clamped; integers are taken exactly so a large
// whole number does not lose digits on its way through a double.
std::optional<int64_t> wholeNumber(const OrderedJson* v, int64_t lo, int64_t hi) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(hi) ? hi : std::clamp(static_cast<int64_t>(u), lo, hi);
  }
  if (v->is_number_integer()) return std::clamp(v->get<int64_t>(), lo, hi);
  const std::optional<double> d = auditNumber(v);
  if (!d) return std::nullopt;
  // Every bound is 0 or more, so between them rounding down is truncation
  // (and the program keeps off the shared math library).
  if (*d <= static_cast<double>(lo)) return lo;
  if (*d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(*d);
}

OrderedJson rangeJSON(const auditClampRange& r) {
  OrderedJson o = OrderedJson::object();
  o["min"] = r.Min;
  o["max"] = r.Max;
  return o;
}

// The process's first two arguments after its name, from the kernel's copy
// (no global holds argv).
std::string processArgs() {
  auto raw = base::ReadFileCapped("/proc/self/cmdline", 1 << 16);
  if (!raw) return "";
  std::vector<std::string> parts = base::Split(*raw, std::string_view("\0", 1));
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  std::vector<std::string> args;
  for (size_t i = 1; i < parts.size() && args.size() < 2; ++i) args.push_back(parts[i]);
  return base::Join(args, " ");
}

// "2026-01-02T03:04:05.678Z": fixed width, so text order is time order.
std::string utcMillisStamp(base::TimePoint t) {
  const int64_t ms = base::UnixMillis(t);
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

std::optional<int64_t> singleInt(const base::Result<db::Rows>& rows) {
  if (!rows || rows->rows.size() != 1 || rows->rows[0].empty()) return std::nullopt;
  if (const int64_t* n = std::get_if<int64_t>(&rows->rows[0][0])) return *n;
  return std::nullopt;
}

}  // namespace

// ---- settings ----

OrderedJson auditConfigJSON(const auditConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["maxRows"] = c.MaxRows;
  o["absoluteMaxRows"] = c.AbsoluteMaxRows;
  o["minRetentionHours"] = c.MinRetentionHours;
  o["maxBytes"] = c.MaxBytes ? OrderedJson(*c.MaxBytes) : OrderedJson();
  return o;
}

auditConfig auditValidateConfig(const OrderedJson& members) {
  auditConfig c;
  const auto lim = [](const auditClampRange& r, bool lo) {
    return static_cast<int64_t>(lo ? r.Min : r.Max);
  };
  c.MaxRows = wholeNumber(member(members, "maxRows"), lim(kAuditMaxRowsRange, true),
                          lim(kAuditMaxRowsRange, false))
                  .value_or(kAuditDefaultMaxRows);
  c.AbsoluteMaxRows = wholeNumber(member(members, "absoluteMaxRows"), lim(kAuditAbsoluteMaxRowsRange, true),
                                  lim(kAuditAbsoluteMaxRowsRange, false))
                          .value_or(kAuditDefaultAbsoluteMaxRows);
  c.AbsoluteMaxRows = std::max(c.AbsoluteMaxRows, c.MaxRows);
  if (const std::optional<double> h = auditNumber(member(members, "minRetentionHours"))) {
    c.MinRetentionHours = std::clamp(*h, kAuditRetentionRange.Min, kAuditRetentionRange.Max);
  }
  c.MaxBytes = wholeNumber(member(members, "maxBytes"), lim(kAuditMaxBytesRange, true),
                           lim(kAuditMaxBytesRange, false));
  return c;
}

auditConfig auditLoadConfig() {
  auto text = base::ReadFile(config::Path(kConfigFile));
  if (!text) return {};
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return {};
  return auditValidateConfig(*doc);
}

base::Status auditSaveConfig(const auditConfig& c) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  return base::WriteFileAtomic(config::Path(kConfigFile), base::json::WriteIndent(auditConfigJSON(c)) + "\n",
                               0644);
}

std::string auditGroupThousands(int64_t n) {
  // Through the unsigned magnitude, so the lowest int64 has a text too.
  const bool negative = n < 0;
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string digits = std::to_string(mag);
  std::string out;
  if (digits.size() < 4) {
    out = digits;
  } else {
    const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out = digits.substr(0, lead);
    for (size_t i = lead; i < digits.size(); i += 3) out += "," + digits.substr(i, 3);
  }
  return negative ? "-" + out : out;
}

std::string auditPruneMessage(int64_t pruned, int64_t remaining) {
  return "Trimmed " + auditGroupThousands(pruned) + " oldest entries; " + auditGroupThousands(remaining) +
         " kept.";
}

void auditRecordDeletion(std::string_view source, int64_t deleted, std::string_view detail) {
  if (deleted <= 0) return;
  try {
    OrderedJson line = OrderedJson::object();
    line["ts"] = utcMillisStamp(base::Now());
    line["pid"] = static_cast<int64_t>(::getpid());
    line["argv"] = processArgs();
    line["source"] = std::string(source);
    line["deleted"] = deleted;
    line["detail"] = detail.empty() ? OrderedJson() : OrderedJson(std::string(detail));
    line["stack"] = "orv:handleAuditPrune <- pruneAuditLogTo";
    if (!base::MkdirAll(config::Dir(), 0755)) return;
    // One appending write per line, so concurrent writers never interleave.
    (void)base::AppendFile(config::Path(kDeletionLog), base::json::Write(line) + "\n", 0644);
  } catch (...) {
    // The deletion log never fails the trim it records.
  }
}

// ---- prune ----

auditPruneResult auditPruneOldest(db::Conn& conn, const base::Cancellation* cancel, int64_t excess,
                                  std::optional<int64_t> cutoffSec) {
  auditPruneResult out;
  // Each batch is its own transaction, so the daemon's and the hooks'
  // inserts get the write lock between batches instead of waiting behind one
  // long DELETE for most of their busy time-out.
  while (out.deleted < excess) {
    const int64_t n = std::min(excess - out.deleted, kAuditPruneBatch);
    auto del = cutoffSec
                   ? conn.Exec(cancel,
                               "DELETE FROM audit_log WHERE rowid IN (SELECT rowid FROM audit_log WHERE "
                               "timestamp < ? ORDER BY timestamp ASC, rowid ASC LIMIT ?)",
                               {*cutoffSec, n})
                   : conn.Exec(cancel,
                               "DELETE FROM audit_log WHERE rowid IN (SELECT rowid FROM audit_log "
                               "ORDER BY timestamp ASC, rowid ASC LIMIT ?)",
                               {n});
    if (!del) {
      out.error = del.error();
      return out;
    }
    out.deleted += del->rows_affected;
    ++out.batches;
    if (del->rows_affected < n) break;  // no more rows old enough
    if (out.deleted < excess) std::this_thread::sleep_for(kAuditPruneBatchPause);
  }
  return out;
}

void Router::handleAuditConfigGet(Response& w, const Request&) {
  const auditConfig cfg = auditLoadConfig();
  OrderedJson usage = OrderedJson::object();
  OrderedJson rows = 0, oldest, newest, bytes;
  if (db::Conn* conn = storeConn()) {
    const auto cancel = requestCancellation(w);
    rows = singleInt(conn->Query(cancel.get(), "SELECT COUNT(*) FROM audit_log")).value_or(0);
    // One aggregate each, so SQLite answers from the timestamp index's ends.
    if (auto v = singleInt(conn->Query(cancel.get(), "SELECT MIN(timestamp) FROM audit_log"))) oldest = *v;
    if (auto v = singleInt(conn->Query(cancel.get(), "SELECT MAX(timestamp) FROM audit_log"))) newest = *v;
    if (auto b = auditLogBytes(*conn, cancel.get())) bytes = *b;
  }
  usage["bytes"] = bytes;
  usage["newestTimestampSec"] = newest;
  usage["oldestTimestampSec"] = oldest;
  usage["rows"] = rows;

  OrderedJson limits = OrderedJson::object();
  limits["absoluteMaxRows"] = rangeJSON(kAuditAbsoluteMaxRowsRange);
  limits["maxBytes"] = rangeJSON(kAuditMaxBytesRange);
  limits["maxRows"] = rangeJSON(kAuditMaxRowsRange);
  limits["minRetentionHours"] = rangeJSON(kAuditRetentionRange);

  OrderedJson o = OrderedJson::object();
  o["config"] = auditConfigJSON(cfg);
  o["defaults"] = auditConfigJSON(auditConfig{});
  o["limits"] = std::move(limits);
  o["usage"] = std::move(usage);
  writeJSON(w, 200, o);
}

std::optional<int64_t> auditLogBytes(db::Conn& conn, const base::Cancellation* cancel) {
  // The b-trees of the table and its indexes by name first: with a name
  // constraint the page statistics walk only that b-tree, not the whole file.
  auto names = conn.Query(cancel,
                          "SELECT name FROM sqlite_master WHERE name = 'audit_log' OR name = "
                          "'sqlite_autoindex_audit_log_1' OR (type = 'index' AND name LIKE 'idx_audit_%')");
  if (!names) return std::nullopt;
  int64_t total = 0;
  for (const auto& row : names->rows) {
    const std::string* name = std::get_if<std::string>(&row[0]);
    if (name == nullptr) continue;
    auto sum = conn.Query(cancel, "SELECT COALESCE(SUM(payload), 0) FROM dbstat WHERE name = ?", {*name});
    const std::optional<int64_t> n = singleInt(sum);
    if (!n) return std::nullopt;
    total += *n;
  }
  return total;
}

void Router::handleAuditConfigPost(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  if (!body) return writeError(w, 400, "Invalid JSON");
  if (!body->is_object()) return writeError(w, 400, "Body must be an object");
  OrderedJson table = auditConfigJSON(auditLoadConfig());
  for (auto it = body->begin(); it != body->end(); ++it) table[it.key()] = it.value();
  const auditConfig next = auditValidateConfig(table);
  if (auto st = auditSaveConfig(next); !st) {
    OrderedJson o = OrderedJson::object();
    o["detail"] = st.error().message();
    o["error"] = "persist failed";
    return writeJSON(w, 500, o);
  }
  OrderedJson o = OrderedJson::object();
  o["config"] = auditConfigJSON(next);
  writeJSON(w, 200, o);
}

void Router::handleAuditPrune(Response& w, const Request&) {
  const auditConfig cfg = auditLoadConfig();
  const int64_t target = std::max(cfg.MaxRows / 2, kPruneMinTarget);
  auto reply = [&](int64_t pruned, int64_t remaining, std::string message) {
    OrderedJson o = OrderedJson::object();
    o["ok"] = true;
    o["pruned_count"] = pruned;
    o["remaining_count"] = remaining;
    o["message"] = std::move(message);
    writeJSON(w, 200, o);
  };
  auto fail = [&](const base::Error& e) {
    OrderedJson o = OrderedJson::object();
    o["ok"] = false;
    o["error"] = e.message();
    writeJSON(w, 500, o);
  };
  db::Conn* conn = storeConn();
  if (conn == nullptr) return reply(0, 0, std::string(kWithinTarget));
  const auto cancel = requestCancellation(w);
  auto count = [&]() -> base::Result<int64_t> {
    auto rows = conn->Query(cancel.get(), "SELECT COUNT(*) FROM audit_log");
    if (!rows) return base::Fail(rows.error());
    if (auto n = singleInt(rows)) return *n;
    return base::Failf("audit prune: unreadable row count");
  };
  auto before = count();
  if (!before) return fail(before.error());
  if (*before <= target) return reply(0, *before, std::string(kWithinTarget));

  // The retention is never negative: truncation rounds it down.
  const int64_t retentionMs = static_cast<int64_t>(cfg.MinRetentionHours * 3'600'000.0);
  const int64_t excess = *before - target;
  std::optional<int64_t> cutoff;
  if (retentionMs > 0) cutoff = (base::UnixMillis(base::Now()) - retentionMs) / 1000;
  const std::string detail = fmt::format("target={} retentionMs={}", target, retentionMs);

  const auditPruneResult pruned = auditPruneOldest(*conn, cancel.get(), excess, cutoff);
  if (pruned.error) {
    // Rows of the batches that committed are gone all the same: the
    // deletion log still accounts for them.
    auditRecordDeletion("pruneAuditLogTo", pruned.deleted, detail);
    if (pruned.deleted > 0) broadcast("activity-updated");
    return fail(*pruned.error);
  }
  auto after = count();
  if (!after) {
    auditRecordDeletion("pruneAuditLogTo", pruned.deleted, detail);
    return fail(after.error());
  }
  const int64_t prunedCount = std::max<int64_t>(*before - *after, 0);
  // The reply tells how the log shrank; the deletion log accounts for the
  // rows removed. Rows the hooks and the daemon inserted meanwhile make the
  // first smaller than the second (down to 0, which would leave no line at
  // all for rows that are gone).
  auditRecordDeletion("pruneAuditLogTo", pruned.deleted, detail);
  broadcast("activity-updated");
  reply(prunedCount, *after, auditPruneMessage(prunedCount, *after));
}

}  // namespace orv::server
