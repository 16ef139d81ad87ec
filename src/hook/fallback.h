// The hook's in-process evaluation, used when the daemon cannot answer (and
// always by the Codex hook): rules from the store, else from the project's
// and the user's .rules files, the agent-file budget, the governance mode,
// and an audit row of its own with source "hook-fallback". Also the
// pending-audit file, the record of calls that no evaluator judged, and the
// Codex hook's final audit row. Each call opens the store for itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/audit.h"
#include "db/rule.h"
#include "hook/hook.h"
#include "wire/wire.h"

namespace orv::db {
class DB;
}
namespace orv::rules {
struct ParsedRule;
}

namespace orv::hook {

inline constexpr std::string_view kFallbackAuditSource = "hook-fallback";
inline constexpr std::string_view kFinalCodexAuditSource = "hook-final";
inline constexpr std::string_view kCodexAdapterVersion = "codex-hook@1";
inline constexpr std::string_view kPendingAuditSource = "fail-open";
// How many folders fallbackDefaultRulesDir walks up looking for .brindlecot/rules.
inline constexpr int kMaxRulesDirWalk = 50;

struct LocalVerdict {
  std::optional<wire::EvalResult> result;  // always present
  bool ok = true;                          // always true
};

// Always yields a verdict: allow when no rule matches or none can be loaded.
// Without auditPlainAllow, an allow that no rule or guard decided leaves no
// audit row (the caller holds one for that allow already).
LocalVerdict evalLocalFallback(const wire::Request& req, const EvalOptions& opts,
                               bool auditPlainAllow = true);

// One engine evaluation over rules; (verdict or none, sources complete).
std::pair<std::optional<wire::EvalResult>, bool> fallbackEvaluateRulesWithSourceState(
    std::vector<db::Rule> rules, const wire::Request& req, std::string_view input, bool verbose,
    bool sources_complete);

// The project folder's rules, then the user policy folder's rules whose ids
// the project does not have; (rules, every file read and parsed).
std::pair<std::vector<db::Rule>, bool> fallbackRulesFromFilesWithState(bool verbose);
// <BRINDLECOT_TEST_DIR>/.brindlecot/rules, else the nearest .brindlecot/rules
// above the working folder, else <data home>/rules.
std::string fallbackDefaultRulesDir();
// Every non-ambient rule of the .rules files below folder, in walk order;
// (rules, complete).
std::pair<std::vector<db::Rule>, bool> fallbackLoadGatingDBRulesWithState(
    const std::string& folder, bool verbose);
base::Result<db::Rule> fallbackParsedRuleToDBRule(const rules::ParsedRule& rule);
// (agent.jwt or fleet-bundle.json present in the data home, stats clean).
std::pair<bool, bool> fallbackFleetStatus();

void fallbackWriteAuditWithSource(db::DB& store, const wire::Request& req, std::string_view input,
                                  const wire::EvalResult& verdict, std::string_view source);
db::AuditEntry fallbackAuditEntry(const std::string& id, const wire::Request& req,
                                  std::string_view input, const wire::EvalResult& decision,
                                  std::string_view source);
// Records the Codex hook's final row under the evaluation id; a row already
// stored identically under that id counts as success.
[[nodiscard]] base::Status WriteFinalCodexAudit(const EvalOutcome& outcome, int exit_code);
bool codexFinalAuditAlreadyPersisted(db::DB& store, const db::AuditEntry& entry);

// A random version-4 UUID; "hook-fallback-<unix ns>" when the random source fails.
std::string fallbackRandomUUID();

// Appends {client?, input, source "fail-open", tool} to pending_audit.jsonl
// (0600). Failures are silent.
void appendPendingAudit(const wire::Request& req);

}  // namespace orv::hook
