// The store's one SQLite connection and the small SQL layer every package
// uses to run its own statements on it. All statements of a process run on
// this connection, one at a time: a mutex serialises them, and a statement
// is never started while another is being stepped (a nested call from a row
// callback fails with kNested instead of deadlocking). Statements are
// prepared once per distinct SQL text and reused. Outside values always go
// in as bound parameters (Arg), never spliced into the SQL text.
// Conn is owned by db::DB; get it with DB::SQLDB(). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orv::base {
class Cancellation;
}

struct sqlite3;
struct sqlite3_stmt;

namespace orv::db {

// Kinds attached to SQLite errors so callers can test for them with base::Is.
inline constexpr base::ErrorKind kBusy{"database is busy or locked"};
inline constexpr base::ErrorKind kConstraint{"constraint failed"};
inline constexpr base::ErrorKind kClosed{"database is closed"};
inline constexpr base::ErrorKind kNested{"statement started inside another statement"};

// One bound parameter. Text and blobs are viewed, not copied: an Arg must not
// outlive the value it was made from (the normal case: a braced list in the call).
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(bool v) : kind_(Kind::kInt), int_(v ? 1 : 0) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  Arg(double v) : kind_(Kind::kDouble), double_(v) {}
  Arg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  Arg(const char* v) : kind_(v ? Kind::kText : Kind::kNull), text_(v ? v : "") {}
  Arg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  Arg(const std::optional<std::string>& v)
      : kind_(v ? Kind::kText : Kind::kNull), text_(v ? std::string_view(*v) : "") {}
  Arg(const std::optional<int64_t>& v) : kind_(v ? Kind::kInt : Kind::kNull), int_(v.value_or(0)) {}
  static Arg Blob(std::string_view bytes) {
    Arg a(bytes);
    a.kind_ = Kind::kBlob;
    return a;
  }

 private:
  friend class Conn;
  enum class Kind { kNull, kInt, kDouble, kText, kBlob };
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double double_ = 0;
  std::string_view text_;
};
// The bound parameters of one statement: a braced list in the call, or a
// vector the caller built when the conditions vary. A view: the list or
// vector must outlive the call (it does as a temporary in the call itself).
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> list) : list_(list) {}
  Args(const std::vector<Arg>& list) : vec_(&list) {}
  const Arg* begin() const { return vec_ ? vec_->data() : list_.begin(); }
  const Arg* end() const { return vec_ ? vec_->data() + vec_->size() : list_.end(); }
  size_t size() const { return vec_ ? vec_->size() : list_.size(); }

 private:
  std::initializer_list<Arg> list_;
  const std::vector<Arg>* vec_ = nullptr;
};

// The current row of a statement being stepped; valid only inside the row
// callback. Typed readers convert strictly (an integer column holding "abc"
// is an error, NULL read as non-optional is an error); the first failure is
// kept and reported by error(), the reader returning a zero value.
class Row {
 public:
  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;
  std::optional<std::string> OptText(int i) const;
  std::optional<int64_t> OptInt(int i) const;

  bool ok() const { return !err_.has_value(); }
  // The first conversion failure, as "column N (name): reason".
  const std::optional<base::Error>& error() const { return err_; }

 private:
  friend class Conn;
  explicit Row(sqlite3_stmt* s) : stmt_(s) {}
  void Fail(int i, std::string_view why) const;
  sqlite3_stmt* stmt_;
  mutable std::optional<base::Error> err_;
};

using Value = std::variant<std::monostate, int64_t, double, std::string>;

// A fully read result: column names and every row's values.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Called once per row; a failed status stops the query and is returned as is.
using RowFn = std::function<base::Status(const Row&)>;

class Tx;
using TxFn = std::function<base::Status(Tx&)>;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement to completion. Errors carry SQLite's message.
  [[nodiscard]] base::Result<ExecResult> Exec(std::string_view sql, Args args = {});
  // Runs one query and reads every row.
  [[nodiscard]] base::Result<Rows> Query(std::string_view sql, Args args = {});
  // Runs one query, calling fn per row while the statement is open. fn must
  // not use the store (that would nest a statement; it fails with kNested).
  [[nodiscard]] base::Status QueryEach(std::string_view sql, Args args, const RowFn& fn);
  // The same three under a cancellation (null: none). A statement still
  // running when it fires stops within a few thousand VM steps and fails
  // with base::kCanceled; one cancelled before it starts is not run. The
  // check is SQLite's progress handler, installed for this one statement
  // (the connection runs one at a time), so the other statements of the
  // shared connection are never touched, as sqlite3_interrupt would.
  [[nodiscard]] base::Result<ExecResult> Exec(const base::Cancellation* cancel, std::string_view sql,
                                              Args args = {});
  [[nodiscard]] base::Result<Rows> Query(const base::Cancellation* cancel, std::string_view sql,
                                         Args args = {});
  [[nodiscard]] base::Status QueryEach(const base::Cancellation* cancel, std::string_view sql,
                                       Args args, const RowFn& fn);
  // BEGIN IMMEDIATE, fn, then COMMIT when fn succeeds, else ROLLBACK. The
  // connection stays held for the whole transaction, so no other statement
  // of this process interleaves with it.
  [[nodiscard]] base::Status WithTx(const TxFn& fn);

  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class DB;
  friend class Tx;

  // Holds the connection: the mutex plus the owner marker that turns a nested
  // call on the same thread into an error instead of a deadlock.
  class Lock {
   public:
    explicit Lock(Conn& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Fails with kNested or kClosed; nothing else may be done then.
    base::Status status() const { return status_; }

   private:
    Conn& c_;
    bool held_ = false;
    base::Status status_;
  };

  explicit Conn(sqlite3* handle);

  // Installs the progress handler that stops the statement run in its
  // scope once cancel fires; the caller holds the connection.
  class CancelScope {
   public:
    CancelScope(Conn& c, const base::Cancellation* cancel);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    // Fails with kCanceled when the cancellation fired already.
    base::Status status() const;

   private:
    Conn& c_;
    const base::Cancellation* cancel_;
  };
  static int progressStop(void* cancel);
  // A failure of a statement stopped by its CancelScope reads as kCanceled.
  base::Status canceledOr(base::Status st, const base::Cancellation* cancel) const;

  base::Result<sqlite3_stmt*> Prepared(std::string_view sql);
  base::Status Bind(sqlite3_stmt* stmt, Args args);
  base::Result<ExecResult> ExecLocked(std::string_view sql, Args args);
  base::Status QueryEachLocked(std::string_view sql, Args args, const RowFn& fn);
  base::Result<Rows> QueryLocked(std::string_view sql, Args args);
  // Runs a statement text once without caching it (schema, pragmas).
  base::Status ExecOnce(std::string_view sql);
  base::Status CloseLocked();
  // Closes the handle and its statements but not the Conn: a new handle
  // may be put in its place (DB::FollowReplacedFile).
  base::Status ReleaseHandleLocked();
  base::Error LastError(int rc) const;

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> closed_{false};
  bool stepping_ = false;  // a row callback is running; guarded by mu_
  sqlite3* handle_ = nullptr;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// The statements of one transaction (see Conn::WithTx). Valid only inside fn.
class Tx {
 public:
  [[nodiscard]] base::Result<ExecResult> Exec(std::string_view sql, Args args = {});
  [[nodiscard]] base::Result<Rows> Query(std::string_view sql, Args args = {});
  [[nodiscard]] base::Status QueryEach(std::string_view sql, Args args, const RowFn& fn);

 private:
  friend class Conn;
  explicit Tx(Conn& c) : c_(c) {}
  Conn& c_;
};

// SQLite's message for a return code, with kBusy or kConstraint attached.
// SQLITE_INTERRUPT (a statement stopped by its cancellation) gets
// base::kCanceled.
base::Error SqliteError(int rc, std::string_view message);

}  // namespace orv::db
