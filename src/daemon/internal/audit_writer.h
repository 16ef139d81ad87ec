// The daemon's audit writer: Write queues one entry (at most
// kAuditQueueCapacity wait) and returns; one drain thread persists the queue
// in arrival order, in small transactions, and rotates the audit log every
// kAuditRotateInterval. Nothing is dropped silently: an entry that finds the
// queue full or the writer stopped, or whose insert failed because the store
// stayed busy, is appended to the pending-audit file, which the next start
// imports; a row the store refuses for any other reason, or that the file
// cannot take, is logged and counted as lost. Shutdown persists everything
// queued, then stops. Write and Counters are safe from any thread; the
// writer owns its copies of the entries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "daemon/daemon.h"
#include "db/audit.h"
#include "engine/audit_entry.h"

namespace orv::db {
class DB;
}

namespace orv::daemon::detail {

inline constexpr size_t kAuditQueueCapacity = 512;
// Rows per insert transaction at most: one commit for many rows keeps the
// drain ahead of bursts (a single-row insert costs about as much as a commit
// of dozens), while the request path's reload check, which shares the
// store's connection, waits at most for one such transaction.
inline constexpr size_t kAuditPersistBatch = 256;
inline constexpr std::chrono::seconds kAuditRotateInterval{60};
// How long an imported entry may wait for room in the queue before it, and
// every later one, goes back to the pending-audit file.
inline constexpr std::chrono::seconds kAuditImportWait{2};
// Queue-full notices are written at most this often.
inline constexpr std::chrono::seconds kAuditOverflowNoticeInterval{5};
// Every line-delta total is clamped to this.
inline constexpr int64_t kLineDeltaCap = 1'000'000;

// The store row for an entry persisted at now_unix: a new id, "{}" for an
// empty input, NULL for empty texts and a zero duration, the daemon's
// ORV_SESSION_ID, ORV_USER_ID and ORV_CLIENT_IP where the entry has none,
// and the line delta of edits and writes.
db::AuditEntry auditRow(const engine::AuditEntry& e, int64_t now_unix);

// 0 for the empty text, else the line feeds plus one, clamped to kLineDeltaCap.
int64_t lineCount(std::string_view text);

struct lineDelta {
  int64_t added = 0;
  int64_t removed = 0;
};
// Lines added and removed by an Edit, MultiEdit, Write or NotebookEdit
// input (tool names exact); nullopt for other tools and for inputs that are
// not of the tool's shape.
std::optional<lineDelta> countLineDelta(std::string_view tool, std::string_view input);

// Where the writer's rows go: the store in a daemon, a stand-in in tests.
class auditSink {
 public:
  virtual ~auditSink() = default;
  [[nodiscard]] virtual base::Status LogAudit(const db::AuditEntry& row) = 0;
  // All rows in one transaction, or none of them.
  [[nodiscard]] virtual base::Status LogAuditBatch(const std::vector<db::AuditEntry>& rows) = 0;
  [[nodiscard]] virtual base::Status RotateAuditLog() = 0;
};
std::unique_ptr<auditSink> storeAuditSink(db::DB* database);

struct auditWriterOptions {
  std::string pendingPath;  // empty: config::PendingAuditPath()
  std::chrono::milliseconds rotateEvery = kAuditRotateInterval;
  std::chrono::milliseconds importWait = kAuditImportWait;
  const base::TimeSource* clock = nullptr;  // the time rows are stamped with
};

class inprocAuditWriter final : public Auditer {
 public:
  // Starts the drain thread. A null sink stores nothing: every entry goes
  // to the pending-audit file.
  explicit inprocAuditWriter(std::unique_ptr<auditSink> sink, auditWriterOptions opts = {});
  ~inprocAuditWriter() override;  // Shutdown

  void Shutdown() override;
  void Write(const engine::AuditEntry& entry) override;
  void Import(const engine::AuditEntry& entry, int64_t unix_seconds) override;
  AuditCounters Counters() const override;

  // Waits until everything queued so far has been persisted or set aside.
  void WaitIdle();

 private:
  struct queued {
    engine::AuditEntry entry;
    int64_t at = 0;  // Unix seconds it happened; 0: when it is persisted
  };

  void drain();
  void persist(std::vector<queued>& batch);
  // Appends to the pending-audit file; counts it, or logs and counts the loss.
  void setAside(const engine::AuditEntry& e, int64_t at, std::string_view why);
  void noteOverflow();
  int64_t nowUnix() const;

  std::unique_ptr<auditSink> sink_;
  auditWriterOptions opts_;
  const base::TimeSource* clock_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the drain: an entry arrived, or stop
  std::condition_variable room_;  // importers and WaitIdle: the queue moved
  std::deque<queued> queue_;      // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  bool busy_ = false;             // the drain holds a batch; guarded by mu_
  bool importGaveUp_ = false;     // an import found no room in time; guarded by mu_
  std::once_flag stopOnce_;
  std::thread drainThread_;

  std::mutex fileMu_;  // one append to the pending-audit file at a time
  std::atomic<uint64_t> overflowed_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<int64_t> lastOverflowNotice_{0};
  std::atomic<uint64_t> overflowSinceNotice_{0};
};

// The writer a daemon builds over its store.
std::unique_ptr<Auditer> newInprocAuditWriter(db::DB* database);

}  // namespace orv::daemon::detail
