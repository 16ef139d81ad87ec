/*
 * Runs SQL on one SQLite connection that many threads share, behind a mutex. Each public Exec,
 * Query or QueryEach takes a Lock, may install a CancelScope, and then calls a *Locked form. That
 * form gets a cached prepared statement, binds the arguments, steps it, and resets it through
 * ResetOnExit. Tx forwards to the same *Locked forms while WithTx holds the lock. The owner_
 * thread id and the stepping_ flag turn re-entrant use into NestedError instead of a deadlock or a
 * clobbered statement. Row converts column values and keeps the first conversion error it meets.
 */
#include "db/conn.h"

#include <sqlite3.h>

#include <cmath>

#include "base/cancel.h"
#include "base/text.h"

namespace orv::db {
namespace {

// VM instructions between two looks at a statement's cancellation: often
// enough to stop a long scan within a millisecond or so, rare enough to
// cost nothing measurable.
constexpr int kProgressOps = 1000;

// Distinct statement texts kept prepared; past this the cache starts over.
// Every caller uses a handful of fixed texts, so this is only a guard against
// a caller that builds many different texts.
constexpr size_t kMaxCachedStatements = 256;

base::Error ClosedError() { return base::Error("sql: database is closed", &kClosed); }

// Returned both when a thread takes Lock while it already holds it, and when Prepared is called
// from inside a QueryEach callback.
base::Error NestedError() {
  return base::Error(
      "db: a statement was started while another is being stepped on the store connection",
      &kNested);
}

// Resets a statement when the scope ends, so a cached statement never keeps
// a read transaction open or points at bound memory that is gone.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* s) : s_(s) {}
  ~ResetOnExit() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* s_;
};

// Accepts only semicolons and ASCII white space. Any other byte after the first statement,
// including a "--" comment, makes Prepared reject the text.
bool OnlyTerminators(std::string_view tail) {
  for (char c : tail) {
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  }
  return true;
}

}  // namespace

// Extended result codes are masked down to their primary code, so SQLITE_BUSY_SNAPSHOT (517)
// becomes 5 and gets kBusy. Codes not listed carry no kind.
base::Error SqliteError(int rc, std::string_view message) {
  const base::ErrorKind* kind = nullptr;
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: kind = &kBusy; break;
    case SQLITE_CONSTRAINT: kind = &kConstraint; break;
    case SQLITE_INTERRUPT: kind = &base::kCanceled; break;
    default: break;
  }
  return base::Error(std::string(message), kind);
}

// ---- Row ----

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Row::ColumnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

bool Row::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

// Only the first failure is recorded, so a later column cannot overwrite the error that explains
// the first bad value. The getter that failed still returns 0 or empty.
void Row::Fail(int i, std::string_view why) const {
  if (err_) return;
  err_ = base::Errorf("sql: Scan error on column index {}, name {}: {}", i,
                      base::Quote(ColumnName(i)), why);
}

int64_t Row::Int(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, i);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, i);
      // The bounds sit just inside the int64 range, so the cast cannot overflow. A float of 3.0
      // gives 3, while 3.5 or 1e19 records a Scan error.
      if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
      Fail(i, fmt::format("converting float {} to integer", base::FormatFloat(d)));
      return 0;
    }
    case SQLITE_NULL: Fail(i, "converting NULL to int64 is unsupported"); return 0;
    // Text and blob values are parsed as decimal: the text "42" gives 42, and "4x" records a Scan
    // error.
    default: {
      std::string t = Text(i);
      int64_t v = 0;
      if (base::ParseInt(t, &v)) return v;
      Fail(i, fmt::format("converting text {} to int64: invalid syntax", base::Quote(t)));
      return 0;
    }
  }
}

double Row::Double(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
    case SQLITE_NULL: Fail(i, "converting NULL to float64 is unsupported"); return 0;
    default: {
      std::string t = Text(i);
      double v = 0;
      if (base::ParseFloat(t, &v)) return v;
      Fail(i, fmt::format("converting text {} to float64: invalid syntax", base::Quote(t)));
      return 0;
    }
  }
}

std::string Row::Text(int i) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
    Fail(i, "converting NULL to string is unsupported");
    return {};
  }
  // column_text first, then column_bytes: the documented safe order.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Unlike Text, a NULL here gives nullopt and records no error.
std::optional<std::string> Row::OptText(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<int64_t> Row::OptInt(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

// ---- Conn ----

Conn::Conn(sqlite3* handle) : handle_(handle) {}

// Taking mu_ makes destruction wait for a statement that another thread is running.
Conn::~Conn() {
  std::lock_guard<std::mutex> g(mu_);
  if (handle_ != nullptr) (void)CloseLocked();
}

// When the same thread already owns the connection, this fails before touching mu_, because
// locking a non-recursive mutex twice would deadlock. held_ then stays false, so the destructor
// does not unlock.
Conn::Lock::Lock(Conn& c) : c_(c) {
  if (c_.owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    status_ = base::Fail(NestedError());
    return;
  }
  c_.mu_.lock();
  held_ = true;
  c_.owner_.store(std::this_thread::get_id(), std::memory_order_release);
  if (c_.handle_ == nullptr) status_ = base::Fail(ClosedError());
}

Conn::Lock::~Lock() {
  if (!held_) return;
  c_.owner_.store(std::thread::id(), std::memory_order_release);
  c_.mu_.unlock();
}

// Uses the connection's own message when it has an error recorded, and otherwise the generic text
// for rc.
base::Error Conn::LastError(int rc) const {
  if (handle_ != nullptr && sqlite3_errcode(handle_) != SQLITE_OK) {
    return SqliteError(rc, sqlite3_errmsg(handle_));
  }
  return SqliteError(rc, sqlite3_errstr(rc));
}

// Statements stay owned by cache_, keyed by their exact text. When 256 distinct texts are reached,
// every statement is finalized and the cache starts empty; there is no eviction of single entries.
// The stepping_ check matters because the same text would hand back the statement that is
// currently being stepped.
base::Result<sqlite3_stmt*> Conn::Prepared(std::string_view sql) {
  if (stepping_) return base::Fail(NestedError());
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  if (cache_.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) {
    base::Error e = LastError(rc);
    sqlite3_finalize(stmt);
    return base::Fail(e);
  }
  // Text that is only white space or a comment prepares to no statement. That counts as an error
  // here, while ExecOnce accepts it.
  if (stmt == nullptr) return base::Failf("sql: empty statement");
  if (tail != nullptr &&
      !OnlyTerminators(std::string_view(tail, sql.data() + sql.size() - tail))) {
    sqlite3_finalize(stmt);
    return base::Failf("sql: more than one statement in one call");
  }
  cache_.emplace(std::string(sql), stmt);
  return stmt;
}

// The argument count must equal the statement's parameter count exactly. Arguments bind by
// position, starting at 1.
base::Status Conn::Bind(sqlite3_stmt* stmt, Args args) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return base::Failf("sql: expected {} arguments, got {}", want, args.size());
  }
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    switch (a.kind_) {
      case Arg::Kind::kNull: rc = sqlite3_bind_null(stmt, i); break;
      case Arg::Kind::kInt: rc = sqlite3_bind_int64(stmt, i, a.int_); break;
      case Arg::Kind::kDouble: rc = sqlite3_bind_double(stmt, i, a.double_); break;
      // SQLITE_STATIC: the values outlive the step, and every use resets and
      // clears the bindings before returning.
      case Arg::Kind::kText:
        rc = sqlite3_bind_text64(stmt, i, a.text_.data(), a.text_.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        rc = sqlite3_bind_blob64(stmt, i, a.text_.data(), a.text_.size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return base::Fail(LastError(rc));
    ++i;
  }
  return base::Ok();
}

// Any rows the statement returns are stepped past and discarded. The change count and the last
// rowid are read from the connection after the last step.
base::Result<ExecResult> Conn::ExecLocked(std::string_view sql, Args args) {
  ORV_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, Prepared(sql));
  ResetOnExit reset(stmt);
  ORV_RETURN_IF_ERROR(Bind(stmt, args));
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) continue;
    if (rc != SQLITE_DONE) return base::Fail(LastError(rc));
    break;
  }
  return ExecResult{sqlite3_changes64(handle_), sqlite3_last_insert_rowid(handle_)};
}

// stepping_ is set only while fn runs, so a Tx call made from fn fails in Prepared. A non-OK
// status from fn stops the scan and is returned as it is. Row reads the current step's columns, so
// it is used only inside fn.
base::Status Conn::QueryEachLocked(std::string_view sql, Args args, const RowFn& fn) {
  ORV_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, Prepared(sql));
  ResetOnExit reset(stmt);
  ORV_RETURN_IF_ERROR(Bind(stmt, args));
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return base::Ok();
    if (rc != SQLITE_ROW) return base::Fail(LastError(rc));
    Row row(stmt);
    stepping_ = true;
    base::Status st = fn(row);
    stepping_ = false;
    if (!st) return st;
  }
}

// Column names come from the first row, so a query that returns no rows yields empty columns as
// well as empty rows. Text and blob values both become strings through Text.
base::Result<Rows> Conn::QueryLocked(std::string_view sql, Args args) {
  Rows out;
  bool first = true;
  ORV_RETURN_IF_ERROR(QueryEachLocked(sql, args, [&](const Row& r) -> base::Status {
    const int n = r.ColumnCount();
    if (first) {
      for (int i = 0; i < n; ++i) out.columns.push_back(r.ColumnName(i));
      first = false;
    }
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(r.stmt_, i)) {
        case SQLITE_NULL: values.emplace_back(std::monostate{}); break;
        case SQLITE_INTEGER: values.emplace_back(sqlite3_column_int64(r.stmt_, i)); break;
        case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(r.stmt_, i)); break;
        default: values.emplace_back(r.Text(i)); break;
      }
    }
    out.rows.push_back(std::move(values));
    return base::Ok();
  }));
  return out;
}

// Not cached and takes no arguments. Only the first statement in sql runs, because the tail is not
// looked at.
base::Status Conn::ExecOnce(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    base::Error e = LastError(rc);
    sqlite3_finalize(stmt);
    return base::Fail(e);
  }
  if (stmt == nullptr) return base::Ok();  // only white space or a comment
  for (;;) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) continue;
    break;
  }
  if (rc != SQLITE_DONE) {
    base::Error e = LastError(rc);
    sqlite3_finalize(stmt);
    return base::Fail(e);
  }
  sqlite3_finalize(stmt);
  return base::Ok();
}

// closed_ is set even when the close failed.
base::Status Conn::CloseLocked() {
  base::Status st = ReleaseHandleLocked();
  closed_.store(true, std::memory_order_release);
  return st;
}

base::Status Conn::ReleaseHandleLocked() {
  if (handle_ == nullptr) return base::Ok();
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close(handle_);
  base::Status st;
  if (rc != SQLITE_OK) {
    st = base::Fail(LastError(rc));
    // Something still holds a statement; let SQLite close once it is done
    // rather than leak the connection.
    sqlite3_close_v2(handle_);
  }
  // Cleared even after a failed close, so any later Lock reports ClosedError.
  handle_ = nullptr;
  return st;
}

base::Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
  Lock lock(*this);
  ORV_RETURN_IF_ERROR(lock.status());
  return ExecLocked(sql, args);
}

base::Result<Rows> Conn::Query(std::string_view sql, Args args) {
  Lock lock(*this);
  ORV_RETURN_IF_ERROR(lock.status());
  return QueryLocked(sql, args);
}

base::Status Conn::QueryEach(std::string_view sql, Args args, const RowFn& fn) {
  Lock lock(*this);
  ORV_RETURN_IF_ERROR(lock.status());
  return QueryEachLocked(sql, args, fn);
}

// The progress handler is set on the whole connection, so the scope is made only while Lock is
// held and removed in the destructor. After the handler returns 1, SQLite stops the statement with
// SQLITE_INTERRUPT, which SqliteError maps to kCanceled.
Conn::CancelScope::CancelScope(Conn& c, const base::Cancellation* cancel) : c_(c), cancel_(cancel) {
  if (cancel_ != nullptr && c_.handle_ != nullptr) {
    sqlite3_progress_handler(c_.handle_, kProgressOps, &Conn::progressStop,
                             const_cast<base::Cancellation*>(cancel_));
  }
}

Conn::CancelScope::~CancelScope() {
  if (cancel_ != nullptr && c_.handle_ != nullptr) sqlite3_progress_handler(c_.handle_, 0, nullptr, nullptr);
}

base::Status Conn::CancelScope::status() const {
  if (cancel_ != nullptr && cancel_->cancelled()) return base::Fail(base::CanceledError());
  return base::Ok();
}

int Conn::progressStop(void* cancel) {
  return static_cast<const base::Cancellation*>(cancel)->cancelled() ? 1 : 0;
}

// Replaces an interrupt error with the canceled error only when this cancellation really fired.
// Every other failure passes through unchanged.
base::Status Conn::canceledOr(base::Status st, const base::Cancellation* cancel) const {
  if (!st && cancel != nullptr && cancel->cancelled() && base::Is(st.error(), base::kCanceled)) {
    return base::Fail(base::CanceledError());
  }
  return st;
}

base::Result<ExecResult> Conn::Exec(const base::Cancellation* cancel, std::string_view sql, Args args) {
  Lock lock(*this);
  ORV_RETURN_IF_ERROR(lock.status());
  CancelScope scope(*this, cancel);
  // A cancellation that has already fired fails here, before any statement is prepared.
  ORV_RETURN_IF_ERROR(scope.status());
  auto r = ExecLocked(sql, args);
  if (!r) ORV_RETURN_IF_ERROR(canceledOr(base::Fail(r.error()), cancel));
  return r;
}

base::Result<Rows> Conn::Query(const base::Cancellation* cancel, std::string_view sql, Args args) {
  Lock lock(*this);
  ORV_RETURN_IF_ERROR(lock.status());
  CancelScope scope(*this, cancel);
  ORV_RETURN_IF_ERROR(scope.status());
  auto r = QueryLocked(sql, args);
  if (!r) ORV_RETURN_IF_ERROR(canceledOr(base::Fail(r.error()), cancel));
  return r;
}

base::Status Conn::QueryEach(const base::Cancellation* cancel, std::string_view sql, Args args,
                             const RowFn& fn) {
  Lock lock(*this);
  ORV_RETURN_IF_ERROR(lock.status());
  CancelScope scope(*this, cancel);
  ORV_RETURN_IF_ERROR(scope.status());
  return canceledOr(QueryEachLocked(sql, args, fn), cancel);
}

// BEGIN IMMEDIATE takes the write lock at the start, not on the first write. fn runs under this
// Lock, so it must use tx; calling Exec on the Conn from fn gives NestedError. The first error
// wins: a failed COMMIT replaces an OK status, and ROLLBACK runs only while a transaction is still
// open.
base::Status Conn::WithTx(const TxFn& fn) {
  Lock lock(*this);
  ORV_RETURN_IF_ERROR(lock.status());
  ORV_RETURN_IF_ERROR(ExecLocked("BEGIN IMMEDIATE", {}));
  Tx tx(*this);
  base::Status st = fn(tx);
  if (st) {
    auto commit = ExecLocked("COMMIT", {});
    if (commit) return base::Ok();
    st = base::Fail(commit.error());
  }
  // A failed COMMIT may already have ended the transaction; then ROLLBACK
  // fails harmlessly.
  if (sqlite3_get_autocommit(handle_) == 0) (void)ExecLocked("ROLLBACK", {});
  return st;
}

// Tx takes no lock itself. It relies on WithTx holding Lock for as long as fn runs.
base::Result<ExecResult> Tx::Exec(std::string_view sql, Args args) {
  return c_.ExecLocked(sql, args);
}

base::Result<Rows> Tx::Query(std::string_view sql, Args args) { return c_.QueryLocked(sql, args); }

base::Status Tx::QueryEach(std::string_view sql, Args args, const RowFn& fn) {
  return c_.QueryEachLocked(sql, args, fn);
}

}  // namespace orv::db
