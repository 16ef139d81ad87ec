// The tokenomics proof and its route. A report is built from three
// sources: in-process probes of the catalog's tool calls, the last day of
// the audit log (per rule and per client), and the harnesses' hook wiring.
// Every failure becomes part of the report (no rules, no daemon, a failed
// query), so the route always answers 200. Reports are kept 10 s per router;
// the build runs outside the cache's lock.
#include "server/routes/tokenomics.h"

#include <unistd.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/text.h"
#include "base/time.h"
#include "db/db.h"
#include "goengine/engine.h"
#include "goengine/regex_cache.h"
#include "guardrails/guardrails.h"
#include "mode/mode.h"
#include "serialize/serialize.h"
#include "server/daemonlink.h"
#include "server/respond.h"
#include "server/router.h"
#include "wire/wire.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

// Pushed first whenever no daemon metrics snapshot comes back; notEnforced starts true in that
// case, so the verdict is not_enforced however the probes go.
constexpr std::string_view kDaemonUnreachableReason =
    "eval daemon unreachable over evald.sock \u2014 enforcement cannot be proven live";
// Appended to a failing advisory probe's reason in place of setting degraded or notEnforced, so
// the failure is shown but leaves the verdict alone.
constexpr std::string_view kAdvisorySuffix =
    " (advisory: permanently shadowed by a higher-priority rule in this ruleset \u2014 not "
    "verdict-gating)";
// Added when withLive stays 0, that is, no catalog rule has a positive count in the window; the
// same condition sets degraded.
constexpr std::string_view kZeroLiveHitsReason =
    "zero tokenomics-technique rules have live audit hits in the current window";
// Used for a harness whose client key is empty (generic-mcp): its session count stays 0, so it can
// never be observed or weigh on the verdict.
constexpr std::string_view kNoClientNote =
    "no distinct audit_log `client` id is assigned to this harness \u2014 attribution unavailable, "
    "treated as unobserved";
// Used only for an unobserved harness with no other note; "windowSec" names the report's field of
// that name.
constexpr std::string_view kUnobservedNote =
    "not observed in the last windowSec of audit_log \u2014 excluded from the verdict";

// A harness-parity capability row: harness id to status.
struct hpCapability {
  std::string id;
  // Harness id to a status string; tokenomicsHookWireState turns each status into "wired",
  // "unwired" or "unknown".
  std::map<std::string, std::string> results;
};

// The harness-parity snapshot's capability rows. This build has no
// harness-parity catalog yet, so there are none and every hook reads
// "unknown".
std::vector<hpCapability> hpCapabilityRows() { return {}; }

// The first row whose id matches wins; no match gives an empty map. With hpCapabilityRows empty,
// both hook maps are empty and every harness status reads "unknown".
std::map<std::string, std::string> tokenomicsCapabilityResults(const std::vector<hpCapability>& rows,
                                                               std::string_view id) {
  for (const hpCapability& row : rows) {
    if (row.id == id) return row.results;
  }
  return {};
}

// An absent harness gives the empty string, which tokenomicsHookWireState maps to "unknown".
std::string tokenomicsResultStatus(const std::map<std::string, std::string>& results, std::string_view harness) {
  auto it = results.find(std::string(harness));
  return it == results.end() ? std::string() : it->second;
}

struct liveHit {
  // Summed over every client row of the rule; lastSeen keeps the newest timestamp and stays 0
  // until a row arrives.
  int64_t count = 0;
  int64_t lastSeen = 0;
};

// Per rule id the audit rows of the window, and per client the same, from
// one pass over the window's rows (both groupings need the same rows, and
// each row is read from the table: two passes would read them twice).
// A failed query gives empty tables; an unreadable row is skipped.
void tokenomicsQueryWindow(db::Conn* conn, const base::Cancellation* cancel, int64_t since,
                           std::map<std::string, liveHit>* hits, std::map<std::string, int64_t>* clients) {
  // A null connection leaves both output maps as the caller passed them.
  if (conn == nullptr) return;
  std::map<std::string, liveHit> h;
  std::map<std::string, int64_t> c;
  // Rows come grouped by the (rule_id, client) pair, so one rule can arrive in several rows.
  // Example: rule R with 3 rows from client A and 2 from B gives R a count of 5, while A gets 3
  // and B gets 2. A row with a rule but an empty client counts only toward hits.
  auto st = conn->QueryEach(
      cancel,
      "SELECT rule_id, client, COUNT(*), MAX(timestamp) FROM audit_log "
      "WHERE timestamp >= ? AND ((rule_id IS NOT NULL AND rule_id != '') OR "
      "(client IS NOT NULL AND client != '')) GROUP BY rule_id, client",
      {since}, [&](const db::Row& row) -> base::Status {
        const std::optional<std::string> rule = row.OptText(0);
        const std::optional<std::string> client = row.OptText(1);
        const int64_t n = row.Int(2);
        const int64_t last = row.Int(3);
        // All four columns are read before ok() is checked, so a row with any failed read is
        // skipped whole rather than counted with partial values.
        if (!row.ok()) return base::Ok();
        if (rule && !rule->empty()) {
          liveHit& hit = h[*rule];
          hit.count += n;
          hit.lastSeen = std::max(hit.lastSeen, last);
        }
        if (client && !client->empty()) c[*client] += n;
        return base::Ok();
      });
  // The results are built in locals, so a failed or cancelled query drops whatever was gathered
  // and the outputs are never half-filled.
  if (!st) return;
  *hits = std::move(h);
  *clients = std::move(c);
}

// The pairs go into a Json map, whose keys are sorted, and are then written and parsed back as
// OrderedJson, which keeps that sorted order. Example: {pattern, path} becomes {"path",
// "pattern"}. The probed text and the shown input are therefore the same. A failed parse gives an
// empty object.
OrderedJson serializeInput(const tokenomicsTechniqueRow& row) {
  Json input = Json::object();  // a map: keys sorted
  for (const auto& [k, v] : row.input) input[std::string(k)] = std::string(v);
  auto parsed = base::json::Parse(base::json::Write(input));
  return parsed && parsed->is_object() ? *parsed : OrderedJson::object();
}

}  // namespace

// Built once on first call as a function static. The order here is the order of the report's
// techniques array. Only korrin-file sets the trailing advisory flag.
const std::vector<tokenomicsTechniqueRow>& tokenomicsTechniques() {
  static const std::vector<tokenomicsTechniqueRow> rows = {
      {"kvd", "KVD token-reducer FORCE for bare git status/diff/log", "force-kvd-bare-git-status-diff-log",
       "force", "Bash", {{"command", "git status"}}},
      {"kvd-nudge", "KVD token-reducer LOG nudge for non-bare forms (git show, installs, docker)",
       "prefer-kvd-token-reducer", "log", "Bash", {{"command", "git show HEAD"}}},
      {"loftwell", "Loftwell reversible-compression nudge (cat/curl/kubectl/jq/terraform/wget)",
       "prefer-loftwell-compress", "log", "Bash", {{"command", "cat big.json"}}},
      {"plexor-shell", "plexor over recursive shell search (grep -r)", "prefer-plexor-over-recursive-search",
       "force", "Bash", {{"command", "grep -r foo src/"}}},
      {"plexor-tool", "Grep tool forced to plexor", "force-grep-tool-to-plexor", "force", "Grep",
       {{"pattern", "handleRequest"}, {"path", "brindlecot-gov/src"}}},
      {"korrin-symbol", "korrin over the Grep tool for TS symbol lookups", "enforce-korrin-over-grep-tool",
       "force", "Grep", {{"pattern", "function analyzeTokenomics"}, {"glob", "*.ts"}}},
      // The same call as the next row, whose rule outranks this one: its
      // failure is reported but never counts against the verdict.
      {"korrin-file", "korrin file lookup over find for TS files", "enforce-korrin-for-ts-files", "force",
       "Bash", {{"command", "find . -name \"*.ts\""}}, true},
      {"no-find", "Glob/korrin over find for file discovery", "no-find-command", "force", "Bash",
       {{"command", "find . -name \"*.ts\""}}},
      {"quiet-reporter", "session-economics quiet-reporter (bare vitest run/bun test/git log/git diff)",
       "session-economics-quiet-reporter", "force", "Bash", {{"command", "vitest run"}}},
      {"docs-over-browser", "docs tool over opening the npm website in a browser", "enforce-docs-over-browser",
       "force", "Bash", {{"command", "open https://www.npmjs.com/package/left-pad"}}},
      {"docs-over-fetch", "docs tool over curl-ing the npm registry", "enforce-docs-over-fetch", "ask", "Bash",
       {{"command", "curl https://registry.npmjs.org/left-pad"}}},
      {"lsp", "LSP diagnostics before editing a .rules file", "prefer-lsp-before-rules-edit", "log", "Edit",
       {{"file_path", "rulesets/rules-demo/tokenomics-probe.rules"}, {"content", "x"}}},
      {"larkspin-new-file", "decision-ladder nudge before a new source file", "decision-ladder-new-source-file",
       "log", "Write", {{"file_path", "probe-app/src/brand-new-file.ts"}, {"content", "x"}}},
      {"larkspin-dep-guard", "ask before adding a new JS/TS package", "ask-js-package-add", "ask", "Bash",
       {{"command", "pnpm add left-pad"}}},
      {"agent-md-budget", "ask before writing an oversized agent definition", "agent-md-token-budget", "ask",
       "Write", {{"file_path", ".claude/agents/x-principal-engineer.md"}, {"content", "x"}}},
      {"vrel-banned", "vrel reinstall is permanently denied", "feedback_vrel_removed_do_not_reintroduce", "deny",
       "Bash", {{"command", "./vrel-rewrite --enable"}}},
  };
  return rows;
}

// The order here is the order of the report's harnesses array.
const std::vector<std::string_view>& tokenomicsHarnesses() {
  static const std::vector<std::string_view> list = {"claude-code", "codex",       "gemini-cli", "cursor",
                                                     "copilot",     "opencode",    "generic-mcp", "antigravity",
                                                     "agy",         "grok"};
  return list;
}

// agy and antigravity both map to "antigravity", so both report the same session count. gemini-cli
// reads "gemini", generic-mcp has no key, and every other harness is its own key.
std::string_view tokenomicsHarnessClientKey(std::string_view harness) {
  if (harness == "agy") return "antigravity";
  if (harness == "gemini-cli") return "gemini";
  if (harness == "generic-mcp") return "";
  return harness;
}

// A "deny" row therefore passes only when the evaluator's decision is "block"; the row's expected
// field itself still reports "deny".
std::string_view tokenomicsNormalizeExpected(std::string_view expected) {
  return expected == "deny" ? "block" : expected;
}

// Any other status, including the empty one for a missing result, reads "unknown".
std::string_view tokenomicsHookWireState(std::string_view status) {
  if (status == "full" || status == "partial") return "wired";
  if (status == "none" || status == "planned") return "unwired";
  return "unknown";
}

// Held through a shared_ptr to const, so copies of a rule set share one prepared form.
struct tokenomicsRuleSet::Prepared {
  std::vector<db::Rule> applied;
  std::vector<serialize::DecodedGroups> groups;
  std::vector<engine::RuleMeta> metas;
};

// The posture is read once here and kept in the set. With the posture "off" or no rules, prepared
// stays null, and tokenomicsEvaluate then gives "allow" and no rule for every probe.
tokenomicsRuleSet tokenomicsPrepare(std::vector<db::Rule> rules) {
  tokenomicsRuleSet set;
  set.posture = mode::Effective();
  set.rules = std::move(rules);
  if (set.posture == "off" || set.rules.empty()) return set;
  // The rules and the posture are the same for every probe of a build, so
  // the level is applied and the groups decoded once; each probe still
  // gets an engine of its own, so no guard state carries from one to the next.
  auto p = std::make_shared<tokenomicsRuleSet::Prepared>();
  p->applied = guardrails::ApplyToRules(set.rules);
  p->groups = serialize::DecodeRuleGroups(p->applied);
  auto wire = serialize::BuildWire(p->applied, p->groups);
  // If BuildWire fails, one default RuleMeta per applied rule is used instead, so metas always has
  // one entry per applied rule.
  p->metas = wire ? std::move(wire->Metas) : std::vector<engine::RuleMeta>(p->applied.size());
  set.prepared = std::move(p);
  return set;
}

tokenomicsOutcome tokenomicsEvaluate(const tokenomicsRuleSet& set, std::string_view tool,
                                     std::string_view inputJSON) {
  tokenomicsOutcome out;
  // The default outcome is the decision "allow" with an empty ruleId.
  if (set.posture == "off" || set.prepared == nullptr) return out;
  const auto& p = *set.prepared;
  // A new engine per probe keeps guard state from carrying over; only the regex cache from
  // getCache is shared between probes.
  goengine::Engine eng(goengine::getCache());
  (void)eng.LoadRulesWithReport(p.applied, p.groups, p.metas, /*covers_all=*/true);
  goengine::EvalRequest req;
  req.Tool = std::string(tool);
  req.Input = std::string(inputJSON);
  req.PID = ::getpid();
  req.RuleWriteEnforcement = true;
  req.NowMs = base::UnixMillis(base::Now());
  goengine::EvalResponse res = eng.Evaluate(req);
  // No match, or a match with no result, also gives the default "allow".
  if (!res.Matched || !res.Result) return out;
  wire::EvalResult r = *res.Result;
  // The posture is applied to a copy of the result, and decision, rule and file are read only
  // after that adjustment.
  mode::ApplyGovernanceMode(set.posture, r);
  out.decision = r.Decision;
  out.ruleId = r.RuleID;
  out.sourceFile = r.SourceFile;
  return out;
}

OrderedJson tokenomicsBuild(Router& router, const base::Cancellation* cancel) {
  const int64_t now = base::UnixSeconds(base::Now());
  // The window is the last kTokenomicsWindowSec (86,400 s); e.g. now = 1,000,000 gives since =
  // 913,600.
  const int64_t since = now - kTokenomicsWindowSec;

  const bool daemonUp = queryDaemonMetricsSnapshot().has_value();
  db::Conn* conn = router.storeConn();
  std::vector<db::Rule> rules;
  // Rules are listed only when both the store and its connection exist. A failed ListRules leaves
  // the list empty, and every probe then gets "allow" with no rule.
  if (db::DB* store = router.db(); store != nullptr && conn != nullptr) {
    if (auto listed = store->ListRules()) rules = std::move(*listed);
  }
  // Counted here because the vector is moved into tokenomicsPrepare below.
  const int64_t rulesLoaded = static_cast<int64_t>(rules.size());

  std::vector<std::string> reasons;
  bool notEnforced = !daemonUp, degraded = false;
  if (!daemonUp) reasons.emplace_back(kDaemonUnreachableReason);

  std::map<std::string, liveHit> hits;
  std::map<std::string, int64_t> clients;
  tokenomicsQueryWindow(conn, cancel, since, &hits, &clients);

  const tokenomicsRuleSet set = tokenomicsPrepare(std::move(rules));
  OrderedJson techniques = OrderedJson::array();
  int64_t passed = 0, withLive = 0;
  for (const tokenomicsTechniqueRow& row : tokenomicsTechniques()) {
    OrderedJson input = serializeInput(row);
    const std::string inputText = base::json::Write(input);
    // Only the evaluate call is timed, and that includes loading a new engine. Nanoseconds divided
    // by 1e6 give milliseconds: 2,500,000 ns reads 2.5.
    const auto start = std::chrono::steady_clock::now();
    const tokenomicsOutcome got = tokenomicsEvaluate(set, row.tool, inputText);
    const double ms =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 1e6;
    const std::string_view want = tokenomicsNormalizeExpected(row.expected);
    // Both the rule and the decision must match. A call blocked by some other rule, or the right
    // rule with a different decision, fails.
    const bool pass = got.ruleId == row.ruleId && got.decision == want;
    OrderedJson error = nullptr;
    if (pass) {
      ++passed;
    } else {
      std::string text = std::string(row.id) + ": expected rule " + base::Quote(row.ruleId) + " to fire " +
                         std::string(row.expected) + " (decision " + base::Quote(want) +
                         "); evaluator returned decision=" + base::Quote(got.decision) +
                         " ruleId=" + base::Quote(got.ruleId);
      // Failures are sorted three ways: an advisory row only gets the suffix, a failing "log" row
      // makes the verdict degraded, and any other expected decision (force, ask, deny) makes it
      // not_enforced.
      if (row.advisory) {
        text += kAdvisorySuffix;
      } else if (row.expected == "log") {
        degraded = true;
      } else {
        notEnforced = true;
      }
      reasons.push_back(text);
      // The probe's error is the same text as its entry in reasons.
      error = std::move(text);
    }

    OrderedJson live = OrderedJson::object();
    // Live hits are looked up by the rule the catalog expects, not by the rule that actually
    // decided the probe.
    if (auto it = hits.find(std::string(row.ruleId)); it != hits.end()) {
      live["count"] = it->second.count;
      live["lastSeen"] = it->second.lastSeen;
      if (it->second.count > 0) ++withLive;
    } else {
      live["count"] = 0;
      // A null lastSeen marks that the rule had no rows in the window.
      live["lastSeen"] = nullptr;
    }

    OrderedJson probe = OrderedJson::object();
    probe["tool"] = row.tool;
    probe["input"] = std::move(input);
    probe["actual"] = got.decision;
    // Null when no rule decided the call.
    probe["ruleId"] = got.ruleId.empty() ? OrderedJson(nullptr) : OrderedJson(got.ruleId);
    probe["pass"] = pass;
    probe["ms"] = ms;
    probe["error"] = std::move(error);

    OrderedJson t = OrderedJson::object();
    t["id"] = row.id;
    t["label"] = row.label;
    t["ruleId"] = row.ruleId;
    t["expected"] = row.expected;
    t["probe"] = std::move(probe);
    t["live"] = std::move(live);
    techniques.push_back(std::move(t));
  }

  // The capability list is empty, so pre and post are empty maps and every hook state below is
  // "unknown".
  const std::vector<hpCapability> capabilities = hpCapabilityRows();
  const auto pre = tokenomicsCapabilityResults(capabilities, "pre-tool-hook");
  const auto post = tokenomicsCapabilityResults(capabilities, "post-tool-hook");
  OrderedJson harnesses = OrderedJson::array();
  int64_t observedCount = 0, wiredCount = 0;
  for (std::string_view id : tokenomicsHarnesses()) {
    const std::string_view key = tokenomicsHarnessClientKey(id);
    int64_t sessions = 0;
    // An empty key skips the lookup, so the harness keeps 0 sessions.
    if (!key.empty()) {
      if (auto it = clients.find(std::string(key)); it != clients.end()) sessions = it->second;
    }
    // The number is the summed audit row count for that client in the window.
    const bool observed = sessions > 0;
    const std::string_view preState = tokenomicsHookWireState(tokenomicsResultStatus(pre, id));
    const std::string_view postState = tokenomicsHookWireState(tokenomicsResultStatus(post, id));
    std::string note;
    if (key.empty()) {
      note = kNoClientNote;
    } else if (key != id) {
      note = "audit_log attribution uses client id " + base::Quote(key) + " for harness " + base::Quote(id);
    }
    std::string_view state = "n/a";
    // Only observed harnesses count toward the verdict. An observed harness needs both hooks
    // "wired"; with no capability rows it is always "unwired" and adds a reason.
    if (observed) {
      ++observedCount;
      if (preState == "wired" && postState == "wired") {
        state = "wired";
        ++wiredCount;
      } else {
        state = "unwired";
        reasons.push_back("harness " + std::string(id) + " observed (" + std::to_string(sessions) +
                          " sessions in window) but not fully wired: preToolHook=" + std::string(preState) +
                          " postToolHook=" + std::string(postState));
      }
    } else if (note.empty()) {
      note = kUnobservedNote;
    }
    OrderedJson h = OrderedJson::object();
    h["id"] = id;
    h["observed"] = observed;
    h["sessions"] = sessions;
    h["preToolHook"] = preState;
    h["postToolHook"] = postState;
    h["state"] = state;
    if (!note.empty()) h["note"] = std::move(note);
    harnesses.push_back(std::move(h));
  }

  // Either no live hits, or any observed harness not fully wired, marks the report degraded.
  // Example: 3 observed and 2 wired gives degraded even with all probes passing.
  if (withLive == 0 || wiredCount < observedCount) degraded = true;
  if (withLive == 0) reasons.emplace_back(kZeroLiveHitsReason);
  // not_enforced outranks degraded, which outranks enforced.
  const char* verdict = notEnforced ? "not_enforced" : degraded ? "degraded" : "enforced";

  OrderedJson daemon = OrderedJson::object();
  daemon["up"] = daemonUp;
  daemon["rulesLoaded"] = rulesLoaded;
  // "serve-local" means the daemon is down but this process has a store connection; with neither
  // it reads "unreachable".
  daemon["source"] = daemonUp ? "daemon" : conn != nullptr ? "serve-local" : "unreachable";

  OrderedJson summary = OrderedJson::object();
  summary["probesPassed"] = passed;
  // The catalog size, 16.
  summary["probesTotal"] = static_cast<int64_t>(tokenomicsTechniques().size());
  summary["rulesWithLiveHits"] = withLive;
  summary["observedHarnesses"] = observedCount;
  summary["wiredHarnesses"] = wiredCount;

  OrderedJson j = OrderedJson::object();
  j["generatedAt"] = now;
  j["windowSec"] = kTokenomicsWindowSec;
  j["daemon"] = std::move(daemon);
  j["verdict"] = verdict;
  j["reasons"] = OrderedJson::array();
  // The reason strings are moved into the report in the order they were added.
  for (std::string& r : reasons) j["reasons"].push_back(std::move(r));
  j["techniques"] = std::move(techniques);
  j["harnesses"] = std::move(harnesses);
  j["summary"] = std::move(summary);
  return j;
}

void Router::registerTokenomics() {
  handle("GET /api/json/tokenomics/enforcement", &Router::handleTokenomicsEnforcement);
}

std::shared_ptr<const OrderedJson> Router::tokenomicsCached(const base::Cancellation* cancel) {
  const auto fresh = std::chrono::seconds(kTokenomicsCacheSec);
  {
    std::lock_guard lock(tokenomicsMu_);
    // A report stays fresh for kTokenomicsCacheSec (10 s) from the moment it was stored, not from
    // when its build began.
    if (tokenomicsReport_ && base::Now() - tokenomicsAt_ < fresh) return tokenomicsReport_;
  }
  // Built without the lock: a slow build (a silent daemon costs 1.5 s)
  // never holds up a request that finds a fresh report.
  auto report = std::make_shared<const OrderedJson>(tokenomicsBuild(*this, cancel));
  // A build its client gave up on had its queries stopped: that report
  // would show no live hits, and must not be served to the next caller.
  if (cancel != nullptr && cancel->cancelled()) return report;
  // Two requests that both miss will both build; whichever stores last replaces the other's
  // report.
  std::lock_guard lock(tokenomicsMu_);
  tokenomicsAt_ = base::Now();
  tokenomicsReport_ = report;
  return report;
}

void Router::handleTokenomicsEnforcement(Response& w, const Request&) {
  const auto cancel = requestCancellation(w);
  // The cancellation is tied to this request, so if the client goes away the build's queries stop
  // and the report is not cached.
  writeJSON(w, 200, *tokenomicsCached(cancel.get()));
}

}  // namespace orv::server
