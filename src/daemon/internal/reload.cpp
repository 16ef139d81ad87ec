// Rule loading and hot reload. The engine is loaded from the store's rules
// table at start; afterwards the store's data version is looked at once per
// kReloadCheckInterval, and only a changed rules fingerprint reloads. A busy
// or locked store keeps the last good rules for up to kTransientRetryBudget,
// retrying. A serving daemon does this on a thread of its own: a commit by
// another process costs no answer a read of the rules, and answers use the
// rules in force until the engine swaps the new set in. A record driven
// without Run (in-process tests) checks at the start of an evaluation.
#include <vector>

#include "base/text.h"
#include "config/paths.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/log.h"
#include "resourcelimit/resourcelimit.h"
#include "db/db.h"
#include "engine/rule_meta.h"
#include "serialize/serialize.h"

namespace orv::daemon::detail {

namespace {

class dbRuleStore final : public ruleStore {
 public:
  explicit dbRuleStore(db::DB* database) : db_(database) {}
  base::Result<std::vector<db::Rule>> ListRules() override { return db_->ListRules(); }
  base::Result<int64_t> DataVersion() override { return db_->DataVersion(); }
  base::Result<std::string> RulesFingerprint() override { return db_->RulesFingerprint(); }

 private:
  db::DB* db_;
};

}  // namespace

std::unique_ptr<ruleStore> storeRules(db::DB* database) {
  return std::make_unique<dbRuleStore>(database);
}

bool isTransientDBError(const base::Error& err) {
  const std::string lower = base::ToLower(err.message());
  return lower.find("busy") != std::string::npos || lower.find("locked") != std::string::npos;
}

loadResult Daemon::loadRulesIntoSidecar(bool initial) {
  const char* word = initial ? "loaded" : "reloaded";
  if (!rules_ || !loader_) {
    degraded_.StoreReason(true, kReasonRuleLoadFailed);
    return loadResult::kNotLoaded;
  }
  auto listed = rules_->ListRules();
  if (!listed) {
    const base::Error& err = listed.error();
    if (isTransientDBError(err)) {
      const int64_t now = nowNs();
      int64_t opened = transientRetryStartedAt_.load();
      if (opened == 0 && transientRetryStartedAt_.compare_exchange_strong(opened, now)) opened = now;
      if (now - opened < std::chrono::nanoseconds(kTransientRetryBudget).count()) {
        if (hasLKG_.load()) {
          degraded_.StoreReason(false, "");
        } else {
          degraded_.StoreReason(true, kReasonRuleLoadTransient);
        }
        logf("daemon: transient — list rules for load_rules: {} (will retry)", err.message());
        return loadResult::kTransient;
      }
      transientRetryStartedAt_.store(0);
      degraded_.StoreReason(true, kReasonRuleLoadFailed);
      logf("daemon: DEGRADED — rule load retry budget exhausted: {}", err.message());
      return loadResult::kNotLoaded;
    }
    transientRetryStartedAt_.store(0);
    degraded_.StoreReason(true, kReasonRuleLoadFailed);
    logf("daemon: DEGRADED — list rules for load_rules: {} (continuing without native rules)",
         err.message());
    return loadResult::kNotLoaded;
  }
  transientRetryStartedAt_.store(0);

  std::vector<db::Rule> rules = std::move(*listed);
  if (deps_.apply_guardrails) rules = deps_.apply_guardrails(std::move(rules));
  int64_t enabled = 0;
  for (const auto& r : rules) {
    if (r.Enabled != 0) ++enabled;
  }
  rulesLoaded_.store(int64_t(rules.size()));
  rulesEnabled_.store(enabled);

  // The engine evaluates the rows themselves; the wire conversion only says
  // whether every enabled rule fits the packed form and gives the metadata.
  auto wired = serialize::BuildWire(rules);
  std::vector<engine::RuleMeta> metas =
      wired ? std::move(wired->Metas) : serialize::RuleMetas(rules);
  const bool coversAll = wired ? wired->CoversAll : true;

  if (auto st = loader_->LoadRulesWithReport(rules, metas, coversAll); !st) {
    degraded_.StoreReason(true, kReasonRuleLoadFailed);
    logf("daemon: DEGRADED — engine refused the rules on {}: {}", word, st.error().message());
    return loadResult::kNotLoaded;
  }
  if (enabled > 0) {
    degraded_.Store(false);
  } else {
    degraded_.StoreReason(true, kReasonZeroRules);
    logf("daemon: DEGRADED — rule {} left zero effective enabled rules; evaluations fall open",
         initial ? "load" : "reload");
  }
  if (enabled > 0 && (!wired || !wired->CoversAll)) {
    const auto ids = serialize::ExcludedRuleIDs(rules);
    logf("daemon: {}: {} rule(s) outside the packed form, still enforced by the engine: {}", word,
         ids.size(), base::Join(ids, ", "));
  }
  logf("daemon: {} {} rules ({} enabled, covers_all={})", word, rules.size(), enabled, coversAll);
  if (enabled == 0) return loadResult::kNotLoaded;
  hasLKG_.store(true);
  return loadResult::kLoaded;
}

reloadBaseline Daemon::readReloadBaseline() {
  reloadBaseline b;
  if (!rules_) return b;
  if (auto v = rules_->DataVersion()) b.dataVersion = *v;
  if (auto fp = rules_->RulesFingerprint()) b.fingerprint = std::move(*fp);
  return b;
}

void Daemon::stampReloadBaseline(const reloadBaseline& b) {
  // A failed read leaves the old baseline value.
  if (b.dataVersion) dbDataVersion_.store(*b.dataVersion);
  if (b.fingerprint) rulesFingerprint_.Store(*b.fingerprint);
}

bool Daemon::followStore() {
  if (!database_) return false;
  auto moved = database_->FollowReplacedFile();
  if (!moved) {
    logf("daemon: store {} was replaced or deleted and cannot be opened again: {}",
         config::DBPath(), moved.error().message());
    return false;
  }
  if (*moved) logf("daemon: store {} was replaced or deleted; opened the file there now", config::DBPath());
  return *moved;
}

void Daemon::maybeReload() {
  if (!rules_ || !loader_) return;
  const int64_t now = nowNs();
  int64_t last = reloadCheckAt_.load();
  if (now - last < std::chrono::nanoseconds(kReloadCheckInterval).count()) return;
  // One request per interval goes further; the others never wait here.
  if (!reloadCheckAt_.compare_exchange_strong(last, now)) return;
  checkForReload(now);
}

void Daemon::checkForReload(int64_t now) {
  // A store file replaced under the daemon (or followed by the audit
  // writer already) holds other rules: load them, whatever its data version.
  (void)followStore();
  const uint64_t generation = database_ ? database_->Generation() : 0;
  const bool storeMoved = generation != loadedGeneration_.load();
  const bool retryDue =
      storeMoved ||
      (reloadRetryPending_.load() &&
       now - lastReloadAttempt_.load() >= std::chrono::nanoseconds(kTransientRetryAfter).count());
  auto version = rules_->DataVersion();
  if (!retryDue && version && *version == dbDataVersion_.load()) return;

  std::lock_guard lock(reloadMu_);
  if (!retryDue) {
    // Another request may have reloaded while this one waited for the lock.
    auto again = rules_->DataVersion();
    if (again && *again == dbDataVersion_.load()) return;
    // A commit that left the rules as they were only moves the baseline.
    auto fp = rules_->RulesFingerprint();
    if (fp && *fp == rulesFingerprint_.Load()) {
      if (version) dbDataVersion_.store(*version);
      return;
    }
  }
  lastReloadAttempt_.store(nowNs());
  // Read before the rules are listed: a commit in between then differs from
  // the baseline and reloads again, instead of being taken as loaded. A
  // transient failure moves the baseline too: its retry runs on the 3 s
  // timer (and at once on a further commit), not at every check.
  const reloadBaseline baseline = readReloadBaseline();
  const loadResult res = loadRulesIntoSidecar(/*initial=*/false);
  // The replaced rule set is freed by now: the moment to honour a memory target.
  resourcelimit::ReleaseIfOverTarget();
  reloadRetryPending_.store(res == loadResult::kTransient);
  stampReloadBaseline(baseline);
  loadedGeneration_.store(generation);
}

void Daemon::watchReload() {
  if (!rules_ || !loader_) return;
  std::unique_lock l(stopMu_);
  while (true) {
    if (stopCv_.wait_for(l, kReloadCheckInterval, [&] { return stopRequested_ || stopOnce_.load(); })) {
      return;
    }
    l.unlock();
    checkForReload(nowNs());
    l.lock();
  }
}

}  // namespace orv::daemon::detail
