// The integrity store: one guard domain's rows in the config_integrity
// table. One baseline row per protected file (its accepted hash and what was
// last seen) and one drift row per detected change (born open or already
// resolved, resolved or superseded later, never reopened, pruned once old).
// Both domains share the table; every statement filters on the domain. The
// store borrows the process's db::DB; without one every write succeeds doing
// nothing and every read is empty. No lock of its own: the connection
// serialises statements and the multi-statement writes are transactions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configguard/fileinfo.h"
#include "configguard/types.h"

namespace orv::db {
class Conn;
class DB;
}  // namespace orv::db

namespace orv::configguard {

// A protected file's baseline, in memory and (but the last three) stored.
struct baseline {
  std::string Path;
  std::string SHA256Baseline;  // empty for an accepted absence
  std::string SHA256Last;
  int64_t Size = 0;
  int64_t Mode = 0;
  std::string Kind;
  std::string Harness;
  std::string State;   // presence of the accepted baseline: "present" or "absent"
  std::string Status;  // "ok" or "drift"
  int64_t TamperCount = 0;
  int64_t CreatedAt = 0;    // ms
  int64_t LastCheckAt = 0;  // ms
  // In memory only.
  // The mode of the accepted content (Mode is the one last seen): what a
  // restore writes back. Loaded from the row's mode, which only baseline
  // writes change.
  int64_t BaselineMode = 0;
  int64_t MTimeNS = 0;
  int64_t CTimeNS = 0;
  std::string LastState;  // presence last observed

  // Size, mode and both times as a status query saw them.
  void takeStatus(int64_t size, int64_t mode, int64_t mtimeNS, int64_t ctimeNS) {
    Size = size;
    Mode = mode;
    MTimeNS = mtimeNS;
    CTimeNS = ctimeNS;
  }
  void takeStatus(const fileSnapshot& st) { takeStatus(st.Size, st.Mode, st.MTimeNS, st.CTimeNS); }

  bool operator==(const baseline&) const = default;
};

struct driftSummary {
  std::string kind;
  std::string severity;
  int64_t atMs = 0;
};

struct driftHistoryRow {
  std::string oldHash, newHash, kind, severity, state;
  int64_t atMs = 0;
};

struct healthCounts {
  int64_t baselineCount = 0;
  int64_t driftOpen = 0;
  int64_t driftCriticalOpen = 0;
  int64_t driftLast24h = 0;
  int64_t lastEventMs = 0;
};

// What LoadBaselines read, and the error that stopped it (rows read before
// the error are kept).
struct loadedBaselines {
  std::map<std::string, baseline> rows;
  std::optional<base::Error> err;
};

class store {
 public:
  store(db::DB* db, Domain domain) : db_(db), domain_(std::move(domain)) {}

  std::string dom() const { return domainOrConfig(domain_); }
  std::string baselineID(std::string_view path) const;

  [[nodiscard]] base::Status UpsertBaseline(const baseline& b) const;
  [[nodiscard]] base::Status UpdateAfterCheck(const std::string& path, std::string_view lastHash,
                                              std::string_view state, std::string_view status,
                                              int64_t nowMs) const;
  loadedBaselines LoadBaselines() const;
  // One open change: supersedes earlier open drift (all of it for a critical
  // change, else the open warnings), inserts the row, marks the baseline.
  [[nodiscard]] base::Status MarkDrift(std::string_view id, const std::string& path,
                                       std::string_view driftKind, std::string_view severity,
                                       std::string_view oldHash, std::string_view newHash,
                                       std::string_view newState, int64_t nowMs) const;
  // Resolves every open drift of the path and sets the baseline "ok", in one
  // transaction.
  [[nodiscard]] base::Status ResolveDrift(const std::string& path, int64_t nowMs) const;
  // A change policy accepts at once: a resolved drift row and the baseline
  // moved to the new hash.
  [[nodiscard]] base::Status AutoAdvanceBaseline(std::string_view id, const std::string& path,
                                                 std::string_view driftKind,
                                                 std::string_view severity,
                                                 std::string_view oldHash,
                                                 std::string_view newHash,
                                                 std::string_view newState, int64_t nowMs) const;
  std::map<std::string, driftSummary> LatestOpenDriftByPath() const;
  std::map<std::string, int64_t> DriftCountsByPath() const;
  std::vector<driftHistoryRow> DriftHistory(const std::string& path) const;
  // Deletes resolved warnings created strictly before the cut-off (ms).
  [[nodiscard]] base::Result<int64_t> PruneResolvedWarnings(int64_t cutoffMs) const;
  healthCounts HealthCounts() const;

 private:
  db::Conn* sqlDB() const;

  db::DB* db_;
  Domain domain_;
};

}  // namespace orv::configguard
