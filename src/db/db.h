// The local store: one SQLite file (rules.db, or the global rule store) in
// write-ahead-log mode. Open creates the folder when needed, opens one
// connection, applies the connection settings, the base schema and every
// migration (idempotent; skipped as a whole when one query shows they would
// change nothing), and prepares the audit insert. One DB per process: it is safe to share between threads, since all
// its statements run one at a time on its single connection; between
// processes, WAL and a 5,000 ms busy time-out apply. Other packages run their
// own SQL through SQLDB().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/approval.h"
#include "db/audit.h"
#include "db/conn.h"
#include "db/debug_frame.h"
#include "db/rule.h"
#include "db/cached_rule_views.h"

namespace orv::db {

inline constexpr int kBusyTimeoutMs = 5000;

namespace detail {
struct RulesCache;
struct RulesStamp;
}  // namespace detail

class DB;

// Opens (creating when missing) the store at path, passed to SQLite as a file
// name. On failure nothing stays open.
[[nodiscard]] base::Result<std::unique_ptr<DB>> Open(const std::string& path);

// Open for a process that opens the store for one call and ends (a hook
// process). Closing it leaves the write-ahead log, content and all, for the
// next opening instead of copying it into the file and removing it, which
// syncs the disk several times; the log is still copied back once it holds
// 128 pages, and then written again from its start, and a long-lived
// opening copies it on close as usual. It also reads the rules cache beside the
// store (see ListRulesCached): when the cache was written by this build for
// this store file at the schema version the store has now, the schema is
// one this build checked already and its statements are not run again.
[[nodiscard]] base::Result<std::unique_ptr<DB>> OpenOneShot(const std::string& path);
// The size of the rules cache a one-shot opening of path would read; 0 when
// there is none (or path names no plain file). For a caller that sizes its
// memory ahead of the opening; the opening checks the file itself.
uint64_t RulesCacheSize(const std::string& path);

class DB {
 public:
  ~DB();  // closes when still open
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the prepared audit insert, then the connection; returns the
  // connection's close error. A repeated call does nothing.
  base::Status Close();
  // What Close does to the store's files, without closing: a one-shot
  // opening's log, once it is long, copied back into the file and emptied
  // (see OpenOneShot). For a process that ends right after its call, whose
  // end releases the connection's locks and files as SQLite expects of a
  // process that stops at any moment: taking the connection apart would
  // only free memory the end gives back anyway.
  void CopyBackLongLog();
  // The connection for other packages' own SQL; nullptr once closed.
  Conn* SQLDB();

  // A long-lived holder (the daemon) calls this before it writes or reloads:
  // when the file at the store's path is no longer the one this connection
  // has open (another device or inode: replaced, or deleted and maybe made
  // again), the connection is closed and opened anew on the path, a missing
  // file being created. True when it reopened. The old file's "-wal" and
  // "-shm" files are removed when those names are still its own (the file
  // was replaced by a rename), never when they are another holder's of the
  // new file. A failed reopening
  // leaves the store closed until a later call
  // succeeds. Never follows a name that is not a plain file (":memory:").
  [[nodiscard]] base::Result<bool> FollowReplacedFile();
  // How often FollowReplacedFile reopened; a holder that loaded from the
  // store compares it to know its data may be another file's.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Back-fills source = 'legacy' on old audit rows; the daemon runs it once
  // after it listens, never Open.
  [[nodiscard]] base::Status RunDeferredMigrations();

  // ---- audit log ----
  // Inserts one row through the prepared insert; on failure prepares the
  // insert again and retries once.
  [[nodiscard]] base::Status LogAudit(const AuditEntry& entry);
  // Inserts the rows in one transaction: all of them, or on any failure none
  // (the caller may then retry row by row with LogAudit).
  [[nodiscard]] base::Status LogAuditBatch(const std::vector<AuditEntry>& entries);
  // LogAuditBatch, except that a row whose id is already stored is skipped,
  // so a row handed over twice (replayed after a crash) is stored once.
  [[nodiscard]] base::Status LogAuditBatchSkippingStored(const std::vector<AuditEntry>& entries);
  // Bounds the table: at most 500,000 rows; above 50,000 rows, rows older
  // than a day go, 5,000 per statement, the newest always kept.
  [[nodiscard]] base::Status RotateAuditLog();
  // Newest first; limit <= 0 gives 20, more than 200 gives 200.
  [[nodiscard]] base::Result<std::vector<AuditRow>> QueryAuditRecent(int limit);
  // nullopt (and no error) when no row has that id.
  [[nodiscard]] base::Result<std::optional<AuditRow>> QueryAuditByID(std::string_view id);
  [[nodiscard]] base::Status BackfillSignature(std::string_view id, std::string_view signature);

  // ---- rules ----
  // Every rule, highest priority first.
  [[nodiscard]] base::Result<std::vector<Rule>> ListRules();
  // ListRules for a process that opened the store with OpenOneShot: the rows
  // come from the rules cache file beside the store ("<store>.hook-cache")
  // when it holds the rules the store holds now (same file, same rules
  // stamp, same schema), else from the table, and then the cache is written
  // anew for the next process. Same rows, order and errors as ListRules,
  // which any other opening gets.
  [[nodiscard]] base::Result<std::vector<Rule>> ListRulesCached();
  // ListRulesCached for a caller that only loads an engine from the rows:
  // when the cache serves, the rows come as views into the cache file's
  // bytes as read (the same rows in the same order), else as the table's
  // rows. With a digester, a cache that serves gives its digest of the
  // rows instead when it holds one the digester takes (see ListedRules);
  // one without, or with a digest it does not take, counts as a miss, and
  // the cache is written anew with the digest of the table's rows.
  [[nodiscard]] base::Result<ListedRules> ListRulesInPlace(const RulesDigester* digester = nullptr);
  // Replaces the whole row with that id; absent fields become NULL.
  [[nodiscard]] base::Status UpsertRule(const Rule& rule);
  // SQLite's data version of this connection: moves when another connection commits.
  [[nodiscard]] base::Result<int64_t> DataVersion();
  // SHA-256 (64 lower-case hex digits) over every rules row in id order; equal
  // texts mean the same rules.
  [[nodiscard]] base::Result<std::string> RulesFingerprint();

  // ---- ask records ----
  // INSERT OR IGNORE of an ask record (decision 'ask', resolved at creation).
  // Does nothing on a closed store.
  [[nodiscard]] base::Status InsertAskApproval(const AskApproval& ask);
  // Deletes the ask records beyond the newest n; other rows are never touched.
  [[nodiscard]] base::Status TrimAskApprovals(int64_t n);

  // ---- debug frames ----
  // The newest matching frames, returned oldest first.
  [[nodiscard]] base::Result<std::vector<DebugFrameRow>> QueryDebugFrames(
      const DebugFrameQuery& query);
  [[nodiscard]] base::Status InsertDebugFrame(const DebugFrameRow& frame);

  // ---- tables made on demand (each call is idempotent) ----
  [[nodiscard]] base::Status EnsureCostLedger();
  [[nodiscard]] base::Status EnsureWorkflow();
  [[nodiscard]] base::Status EnsureProductivity();
  [[nodiscard]] base::Status EnsureSinkCursor();
  [[nodiscard]] base::Status EnsureConfigIntegrityIndexes();

 private:
  friend base::Result<std::unique_ptr<DB>> Open(const std::string& path);
  friend base::Result<std::unique_ptr<DB>> OpenOneShot(const std::string& path);
  explicit DB(std::unique_ptr<Conn> conn);
  static base::Result<std::unique_ptr<DB>> OpenStore(const std::string& path, bool keepLog = false);

  base::Status PrepareAuditStmt();  // caller holds the connection
  base::Status PrepareAuditStmtOrFail();  // the same, as Open reports it
  // The schema version when the base schema, the migrations and the rules
  // tracking would change nothing (see detail::CurrentSchemaQuery); none when
  // they would, or on any error. Caller holds the connection.
  std::optional<int64_t> SchemaIsCurrent();
  // ListRules for a caller that holds the connection.
  base::Result<std::vector<Rule>> ListRulesLocked();
  // ListRulesCached's work once the connection is held. With inPlace, a
  // cache that serves fills it with views instead, and no rows come back.
  base::Result<std::vector<Rule>> listRulesCachedLocked(detail::RulesCache& cache,
                                                        ListedRules* inPlace = nullptr,
                                                        const RulesDigester* digester = nullptr);
  // The store's rules stamp (detail::kReadRulesStamp); none when it cannot
  // be read. Caller holds the connection.
  std::optional<detail::RulesStamp> ReadRulesStampLocked();
  base::Status StepAuditStmt(sqlite3_stmt* stmt, const AuditEntry& entry, std::string_view input);
  base::Status logAuditBatch(const std::vector<AuditEntry>& entries, bool skipStored);
  base::Status ExecAll(std::string_view ddl);

  std::unique_ptr<Conn> sql_;
  // The prepared audit insert; guarded by the connection's lock. Null only
  // after a failed re-preparation (then retried at the next insert).
  sqlite3_stmt* auditStmt_ = nullptr;

  // The store's path as opened, the file name SQLite was given, and the
  // device and inode of that file and of its "-wal" and "-shm" files as this
  // connection opened them; none for a name that is not a plain file.
  using fileIdentity = std::optional<std::pair<uint64_t, uint64_t>>;
  std::string path_;
  std::string file_;
  fileIdentity identity_, walIdentity_, shmIdentity_;  // guarded by followMu_
  std::mutex followMu_;                   // one FollowReplacedFile at a time
  std::atomic<uint64_t> generation_{0};
  // A one-shot opening (OpenOneShot): the log's frame count after this
  // connection's last commit, as SQLite's log hook reports it.
  bool keepLog_ = false;
  // A one-shot opening's rules cache; null for every other opening.
  std::unique_ptr<detail::RulesCache> rulesCache_;
  std::atomic<int> logFrames_{0};
  static int NoteLogFrames(void* frames, sqlite3* handle, const char* name, int n);
  void copyBackLongLogLocked();
  // Starts the fully copied log again from its first frame; false when not.
  bool restartLogLocked();
};

}  // namespace orv::db
