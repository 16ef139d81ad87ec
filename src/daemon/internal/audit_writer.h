// The daemon's audit writer: Write queues one entry (at most
// kAuditQueueCapacity wait) and returns; one drain thread persists the queue
// in arrival order, in small transactions, and rotates the audit log every
// kAuditRotateInterval. Nothing is dropped silently: an entry that finds the
// queue full or the writer stopped, or whose insert failed because the store
// could take no row (busy, disk full, I/O error), is appended to the
// pending-audit file, which the next start imports; a row the store refuses
// for itself, or that the file cannot take, is logged and counted as lost.
// Shutdown persists everything queued, then stops. Write and Counters are
// safe from any thread; the writer owns its copies of the entries.
//
// With a journal, Write first appends the entry, under the id its row will
// have, to the journal with one plain write, so the row outlives a crash of
// the daemon before the drain stored it: the next start hands the journal's
// rows over again (Recover), and the store skips the ids it already holds.
// A journal segment is removed once every row in it is stored or set aside.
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

struct pendingAuditLineParts;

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
// A journal segment is sealed at this size and a new one begun; a sealed
// segment goes once its rows are stored. Small, so that a start after a
// crash reads little that is stored already.
inline constexpr size_t kAuditJournalSegmentBytes = 256 << 10;
// Once the drain has stored a batch it gathers the rows that come in for
// this long before it stores the next one: writers wake nobody meanwhile,
// and one commit takes many rows. A queue of kAuditWakeAt rows ends the
// wait early.
inline constexpr std::chrono::microseconds kAuditLinger{5000};
inline constexpr size_t kAuditWakeAt = 64;
// Row ids made ahead by the drain, so that an answer does not wait for the
// random source (each id costs microseconds there). A burst beyond them makes
// its ids itself.
inline constexpr size_t kAuditIDsAhead = 64;
// Queue-full notices are written at most this often.
inline constexpr std::chrono::seconds kAuditOverflowNoticeInterval{5};
// Every line-delta total is clamped to this.
inline constexpr int64_t kLineDeltaCap = 1'000'000;

// The store row for an entry persisted at now_unix: a new id, "{}" for an
// empty input, NULL for empty texts and a zero duration, the daemon's
// ORV_SESSION_ID, ORV_USER_ID and ORV_CLIENT_IP where the entry has none,
// and the line delta of edits and writes.
db::AuditEntry auditRow(const engine::AuditEntry& e, int64_t now_unix, std::string_view id = {});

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
  // Rows whose id is stored already are skipped (a replay after a crash).
  [[nodiscard]] virtual base::Status LogAudit(const db::AuditEntry& row) = 0;
  // All rows in one transaction, or none of them.
  [[nodiscard]] virtual base::Status LogAuditBatch(const std::vector<db::AuditEntry>& rows) = 0;
  [[nodiscard]] virtual base::Status RotateAuditLog() = 0;
};
std::unique_ptr<auditSink> storeAuditSink(db::DB* database);

struct auditWriterOptions {
  std::string pendingPath;  // empty: config::PendingAuditPath()
  // The journal's segments are this path followed by "." and a number;
  // empty: no journal.
  std::string journalPath;
  size_t journalSegmentBytes = kAuditJournalSegmentBytes;
  std::chrono::milliseconds rotateEvery = kAuditRotateInterval;
  std::chrono::milliseconds importWait = kAuditImportWait;
  const base::TimeSource* clock = nullptr;  // the time rows are stamped with
};

// While one lives on a thread, a Write there that has to wake the drain
// leaves that to the end of its life. A connection holds one around
// computing and sending its answer, so that the thread switch to the drain
// comes after the answer, not in front of it. The journal append is not
// deferred. The writer must outlive it.
class auditWakeDeferral {
 public:
  auditWakeDeferral();
  ~auditWakeDeferral();
  auditWakeDeferral(const auditWakeDeferral&) = delete;
  auditWakeDeferral& operator=(const auditWakeDeferral&) = delete;
};

class inprocAuditWriter final : public Auditer {
 public:
  // Starts the drain thread. A null sink stores nothing: every entry goes
  // to the pending-audit file.
  explicit inprocAuditWriter(std::unique_ptr<auditSink> sink, auditWriterOptions opts = {});
  ~inprocAuditWriter() override;  // Shutdown

  void Shutdown() override;
  void Write(engine::AuditEntry entry) override;
  void Import(const engine::AuditEntry& entry, int64_t unix_seconds) override;
  void ImportWithID(const engine::AuditEntry& entry, int64_t unix_seconds, std::string id) override;
  void Recover() override;
  AuditCounters Counters() const override;
  bool Settle(const std::function<bool()>& stopping) override;

  // Waits until everything queued so far has been persisted or set aside.
  void WaitIdle();

 private:
  struct queued {
    engine::AuditEntry entry;
    int64_t at = 0;      // Unix seconds it happened; 0: when it is persisted
    std::string id;      // the row's id; empty: a new one
    uint64_t seq = 0;    // its place in the journal; 0: not journaled
  };
  // A journal segment no longer written to, removed once every entry up to
  // lastSeq is done; kUnread while a start has not handed its rows over yet.
  struct segment {
    std::string path;
    uint64_t lastSeq = 0;
    bool keep = false;  // it may hold a row kept nowhere else: left for the next start
  };
  static constexpr uint64_t kUnread = UINT64_MAX;

  friend class auditWakeDeferral;

  void drain();
  // Whether the entry just queued has to wake the drain (it sleeps with
  // nothing to do, or enough is waiting); clears the idle mark. Caller
  // holds mu_.
  bool needsWakeLocked();
  // Wakes the drain now, or at the end of this thread's deferral.
  void wakeDrain();
  void persist(std::vector<queued>& batch);
  // A fresh row id: one made ahead when there is one, else a new one.
  std::string takeID();
  // Makes ids ahead up to kAuditIDsAhead. Caller holds neither lock.
  void makeIDsAhead();
  // Queues an entry from outside the request path, waiting a while for
  // room: journaled as journalLine, or (inJournal) already in a segment.
  void importQueued(queued q, std::string_view journalLine, bool inJournal);
  void openJournal();
  // Appends a line to the journal; the entry's journal place, 0 when it was
  // not journaled. Caller holds mu_.
  uint64_t journalLocked(std::string_view line);
  uint64_t journalLocked(const pendingAuditLineParts& line);
  // Seals a full segment and drops the sealed segments whose rows are all
  // done; returns their paths, for removeSegments once mu_ is let go.
  // Caller holds mu_.
  std::vector<std::string> compactJournalLocked();
  static void removeSegments(const std::vector<std::string>& paths);
  std::string segmentPath(uint64_t gen) const;
  // A row was kept nowhere: the segments that may hold it stay for the next
  // start. Caller holds mu_.
  void keepJournalLocked();
  // Appends to the pending-audit file; counts it, or logs and counts the loss.
  void setAside(const engine::AuditEntry& e, int64_t at, std::string_view id, std::string_view why);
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
  bool drainIdle_ = false;        // the drain waits for a wake-up; guarded by mu_
  bool importGaveUp_ = false;     // an import found no room in time; guarded by mu_
  // The journal, all guarded by mu_: the segment written to, its number and
  // size, the sealed ones, the next journal place and the highest place up
  // to which every entry is done, and the set-asides still being written.
  bool journaling_ = false;  // set once, before the drain starts
  int journalFd_ = -1;
  bool journalFailing_ = false;  // the last append failed (and was logged)
  // A failed append left part of its line in the segment and could not cut
  // it off: the next line begins with a line feed, and the segment's size
  // is no longer known.
  bool journalTorn_ = false;
  bool keepCurrent_ = false;  // the segment written to stays (see segment::keep)
  uint64_t journalGen_ = 0;
  size_t journalBytes_ = 0;
  std::vector<segment> sealed_;
  uint64_t nextSeq_ = 1;
  uint64_t doneSeq_ = 0;
  int asideInFlight_ = 0;
  // Entries ever queued, and of them those the drain has finished with.
  uint64_t queuedTotal_ = 0;
  uint64_t persistedTotal_ = 0;
  std::once_flag stopOnce_;
  std::thread drainThread_;

  std::mutex idsMu_;
  std::vector<std::string> idsAhead_;  // guarded by idsMu_

  std::mutex fileMu_;  // one append to the pending-audit file at a time
  std::atomic<uint64_t> overflowed_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> unkept_{0};
  std::atomic<int64_t> lastOverflowNotice_{0};
  std::atomic<uint64_t> overflowSinceNotice_{0};
};

// The writer a daemon builds over its store, journaling to journalPath
// (empty: no journal).
std::unique_ptr<Auditer> newInprocAuditWriter(db::DB* database, std::string journalPath = {});
// The journal of the daemon listening on socketPath.
std::string auditJournalPath(std::string_view socketPath);

}  // namespace orv::daemon::detail
