/*
 * Loads one session's own rules file into a separate evaluator, caches that evaluator per session
 * id, and merges its verdict into the workspace verdict. applySessionOverlay asks
 * sessionOverlayFor for the evaluator. That lookup holds one mutex, stats the file at most once
 * per recheck interval, and reloads through loadSessionOverlayEval only when the file's mtime or
 * size changed. Loading reads the file under a byte cap, parses it, keeps the usable rules, and
 * hands rows and metas to an overlayEvaluator. combineSessionOverlay then keeps the overlay's
 * verdict only when its decision ranks higher.
 */
#include "daemon/internal/session_overlay.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "config/paths.h"
#include "daemon/internal/adapter_evaluator.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/log.h"
#include "db/rule.h"
#include "goengine/engine.h"
#include "rules/rules.h"
#include "wire/wire.h"

namespace orv::daemon::detail {

namespace {

// A session's own engine, with a regex cache of its own so that a session's
// patterns do not crowd out the workspace engine's.
class overlayEvaluator final : public adapterEvaluator {
 public:
  // rules and metas are parallel vectors: entry i of one describes the same rule as entry i of the
  // other, as loadSessionOverlayEval builds them.
  base::Status Load(const std::vector<db::Rule>& rules, const std::vector<engine::RuleMeta>& metas) {
    return adapter_->LoadRulesFromDB(rules, metas, /*covers_all=*/true);
  }
};

}  // namespace

// Decisions not listed here, the empty one included, rank 0, the same as no restriction.
int sessionDecisionStrictness(std::string_view decision) {
  if (decision == "block") return 4;
  if (decision == "ask") return 3;
  if (decision == "force") return 2;
  if (decision == "log" || decision == "shadow") return 1;
  return 0;
}

wire::EvalResult combineSessionOverlay(std::optional<wire::EvalResult> base,
                                       wire::EvalResult overlay) {
  // With no base verdict the overlay's verdict wins whatever its decision, even one of rank 0.
  if (!base) return overlay;
  // Only a strictly higher rank replaces the base. Base "log" (1) with overlay "block" (4) takes
  // the overlay. Base "ask" with overlay "ask" keeps the base.
  if (sessionDecisionStrictness(overlay.Decision) > sessionDecisionStrictness(base->Decision)) {
    return overlay;
  }
  return std::move(*base);
}

std::string sessionRawJSON(std::string_view text) {
  // An empty result means the rule has no such field at all.
  if (text.empty()) return "";
  if (base::json::Valid(text)) return std::string(text);
  std::string out;
  base::json::AppendQuoted(out, text);
  return out;
}

// Message and webhook are copied as they stand; Substitute and Run are turned into raw JSON by
// sessionRawJSON.
engine::RuleMeta sessionRuleMeta(const rules::ParsedRule& rule) {
  engine::RuleMeta m;
  m.Message = rule.Message;
  m.Substitute = sessionRawJSON(rule.Substitute);
  m.Run = sessionRawJSON(rule.Run);
  m.Webhook = rule.Webhook;
  return m;
}

std::shared_ptr<Evaluer> loadSessionOverlayEval(const std::string& path, int64_t size) {
  // The size here comes from the caller's stat, so an oversized file is refused without being
  // opened.
  if (size > kSessionOverlayMaxBytes) {
    logf("daemon: session overlay {} ignored: {} bytes exceeds the {}-byte cap", path, size,
         kSessionOverlayMaxBytes);
    return nullptr;
  }
  // The cap holds also when the file grew after its size was read.
  bool truncated = false;
  // A FIFO or device in its place must never hold the daemon up.
  auto text = base::ReadRegularFileCapped(path, size_t(kSessionOverlayMaxBytes), &truncated);
  if (!text) {
    logf("daemon: session overlay {} unreadable: {}", path, text.error().message());
    return nullptr;
  }
  // Truncation means the file held more than the cap when read, even though its stat size fitted.
  if (truncated) {
    logf("daemon: session overlay {} ignored: more than {} bytes exceeds the {}-byte cap", path,
         kSessionOverlayMaxBytes, kSessionOverlayMaxBytes);
    return nullptr;
  }
  auto parsed = rules::ParseRulesText(*text, path);
  if (!parsed) {
    logf("daemon: session overlay {} unparseable (ignored): {}", path, parsed.error().Error());
    return nullptr;
  }
  std::vector<db::Rule> rows;
  std::vector<engine::RuleMeta> metas;
  for (const rules::ParsedRule& rule : *parsed) {
    // Disabled and ambient rules are dropped before conversion, so they never reach the engine.
    if (!rule.Enabled || rule.Ambient) continue;
    auto row = rules::ParsedRuleToDBRule(rule);
    // A rule that fails conversion is logged and skipped; the file's other rules still load.
    if (!row) {
      logf("daemon: session overlay {}: skipped rule {}: {}", path, base::Quote(rule.ID),
           row.error().message());
      continue;
    }
    row->Enabled = 1;
    // Marks the stored row enabled whatever the conversion set.
    row->ExceptionsJSON.reset();  // exception blocks play no part in an overlay
    rows.push_back(std::move(*row));
    // Pushed right after its row, which keeps metas index-aligned with rows.
    metas.push_back(sessionRuleMeta(rule));
  }
  // A file with no usable rule gives the caller nullptr with no log line, as if no overlay
  // existed.
  if (rows.empty()) return nullptr;
  auto eval = std::make_shared<overlayEvaluator>();
  if (auto st = eval->Load(rows, metas); !st) {
    logf("daemon: session overlay {} not loaded: {}", path, st.error().message());
    return nullptr;
  }
  return eval;
}

std::pair<std::shared_ptr<Evaluer>, std::string> sessionOverlay::sessionOverlayFor(
    std::string_view sessionID) {
  // An invalid id returns before any cache entry is made, so such ids never take up cache slots.
  auto [path, valid] = config::SessionRulesPath(sessionID);
  if (!valid) return {nullptr, ""};
  // A session whose entry has no evaluator also reports an empty path, so callers record no
  // session ruleset for it.
  auto result = [](const entry& e) -> std::pair<std::shared_ptr<Evaluer>, std::string> {
    if (!e.eval) return {nullptr, ""};
    return {e.eval, e.path};
  };

  std::lock_guard l(mu_);
  const base::TimePoint now = clock_->Now();
  auto it = cache_.find(std::string(sessionID));
  // Within the recheck interval the cached answer is reused without a stat, and that includes a
  // cached nullptr.
  if (it != cache_.end() && now - it->second.checkedAt < kSessionOverlayRecheck) {
    return result(it->second);
  }
  if (it == cache_.end()) {
    // Evicting before inserting keeps the cache at no more than kSessionOverlayCacheEntries
    // entries.
    evictLocked();
    it = cache_.emplace(std::string(sessionID), entry{}).first;
    it->second.path = std::move(path);
  }
  entry& e = it->second;
  // The check time is stamped before the stat, so a missing or broken file is also looked at only
  // once per interval.
  e.checkedAt = now;
  const base::FileStat st = base::StatPath(e.path);
  // Only a regular file is read: a FIFO or device here would block every
  // lookup behind this mutex.
  if (!st.exists || !st.is_regular) {
    // The fields are cleared so that a file reappearing later, even with the same mtime and size,
    // fails the match below and is loaded again.
    e.exists = false;
    e.mod = 0;
    e.size = 0;
    if (e.eval) e.eval->Shutdown();
    e.eval.reset();
    return {nullptr, ""};
  }
  // Same mtime and size as at the last load: the current evaluator, or the cached nullptr of a
  // failed load, is kept.
  if (e.exists && e.mod == st.mtime_ns && e.size == st.size) return result(e);
  e.exists = true;
  e.mod = st.mtime_ns;
  e.size = st.size;
  if (e.eval) e.eval->Shutdown();
  // A failed load stores nullptr while keeping mod and size, so a broken file is not parsed again
  // until it changes.
  e.eval = loadSessionOverlayEval(e.path, st.size);
  return result(e);
}

// Scans every entry for the oldest checkedAt. For example, with 128 entries, a new session id
// drops the one checked longest ago.
void sessionOverlay::evictLocked() {
  if (cache_.size() < kSessionOverlayCacheEntries) return;
  auto oldest = cache_.begin();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.checkedAt < oldest->second.checkedAt) oldest = it;
  }
  if (oldest->second.eval) oldest->second.eval->Shutdown();
  cache_.erase(oldest);
}

wire::EvalResult Daemon::applySessionOverlay(const reqIn& req, std::string_view input,
                                             wire::EvalResult result) {
  const std::string& session = req.sessionID();
  // Calls without a session id skip the overlay lookup entirely.
  if (session.empty()) return result;
  auto [overlay, path] = sessionRules_.sessionOverlayFor(session);
  if (!overlay) return result;
  auto verdict = overlay->Eval(req.Tool, input, req.PID, ruleWriteEnforcement());
  // On an evaluation error the workspace verdict stands unchanged, but the ruleset path is still
  // recorded below.
  if (!verdict) {
    logf("daemon: session overlay {} eval error: {}", path, verdict.error().message());
  } else if (*verdict) {
    result = combineSessionOverlay(std::move(result), std::move(**verdict));
  }
  // Recorded whenever the session has a loaded overlay, whether it matched, failed or changed
  // nothing.
  result.SessionRuleset = std::move(path);
  return result;
}

}  // namespace orv::daemon::detail
