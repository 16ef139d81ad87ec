#include "db/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "db/internal/call_memory.h"
#include "db/internal/log_read_vfs.h"
#include "db/internal/rules_cache.h"
#include "db/internal/schema.h"

namespace orv::db {
namespace {

// Applied in this order on every opening. The busy time-out is also set on
// the handle before any of them (see Open).
// The log size, in pages, at which a one-shot opening copies the log back.
constexpr int kOneShotLogPages = 128;

constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA cache_size = -16000",
    "PRAGMA temp_store = MEMORY",
    "PRAGMA busy_timeout = 5000",
};


constexpr std::string_view kSchemaVersionInsert =
    "INSERT OR IGNORE INTO schema_versions (version, applied_at, sql_sha256, description) "
    "VALUES (?, ?, ?, ?)";

constexpr size_t kStmtPreviewRunes = 80;

constexpr mode_t kStoreDirMode = 0755;

// SQLite keeps memory statistics by default, under one process-wide lock
// taken around every allocation and release: a schema read alone makes
// about a thousand of them. Nothing here reads the statistics (nor sets a
// heap limit, which needs them). A process that opens the store for one
// call and ends gets its small blocks from a heap made for that. Process-
// wide, so set before the library starts (by the first opening); once it
// has started the calls are refused and change nothing.
void configureLibraryOnce(bool oneShot) {
  static const bool configured = [oneShot] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (const sqlite3_mem_methods* call = detail::CallMemoryMethods();
        call != nullptr && oneShot && base::ProcessEndsAfterCall()) {
      (void)sqlite3_config(SQLITE_CONFIG_MALLOC, call);
    }
    return true;
  }();
  (void)configured;
}

}  // namespace

DB::DB(std::unique_ptr<Conn> conn) : sql_(std::move(conn)) {}

DB::~DB() { (void)Close(); }

Conn* DB::SQLDB() { return sql_->closed() ? nullptr : sql_.get(); }

int DB::NoteLogFrames(void* frames, sqlite3*, const char*, int n) {
  static_cast<std::atomic<int>*>(frames)->store(n, std::memory_order_relaxed);
  return SQLITE_OK;
}

base::Status DB::Close() {
  Conn::Lock lock(*sql_);
  if (!lock.status()) {
    if (base::Is(lock.status().error(), kClosed)) return base::Ok();
    return lock.status();
  }
  if (auditStmt_ != nullptr) {
    sqlite3_finalize(auditStmt_);
    auditStmt_ = nullptr;
  }
  copyBackLongLogLocked();
  return sql_->CloseLocked();
}

void DB::CopyBackLongLog() {
  Conn::Lock lock(*sql_);
  if (lock.status()) copyBackLongLogLocked();
}

void DB::copyBackLongLogLocked() {
  if (!keepLog_ || logFrames_.load(std::memory_order_relaxed) < kOneShotLogPages) return;
  // The next opening that finds no other holder reads the whole log to
  // rebuild its index, and takes none of it as copied already: once the
  // log is long it is copied back and started again, without waiting for a
  // reader (one that holds it leaves that to a later call).
  sqlite3* h = sql_->handle_;
  sqlite3_busy_timeout(h, 0);
  int frames = -1;
  int copied = -1;
  if (sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_RESTART, &frames, &copied) ==
          SQLITE_OK &&
      frames == copied && restartLogLocked()) {
    logFrames_.store(0, std::memory_order_relaxed);
  }
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
}

bool DB::restartLogLocked() {
  // Only a transaction that writes a page starts the log again from its
  // first frame, and only this connection knows that all of it was copied:
  // the next opening rebuilds the log's index from the file and would count
  // every frame as still to copy. Writing the header's user version back as
  // it is changes nothing but the page. The file keeps its length, so later
  // calls overwrite blocks the file has instead of growing it, and no copy
  // back truncates it (both cost the file system far more).
  sqlite3* h = sql_->handle_;
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  bool written = false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string same =
        fmt::format("PRAGMA user_version = {}", sqlite3_column_int64(stmt, 0));
    written = sqlite3_exec(h, same.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  if (written && sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  (void)sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

base::Status DB::PrepareAuditStmt() {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(sql_->handle_, detail::kAuditInsert.data(),
                              static_cast<int>(detail::kAuditInsert.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    base::Error e = sql_->LastError(rc);
    sqlite3_finalize(stmt);
    return base::Fail(e);
  }
  auditStmt_ = stmt;
  return base::Ok();
}

base::Status DB::PrepareAuditStmtOrFail() {
  if (auto st = PrepareAuditStmt(); !st) return base::FailWrap(st.error(), "db.prepareAuditStmt");
  return base::Ok();
}

std::optional<int64_t> DB::SchemaIsCurrent() {
  const std::string& query = detail::CurrentSchemaQuery();
  if (query.empty()) return std::nullopt;
  sqlite3* h = sql_->handle_;
  // Without waiting on a lock: a busy store is left to the statements
  // themselves, which wait and fail exactly as they always did.
  sqlite3_busy_timeout(h, 0);
  sqlite3_stmt* stmt = nullptr;
  std::optional<int64_t> current;
  if (sqlite3_prepare_v2(h, query.c_str(), static_cast<int>(query.size()), &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1 &&
      sqlite3_column_type(stmt, 1) == SQLITE_INTEGER) {
    current = sqlite3_column_int64(stmt, 1);
  }
  sqlite3_finalize(stmt);
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  return current;
}

std::optional<detail::RulesStamp> DB::ReadRulesStampLocked() {
  sqlite3* h = sql_->handle_;
  // Both reads in one snapshot; a caller inside a transaction has one.
  const bool own = sqlite3_get_autocommit(h) != 0;
  if (own && sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<detail::RulesStamp> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, detail::kReadRulesStamp.data(),
                         static_cast<int>(detail::kReadRulesStamp.size()), &stmt,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT &&
      sqlite3_column_type(stmt, 1) == SQLITE_TEXT) {
    auto text = [&](int i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    };
    out.emplace();
    out->salt = text(0);
    out->stamp = text(1);
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;
  if (out && sqlite3_prepare_v2(h, "PRAGMA schema_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
    out->schemaVersion = sqlite3_column_int64(stmt, 0);
  } else {
    out.reset();
  }
  sqlite3_finalize(stmt);
  if (own && sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    (void)sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return out;
}

namespace {

// A plain file's device and inode; none for anything else or a missing file.
std::optional<std::pair<uint64_t, uint64_t>> fileIdentityOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino);
}

}  // namespace

base::Result<std::unique_ptr<DB>> Open(const std::string& path) { return DB::OpenStore(path); }

base::Result<std::unique_ptr<DB>> OpenOneShot(const std::string& path) {
  return DB::OpenStore(path, /*keepLog=*/true);
}

base::Result<bool> DB::FollowReplacedFile() {
  std::lock_guard follow(followMu_);
  if (!identity_) return false;
  // Held to the end: no statement of this process runs on either file
  // while the connection moves.
  Conn::Lock lock(*sql_);
  if (!lock.status() && !base::Is(lock.status().error(), kClosed)) return base::Fail(lock.status().error());
  if (sql_->handle_ != nullptr && fileIdentityOf(file_) == identity_) return false;

  if (sql_->handle_ != nullptr) {
    // Sidecars still named as the old file's own are its leftovers (the file
    // was replaced by a rename): the new file would take the old log for its
    // own and replay it. They go while this connection still holds them, so
    // their device and inode cannot have been handed to another file.
    for (auto [suffix, id] : {std::pair{"-wal", &walIdentity_}, std::pair{"-shm", &shmIdentity_}}) {
      const std::string name = file_ + suffix;
      if (*id && fileIdentityOf(name) == *id) (void)::unlink(name.c_str());
    }
    // SQLite leaves the "-wal" and "-shm" names alone when it closes a file
    // that was moved or deleted, so another holder's sidecars of the new
    // file survive this close.
    if (auditStmt_ != nullptr) {
      sqlite3_finalize(auditStmt_);
      auditStmt_ = nullptr;
    }
    (void)sql_->ReleaseHandleLocked();
  }
  // The old connection is gone before the new one maps the names, so the two
  // never share a "-shm" file inside this process.
  auto fresh = OpenStore(path_);
  if (!fresh) return base::FailWrap(fresh.error(), "db.FollowReplacedFile");
  {
    Conn::Lock theirs(*(*fresh)->sql_);
    std::swap(sql_->handle_, (*fresh)->sql_->handle_);
    std::swap(sql_->cache_, (*fresh)->sql_->cache_);
    std::swap(auditStmt_, (*fresh)->auditStmt_);
  }
  identity_ = (*fresh)->identity_;
  walIdentity_ = (*fresh)->walIdentity_;
  shmIdentity_ = (*fresh)->shmIdentity_;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

base::Result<std::unique_ptr<DB>> DB::OpenStore(const std::string& path, bool keepLog) {
  // A failure here shows up as a failure to open the file just below.
  // One look when the folder is there already, as it is for every opening
  // but the first.
  if (std::string dir = base::DirName(path); !dir.empty() && dir != "." && !base::IsDir(dir)) {
    (void)base::MkdirAll(dir, kStoreDirMode);
  }

  // This SQLite build reads "file:..." names as URIs whatever the open flags
  // say; a leading "./" keeps such a relative name a plain file name.
  std::string file = path.starts_with("file:") ? "./" + path : path;
  configureLibraryOnce(keepLog);
  sqlite3* handle = nullptr;
  // A one-shot opening rebuilds the log's index itself unless another
  // process holds the store open, and reads the log faster through the layer.
  int rc = sqlite3_open_v2(file.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           keepLog ? detail::LogReadVfsName() : nullptr);
  if (rc != SQLITE_OK) {
    base::Error cause =
        SqliteError(rc, handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    return base::FailWrap(cause, fmt::format("db.Open: sql.Open {}", base::Quote(path)));
  }
  // Before the settings, so that even the first statements (switching a new
  // file to WAL while another process does the same) wait instead of failing.
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  std::unique_ptr<DB> db(new DB(std::unique_ptr<Conn>(new Conn(handle))));
  if (keepLog) {
    (void)sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Replaces the automatic checkpoint: Close decides from the log's size.
    db->keepLog_ = true;
    sqlite3_wal_hook(handle, &DB::NoteLogFrames, &db->logFrames_);
  }
  base::Status opened = [&]() -> base::Status {
    Conn& c = *db->sql_;
    Conn::Lock lock(c);
    ORV_RETURN_IF_ERROR(lock.status());

    for (std::string_view pragma : kPragmas) {
      // Switching a new file to WAL can report "database is locked" at once,
      // without waiting on the busy handler, while another process is doing
      // the same switch; it is retried for as long as the busy timeout allows.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
      while (true) {
        auto st = c.ExecOnce(pragma);
        if (st) break;
        if (!base::Is(st.error(), kBusy) || std::chrono::steady_clock::now() >= deadline) {
          return base::FailWrap(st.error(),
                                fmt::format("db.applyPragmas {}", base::Quote(pragma)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }

    if (keepLog) {
      // A cache this build wrote for this file (same salt) at the schema
      // version the file has now vouches for the schema: this build found
      // it current at that version, and every schema change moves it.
      auto cache = std::make_unique<detail::RulesCache>();
      cache->path = detail::RulesCachePath(file);
      cache->file = detail::ReadRulesCache(cache->path);
      if (cache->file) {
        sqlite3_busy_timeout(c.handle_, 0);  // busy: left to the statements below
        cache->opened = db->ReadRulesStampLocked();
        sqlite3_busy_timeout(c.handle_, kBusyTimeoutMs);
      }
      const bool vouched = cache->opened && cache->file->key.salt == cache->opened->salt &&
                           cache->file->key.schemaVersion == cache->opened->schemaVersion;
      if (vouched) cache->verifiedSchema = cache->opened->schemaVersion;
      db->rulesCache_ = std::move(cache);
      if (vouched) return db->PrepareAuditStmtOrFail();
    }

    // A store already at this schema needs none of the statements below
    // (they are idempotent): one query tells, and on any doubt they all run.
    if (std::optional<int64_t> version = db->SchemaIsCurrent()) {
      if (db->rulesCache_) db->rulesCache_->verifiedSchema = version;
      return db->PrepareAuditStmtOrFail();
    }

    for (std::string_view stmt : detail::SplitStatements(detail::kBaseSchema)) {
      if (auto st = c.ExecOnce(stmt); !st) {
        return base::Fail(base::WrapText(
            st.error(), fmt::format("db.applyBaseSchema: {} (stmt: {})", st.error().message(),
                                    detail::FirstRunes(stmt, kStmtPreviewRunes))));
      }
    }

    // Versions already recorded need no insert; INSERT OR IGNORE would leave
    // them as they are anyway, and skipping it spares a write per version on
    // every opening.
    std::set<int64_t> recorded;
    (void)c.QueryEachLocked("SELECT version FROM schema_versions", {},
                            [&](const Row& r) -> base::Status {
                              recorded.insert(r.Int(0));
                              return base::Ok();
                            });
    const int64_t now = base::UnixSeconds(base::Now());
    for (const detail::Migration& m : detail::Migrations()) {
      if (auto st = c.ExecOnce(m.sql);
          !st && !detail::IsBenignMigrationError(st.error().message())) {
        return base::FailWrap(st.error(), fmt::format("db.applyMigrations[{}]", m.version));
      }
      if (recorded.contains(m.version)) continue;
      auto ins = c.ExecLocked(kSchemaVersionInsert, {m.version, now, base::Sha256Hex(m.sql),
                                                     detail::DescriptionFor(m.sql)});
      if (!ins) {
        return base::FailWrap(
            ins.error(), fmt::format("db.applyMigrations[{}] schema_versions insert", m.version));
      }
    }

    // The rules' change tracking, after the table it watches. A trigger of
    // that name that does something else goes first ("IF NOT EXISTS" would
    // keep it). A store where the tracking cannot be made (a foreign table of
    // that name) still opens; its schema never reads as current, so no cache
    // is ever trusted for it.
    for (const detail::Trigger& t : detail::RulesTriggers()) {
      bool other = false;
      (void)c.QueryEachLocked("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                              {t.name}, [&](const Row& r) -> base::Status {
                                other = r.OptText(0) != std::optional<std::string>(t.sql);
                                return base::Ok();
                              });
      if (other) (void)c.ExecOnce(fmt::format("DROP TRIGGER IF EXISTS {}", t.name));
    }
    for (const std::string& stmt : detail::RulesTrackingStatements()) (void)c.ExecOnce(stmt);

    return db->PrepareAuditStmtOrFail();
  }();
  if (!opened) {
    (void)db->Close();
    return base::Fail(opened.error());
  }
  db->path_ = path;
  db->file_ = file;
  db->identity_ = fileIdentityOf(file);
  db->walIdentity_ = fileIdentityOf(file + "-wal");
  db->shmIdentity_ = fileIdentityOf(file + "-shm");
  return db;
}

base::Status DB::RunDeferredMigrations() {
  auto r = sql_->Exec("UPDATE audit_log SET source = 'legacy' WHERE source IS NULL");
  if (!r) return base::FailWrap(r.error(), "db.RunDeferredMigrations");
  return base::Ok();
}

// ---- tables made on demand ----

namespace {

constexpr std::string_view kCostLedgerDDL = R"(
CREATE TABLE IF NOT EXISTS cost_ledger (
  id TEXT PRIMARY KEY,
  ts INTEGER NOT NULL,
  client TEXT,
  tool TEXT NOT NULL,
  capability TEXT NOT NULL,
  decision TEXT NOT NULL,
  usd REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cost_ts ON cost_ledger(ts);
CREATE INDEX IF NOT EXISTS idx_cost_client ON cost_ledger(client);
CREATE INDEX IF NOT EXISTS idx_cost_capability ON cost_ledger(capability);
)";

constexpr std::string_view kWorkflowDDL = R"(
CREATE TABLE IF NOT EXISTS workflow_runs (
  id TEXT PRIMARY KEY,
  workflow_name TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  status TEXT NOT NULL,
  trigger TEXT
);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_started ON workflow_runs(started_at);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_name ON workflow_runs(workflow_name);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_status ON workflow_runs(status);
CREATE TABLE IF NOT EXISTS workflow_gate_runs (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES workflow_runs(id),
  gate_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  exit_code INTEGER,
  decision TEXT NOT NULL,
  command TEXT NOT NULL,
  stdout_tail TEXT,
  stderr_tail TEXT,
  duration_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_gate_runs_run ON workflow_gate_runs(run_id);
CREATE INDEX IF NOT EXISTS idx_gate_runs_gate ON workflow_gate_runs(gate_id);
)";

constexpr std::string_view kWorkflowGateDurationColumn =
    "ALTER TABLE workflow_gate_runs ADD COLUMN duration_ms INTEGER";

constexpr std::string_view kProductivityDDL = R"(
CREATE TABLE IF NOT EXISTS productivity_daily (
  date TEXT NOT NULL,
  project TEXT NOT NULL,
  agent TEXT NOT NULL,
  score REAL NOT NULL,
  total_decisions INTEGER NOT NULL,
  decisions_per_min REAL NOT NULL,
  retry_rate REAL NOT NULL,
  force_rate REAL NOT NULL,
  blocked_ratio REAL NOT NULL,
  approval_latency_p50_ms REAL NOT NULL,
  window_start_ts INTEGER NOT NULL,
  window_end_ts INTEGER NOT NULL,
  computed_at INTEGER NOT NULL,
  PRIMARY KEY (date, project, agent)
);
CREATE INDEX IF NOT EXISTS idx_prod_daily_date ON productivity_daily(date);
)";

constexpr std::string_view kSinkCursorDDL = R"(
CREATE TABLE IF NOT EXISTS audit_sink_cursor (
  sink_id TEXT PRIMARY KEY,
  last_rowid INTEGER NOT NULL DEFAULT 0,
  last_sent_at INTEGER NOT NULL DEFAULT 0,
  last_status TEXT,
  last_error TEXT,
  dropped_count INTEGER NOT NULL DEFAULT 0
);
)";

constexpr std::string_view kConfigIntegrityIndexesDDL = R"(
CREATE INDEX IF NOT EXISTS idx_cfgintegrity_kind ON config_integrity(row_kind);
CREATE INDEX IF NOT EXISTS idx_cfgintegrity_path ON config_integrity(path);
CREATE INDEX IF NOT EXISTS idx_cfgintegrity_resolved ON config_integrity(row_kind, resolved);
CREATE INDEX IF NOT EXISTS idx_cfgintegrity_created ON config_integrity(row_kind, timestamp_created);
CREATE INDEX IF NOT EXISTS idx_cfgintegrity_dom_kind ON config_integrity(domain, row_kind);
CREATE INDEX IF NOT EXISTS idx_cfgintegrity_dom_res ON config_integrity(domain, row_kind, resolved);
)";

}  // namespace

base::Status DB::ExecAll(std::string_view ddl) {
  Conn::Lock lock(*sql_);
  ORV_RETURN_IF_ERROR(lock.status());
  for (std::string_view stmt : detail::SplitStatements(ddl)) {
    if (auto st = sql_->ExecOnce(stmt); !st) {
      return base::Fail(base::WrapText(
          st.error(), fmt::format("execAll: {} (stmt: {})", st.error().message(),
                                  detail::FirstRunes(stmt, kStmtPreviewRunes))));
    }
  }
  return base::Ok();
}

base::Status DB::EnsureCostLedger() { return ExecAll(kCostLedgerDDL); }

base::Status DB::EnsureWorkflow() {
  ORV_RETURN_IF_ERROR(ExecAll(kWorkflowDDL));
  // Files whose gate table predates duration_ms gain it here.
  Conn::Lock lock(*sql_);
  ORV_RETURN_IF_ERROR(lock.status());
  auto st = sql_->ExecOnce(kWorkflowGateDurationColumn);
  if (!st && !detail::IsBenignMigrationError(st.error().message())) return st;
  return base::Ok();
}

base::Status DB::EnsureProductivity() { return ExecAll(kProductivityDDL); }

base::Status DB::EnsureSinkCursor() { return ExecAll(kSinkCursorDDL); }

base::Status DB::EnsureConfigIntegrityIndexes() { return ExecAll(kConfigIntegrityIndexesDDL); }

}  // namespace orv::db
