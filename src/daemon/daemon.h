// The per-workspace evaluation daemon: one process keeps the store's rules
// loaded and answers hook processes over a Unix socket, one JSON line in and
// one out per connection. Run is the whole life of a daemon: the ordered
// start-up, serving, and the stop sequence that answers every admitted
// connection and writes every queued audit row before the store closes.
// The daemon reaches the engine, the audit log and the agent-file guard only
// through the small interfaces below, so tests and later writers plug in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orv::db {
class DB;
struct Rule;
}  // namespace orv::db
namespace orv::engine {
struct AuditEntry;
struct RuleMeta;
}  // namespace orv::engine
namespace orv::wire {
struct EvalResult;
}  // namespace orv::wire

namespace orv::daemon {

// The evaluator. Eval is called from many connection tasks at once and must
// be safe for that; it answers a verdict when a rule or guard decided and
// nullopt when nothing matched.
class Evaluer {
 public:
  virtual ~Evaluer() = default;
  [[nodiscard]] virtual base::Result<std::optional<wire::EvalResult>> Eval(
      std::string_view tool, std::string_view input, int64_t pid,
      bool rule_write_enforcement) = 0;
  virtual void Shutdown() = 0;
  // An evaluator that reports itself disabled makes every answer degraded.
  virtual bool Disabled() const { return false; }
};

// How rules reach the engine: the store's rows after the guardrail level,
// the per-rule metadata paired by position, and the covers-all flag. The
// engine swaps its rule index in one step; on failure it keeps the old one.
// The daemon's evaluator is normally also its rule loader.
class RuleLoader {
 public:
  virtual ~RuleLoader() = default;
  [[nodiscard]] virtual base::Status LoadRulesWithReport(const std::vector<db::Rule>& rules,
                                                         const std::vector<engine::RuleMeta>& metas,
                                                         bool covers_all) = 0;
};

// What an audit writer kept out of the store: rows it set aside in the
// pending-audit file for the next start (queue full, writer stopped, store
// busy), and rows it could keep nowhere (each one also logged).
struct AuditCounters {
  uint64_t overflowed = 0;
  uint64_t lost = 0;
  // Of the lost rows, those lost because neither the store nor the
  // pending-audit file could take them (a full disk), not for themselves.
  uint64_t unkept = 0;
};

// The audit writer. Write is called from many connection tasks and hands
// over one entry without waiting; Shutdown persists what was handed over,
// then stops.
class Auditer {
 public:
  virtual ~Auditer() = default;
  virtual void Shutdown() = 0;
  // The entry's input is the request's, JSON text. Taken by value, so that
  // a caller done with its entry hands over a long input without a copy.
  virtual void Write(engine::AuditEntry entry) = 0;
  // An entry carried over from an earlier run (the pending-audit file), with
  // the Unix seconds it happened at (0: unknown). Only the start-up calls
  // it, before serving, so it may wait for room.
  virtual void Import(const engine::AuditEntry& entry, int64_t unix_seconds);
  // The same, for a row that already has its id: it is stored once, however
  // often it is handed over.
  virtual void ImportWithID(const engine::AuditEntry& entry, int64_t unix_seconds, std::string id) {
    (void)id;
    Import(entry, unix_seconds);
  }
  // Hands over again the rows that an earlier run answered but had not
  // stored when it ended (the start-up calls it before serving).
  virtual void Recover() {}
  virtual AuditCounters Counters() const { return {}; }
  // Waits until every entry handed over so far is stored or set aside;
  // false when stopping() said so first.
  virtual bool Settle(const std::function<bool()>& stopping) {
    (void)stopping;
    return true;
  }
};

// The agent-file guard's answer for one call.
struct BudgetVerdict {
  bool blocked = false;
  std::string reason;
};

// What a daemon is built from. Empty functions take the defaults named.
struct Deps {
  std::string version;  // the program's version text
  // Made once the store is open; nullptr (or no function) runs without an
  // evaluator, every answer then degraded "evaluator_unavailable".
  std::function<std::shared_ptr<Evaluer>()> new_evaluator;
  // Default: the asynchronous writer over the store.
  std::function<std::unique_ptr<Auditer>(db::DB*)> new_auditer;
  // The configured guardrail level applied to every rule list before it is
  // loaded; default: the list unchanged.
  std::function<std::vector<db::Rule>(std::vector<db::Rule>)> apply_guardrails;
  // The agent-file budget guard; default: nothing is blocked.
  std::function<BudgetVerdict(std::string_view tool, std::string_view input)> check_write;
  // Default: the system clock.
  const base::TimeSource* clock = nullptr;
  // Whether SIGINT and SIGTERM stop the daemon (off for in-process tests).
  bool handle_signals = true;
  // Threads that accept and answer connections; 0 picks one per CPU (at
  // least 2).
  int serve_threads = 0;
  // A task started on a thread of its own as Run begins, beside the
  // start-up (the command line's autostart self-heal); Run waits for it
  // before it returns. It must end by itself and never touch the daemon.
  std::function<void()> beside_startup;
};

// The dependencies of the real daemon: the in-process engine adapter, the
// guardrail level and the agent-file budget guard.
Deps DefaultDeps(std::string version);

// Runs a daemon for the current workspace until it stops. Fails only in the
// start-up steps that name an error; a quiet exit (another daemon already
// serves) and a normal stop return success.
[[nodiscard]] base::Status Run(std::string_view version);
[[nodiscard]] base::Status RunWith(Deps deps);

}  // namespace orv::daemon
