// The dashboard service's single request handler: every request enters
// ServeHTTP, passes the request checks, then the route table. Every route
// handler is a method of the Router, grouped by family: a family lives in
// routes/<family>.cpp as a register<Family> method that attaches its routes
// with handle(), and registerRoutes (router.cpp) is the one list that calls
// the families. Handlers reach what the service holds through the Router:
// the store handle (db(), opened once per process, absent when it could not
// be opened), the in-memory Store, the token, version, instance and boot
// ids, the timers, and the event hub (broadcast reaches every open event
// stream).
//
// The Router is built by Server (server.h), which fills the store handle
// and the ids before serving starts; afterwards only the mutex-guarded
// claim fields change. ServeHTTP is safe from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "db/rule.h"
#include "server/auth.h"
#include "server/events.h"
#include "server/http.h"
#include "server/mux.h"
#include "server/sse.h"
#include "server/store.h"
#include "server/timers.h"

namespace orv::base {
class Cancellation;
}
namespace orv::db {
class Conn;
class DB;
}
namespace orv::configguard {
class Broadcaster;
class Watcher;
}  // namespace orv::configguard
namespace orv::goengine {
class RegexCache;
}

namespace orv::server {

class Server;
struct allowlistWireEntry;
class TokenStore;
class UsageFetcher;
class SlackNotifier;
struct sleepModeState;

class Router {
 public:
  // newRouter: the route table is complete when this returns. timers may
  // be null where nothing waits (route tests).
  Router(std::string token, std::string version, Timers* timers);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The whole service for one request: the request checks, then the route.
  void ServeHTTP(Response& w, Request& r);
  // The largest body worth reading for a request, from its head alone: one
  // without a valid credential is refused before any route runs, so only a
  // small body of its is read (any local process can reach the port).
  size_t requestBodyLimit(const Request& head) const;

  // Attaches a route; a malformed or conflicting pattern ends the process
  // with a message (the table is fixed code, so that is a bug).
  void handle(std::string_view pattern, Handler h);
  void handle(std::string_view pattern, void (Router::*h)(Response&, const Request&));

  // Announces a change to the open pages.
  void broadcast(std::string_view event);
  void broadcast(std::string_view event, const base::json::OrderedJson& payload);

  const std::string& token() const { return token_; }
  const std::string& version() const { return version_; }
  const std::string& instance() const { return instance_; }
  const std::string& serveBootID() const { return serveBootID_; }
  // The store handle; null without a store.
  db::DB* db() const { return db_.get(); }
  // Hands the router its store handle; Server::New does it once before
  // serving (as may a test that builds a router alone).
  void setDB(std::unique_ptr<db::DB> store);
  Store& store() { return store_; }
  Timers* timers() const { return timers_; }
  SSEHub& hub() { return *hub_; }
  // Where broadcast() publishes: the router's own hub unless a test hands
  // it a recorder.
  void setEventHub(std::shared_ptr<EventHub> events) { events_ = std::move(events); }
  // The rules folder routes read and write: the Store's, else
  // resolveServerRulesDir.
  std::string rulesDir() const;

  // Settles a pending approval: the verdict ("allow" or "block") to a
  // waiting poll, the history row, out of the Store, "pending-changed".
  void approvalsResolve(const std::string& id, const PendingApproval& p, const std::string& verdict,
                        const std::string& decidedBy);

  // The store's connection; null without a store or once it is closed.
  db::Conn* storeConn() const;
  // Audit rows per decision since a Unix time in seconds: the six decisions
  // always present, any other decision word added; zeros without a store
  // or when the query fails or is cancelled (cancel may be null).
  std::map<std::string, int64_t> statsAuditStatsCtx(const base::Cancellation* cancel,
                                                    int64_t sinceUnixSeconds) const;

  // The two integrity guards ("config" and "memory"); null when not built.
  configguard::Watcher* configGuard() const { return configGuard_.get(); }
  configguard::Watcher* memoryGuard() const { return memoryGuard_.get(); }

  // Whether this installation is managed by an app store (no self-update).
  bool isStoreManaged() const;

  // The key of this process's scoped plugin tokens.
  const browserPluginAuthKey& pluginAuthKey() const { return pluginAuthKey_; }

  // Starts a check of the npm registry for the latest published version
  // when none has succeeded within the last hour and none is running;
  // returns at once. The check ends within kUpdateCheckTimeout.
  void triggerUpdateCheck();
  // The version the last successful check found; "" before one.
  std::string updateCheckLatest();

  // The actions of the internal shutdown and re-exec routes; New installs
  // them (tests may replace them before serving).
  std::function<void()> shutdownFn;
  std::function<void(const std::string& binaryPath)> reexecFn;

 private:
  friend class Server;

  void registerRoutes();

  // ---- route families (routes/*.cpp) ----
  void registerHealth();
  void handleHealthz(Response& w, const Request& r);
  void handleReadyz(Response& w, const Request& r);
  void handleAPIHealth(Response& w, const Request& r);

  void registerChangelog();
  void handleJSONChangelog(Response& w, const Request& r);

  void registerEvents();

  void registerApprovals();
  void handlePostPending(Response& w, const Request& r);
  void handlePendingStatus(Response& w, const Request& r);
  void handleWaitPending(Response& w, const Request& r);
  void handlePostDecide(Response& w, const Request& r);
  void handleJSONPending(Response& w, const Request& r);
  void handleAutopilotAlwaysAllow(Response& w, const Request& r);
  void handleAutopilotAlwaysDeny(Response& w, const Request& r);
  void handleAutopilotAllowThrough(Response& w, const Request& r);
  void approvalsAutopilotDecide(Response& w, const Request& r, const std::string& decision);
  // Appends the standing rule of an always-allow or always-deny button;
  // false when it could not be written.
  bool approvalsWriteAutopilotRule(const PendingApproval& p, const std::string& decision);
  void approvalsEvictStale();
  void approvalsInsertPending(const PendingApproval& p, std::string toolCallText);
  void approvalsResolveRow(const std::string& id, const std::string& verdict,
                           const std::string& decidedBy);

  void registerLifecycleShutdown();

  // routes/notifications.cpp: notification settings, the Slack test, the
  // desktop app's update notice; the Slack notices of approvals.
  void registerNotifications();
  void handleNotificationsConfigGet(Response& w, const Request& r);
  void handleNotificationsConfigPost(Response& w, const Request& r);
  void handleNotificationsTest(Response& w, const Request& r);
  void handleNotificationsRestartListener(Response& w, const Request& r);
  void handleNotifyDesktopUpdate(Response& w, const Request& r);
  // Both return at once; the notices run on slackNotifier_'s workers.
  void notifyPendingSlack(std::shared_ptr<const PendingApproval> p);
  void notifyResolvedSlack(std::shared_ptr<const PendingApproval> p, const std::string& decision,
                           const std::string& decider);

  // routes/audit*.cpp: the audit family (activity, settings and prune, log
  // sinks and their test delivery, rankings and the blocked view).
  void registerAudit();
  void handleAuditActivity(Response& w, const Request& r);
  void handleAuditActivityTail(Response& w, const Request& r);
  void handleAuditActivityDegraded(Response& w, const Request& r);
  void handleAuditEvaldLog(Response& w, const Request& r);
  void handleAuditTopRules(Response& w, const Request& r);
  void handleAuditTopBlocks(Response& w, const Request& r);
  void handleAuditBlocked(Response& w, const Request& r);
  void auditRanking(Response& w, const Request& r, bool blocks);
  void handleAuditConfigGet(Response& w, const Request& r);
  void handleAuditConfigPost(Response& w, const Request& r);
  void handleAuditPrune(Response& w, const Request& r);
  void handleAuditSinksGet(Response& w, const Request& r);
  void handleAuditSinksPost(Response& w, const Request& r);
  void handleAuditSinksDelete(Response& w, const Request& r);
  void handleAuditSinksTest(Response& w, const Request& r);

  // routes/stats.cpp: counters, windows, runtime, daemon, MCP and
  // supervisor status, debug URIs.
  void registerStats();
  void registerSetup();  // routes/setup_status.cpp, protection_state.cpp, wizard.cpp
  void handleStateCounters(Response& w, const Request& r);
  void handleStateCountersWindows(Response& w, const Request& r);
  void handleStateRuntime(Response& w, const Request& r);
  void handleStatsDaemonStatus(Response& w, const Request& r);
  void handleStatsMcpStatus(Response& w, const Request& r);
  void handleStatsSupervisors(Response& w, const Request& r);
  void handleStatsDebug(Response& w, const Request& r);
  void registerSessions();          // routes/sessions.cpp: sessions list and detail, fingerprint
  void registerSessionGraph();      // routes/session_graph.cpp: backfill, session audit, close
  void registerApprovalsHistory();  // routes/approvals_history.cpp: decided asks, resource limits
  void handleStatsObservability(Response& w, const Request& r);  // routes/observability.cpp
  void handleCountersJSON(Response& w, const Request& r);        // routes/counters_today.cpp

  // routes/tokenomics.cpp: the proof that the token-saving rules fire.
  void registerTokenomics();
  void handleTokenomicsEnforcement(Response& w, const Request& r);
  std::shared_ptr<const base::json::OrderedJson> tokenomicsCached(const base::Cancellation* cancel);

  // routes/config_guard.cpp: the integrity guards' routes under
  // /api/config-guard and /api/memory-guard, and the guards' life cycle.
  void registerConfigGuard();
  void registerGuardGroup(std::string_view prefix);
  void handleGuardFiles(Response& w, const Request& r);
  void handleGuardHistory(Response& w, const Request& r);
  void handleGuardDiff(Response& w, const Request& r);
  void handleGuardScan(Response& w, const Request& r);
  void handleGuardAccept(Response& w, const Request& r);
  void handleGuardRestore(Response& w, const Request& r);
  void handleGuardQuarantine(Response& w, const Request& r);
  // Builds the config guard, then the memory guard (each: session callback,
  // baseline pass, poll loop), then installs the mode-change hook and
  // applies each guard's stored mode. Needs the store handle set.
  void startIntegrityGuards();
  // Ends both poll loops (config first); the watchers stay for requests.
  void stopIntegrityGuards();
  void wireGuardModeHooks();
  void reassertGuardModeRules();
  void applyGuardMode(std::string_view domain, std::string_view mode);
  void handleInternalShutdown(Response& w, const Request& r);
  void handleInternalReexec(Response& w, const Request& r);

  // routes/eval_mode.cpp and routes/eval_feeds.cpp: the governance and ask
  // modes, the dry run and the hooks' feeds.
  void registerEvalMode();
  void handleGetMode(Response& w, const Request& r);
  void handlePostMode(Response& w, const Request& r);
  void handleGetAskMode(Response& w, const Request& r);
  void handlePostAskMode(Response& w, const Request& r);
  void handlePostEvalDryRun(Response& w, const Request& r);
  void handlePostNotifyEval(Response& w, const Request& r);
  void handlePostNotifyToolComplete(Response& w, const Request& r);
  void handlePostNotifyDaemonReady(Response& w, const Request& r);
  std::shared_ptr<goengine::RegexCache> lazyDryRunCache();

  // routes/session_banner.cpp
  void registerSessionBanner();
  void handleGetSessionBanner(Response& w, const Request& r);
  void handlePostSessionBanner(Response& w, const Request& r);

  // routes/self_protection.cpp
  void registerSelfProtection();
  void handleGetSelfProtection(Response& w, const Request& r);
  void handlePostSelfProtection(Response& w, const Request& r);
  [[nodiscard]] base::Status selfProtDisableRows();

  // routes/sleep_mode.cpp: Rirav az Odude.
  void registerSleepMode();
  void handleGetSleepMode(Response& w, const Request& r);
  void handlePostSleepMode(Response& w, const Request& r);
  sleepModeState sleepModeArm(int64_t forMs);
  sleepModeState sleepModeDisarm();
  base::json::OrderedJson sleepModeBuildStatus(const sleepModeState& s);

  void registerBudget();  // routes/budget.cpp: spend caps beside the cost ledger
  void handleGetBudget(Response& w, const Request& r);
  void handlePostBudget(Response& w, const Request& r);
  void registerTokenUsage();  // routes/token_usage.cpp: token usage, plan usage limits
  void handleGetTokenUsage(Response& w, const Request& r);
  void handleGetUsageLimit(Response& w, const Request& r);

  void registerSPA();  // GET / and GET /assets/: the web app
  void handleSPA(Response& w, const Request& r);
  void handleAsset(Response& w, const Request& r);

  // Rules (routes/rules*.cpp): rule files are edited first, then the store
  // row, then "rules-changed" goes out. Every write of a rule file, and the
  // store work that follows it, happens under ruleFilesMu_.
  void registerRules();
  // Every store row (priority descending); nullopt without a store or on a
  // failed read.
  std::optional<std::vector<db::Rule>> rulesListDB() const;
  // The store row of id, else a row made from the first block of id in the
  // top-level rule file that rulesFileMap names.
  std::optional<db::Rule> rulesFindByID(std::string_view id) const;
  // Store updates after a rule file's edit; the daemon enforces the rows,
  // so a failed one undoes the edit. Each fails only when its statement
  // does (nothing happens, and nothing fails, without a store).
  [[nodiscard]] base::Status rulesDBSetEnabled(std::string_view id, bool enabled) const;
  [[nodiscard]] base::Status rulesDBSetDecision(std::string_view id, std::string_view decision) const;
  [[nodiscard]] base::Status rulesDBDelete(std::string_view id) const;
  // The rows of every id in one transaction: all go, or none.
  [[nodiscard]] base::Status rulesDBDeleteAll(const std::vector<std::string>& ids) const;
  // Upserts every rule block of the tree under dir; the count of successes.
  int rulesReimportFromDir(const std::string& dir) const;
  void rulesChanged();

  // One rule changed in place in its file (routes/rules_customize.cpp).
  void handlePostCustomizeRule(Response& w, const Request& r);
  [[nodiscard]] base::Status custSyncRuleToDb(const std::string& path, std::string_view id);

  void handleRuleToggle(Response& w, const Request& r);
  void handleRuleSetEnabled(Response& w, const Request& r);
  void handleRuleUpdateDecision(Response& w, const Request& r);
  void handleRuleDelete(Response& w, const Request& r);
  void handleRulesBulkSetEnabled(Response& w, const Request& r);
  void handleRulesBulkUpdateDecision(Response& w, const Request& r);
  void handleRulesBulkDelete(Response& w, const Request& r);
  void handleRulesDisableAll(Response& w, const Request& r);
  void handleRulesEnableAll(Response& w, const Request& r);
  void rulesMasterSetEnabled(Response& w, bool enabled);
  void handleRulesUninstallAll(Response& w, const Request& r);

  void handleRulesSyncToDB(Response& w, const Request& r);
  void handleRulesForceReload(Response& w, const Request& r);
  void handleRulesResetDB(Response& w, const Request& r);
  void handleJSONRulesDirGet(Response& w, const Request& r);
  void handleJSONRulesDirPost(Response& w, const Request& r);
  void handleSaveRule(Response& w, const Request& r);
  void handleTestRule(Response& w, const Request& r);
  void handleGetRuleWriteEnforcement(Response& w, const Request& r);
  void handlePostRuleWriteEnforcement(Response& w, const Request& r);

  void handleJSONRules(Response& w, const Request& r);
  void handleJSONRulesStats(Response& w, const Request& r);
  void handleJSONRulesPerformance(Response& w, const Request& r);

  // routes/rule_insight.cpp: one rule's audit rows and explanation, the
  // recent evaluations, the enforcing rules by project, the categories.
  void registerRuleInsight();
  void handleJSONRuleAudit(Response& w, const Request& r);
  void handleJSONRuleExplain(Response& w, const Request& r);
  void handleRuleTriggersRecent(Response& w, const Request& r);
  void handleJSONRulesByProject(Response& w, const Request& r);
  void handleJSONRuleCategories(Response& w, const Request& r);

  // routes/allowlist.cpp: allow-list batches (file block first, then the
  // store row, both under ruleFilesMu_) and the agent's WebFetch domains
  // (settings.json edits under webFetchMu_).
  void registerAllowlist();
  void handleAllowlistBatch(Response& w, const Request& r);
  void handleJSONAllowlist(Response& w, const Request& r);
  void handleAllowedDomainsWebFetch(Response& w, const Request& r);
  // The store row of an allow-list rule just written to path, with the
  // condition groups of its block there; an error when there is no store,
  // the block cannot be read back, or the upsert fails.
  [[nodiscard]] base::Status allowlistSyncRuleToDB(const std::string& id, const std::string& decision,
                                                   const std::string& target, const std::string& message,
                                                   const std::string& path, bool override_) const;
  // The allow-list rules of the store, else those of the rule files of the
  // rules folder; never a failure.
  std::vector<allowlistWireEntry> allowlistCollectEntries() const;

  const std::string token_;  // empty: authentication is off
  const browserPluginAuthKey pluginAuthKey_;
  const AllowedHosts allowedHosts_;  // ORV_ALLOWED_HOSTS, read when the router is built
  const std::string version_;
  std::string instance_;
  std::string serveBootID_;
  std::unique_ptr<db::DB> db_;
  Store store_;
  std::shared_ptr<SSEHub> hub_;
  std::shared_ptr<EventHub> events_;
  // After db_: destroyed first, so no poll pass outlives the store handle.
  std::unique_ptr<configguard::Broadcaster> guardEvents_;
  std::unique_ptr<configguard::Watcher> configGuard_;
  std::unique_ptr<configguard::Watcher> memoryGuard_;
  Timers* timers_;
  Mux mux_;

  std::once_flag dryRunCacheOnce_;
  std::shared_ptr<goengine::RegexCache> dryRunCache_;
  std::mutex sleepModeMu_;  // one arming or disarming at a time

  std::mutex shutdownMu_;  // guards the two fields below
  bool shutdownClaimed_ = false;
  std::string shutdownOperationID_;
  std::mutex reexecMu_;  // guards the two fields below
  bool reexecClaimed_ = false;
  std::string reexecOperationID_;

  std::mutex updateCheckMu_;  // guards the four fields below
  std::string updateCheckLatest_;
  base::TimePoint updateCheckCheckedAt_{};  // zero until a check succeeded
  bool updateCheckRunning_ = false;
  std::thread updateCheckThread_;  // the last check; joined by the destructor

  std::mutex ruleFilesMu_;  // one writer of rule files at a time
  std::mutex webFetchMu_;   // one writer of the agent's settings.json at a time
  // Orders an approval's history row before its decision: the row is written
  // after the creation's answer, and a decision must not update it first.
  std::mutex approvalsHistoryMu_;

  std::shared_ptr<TokenStore> tokenStore_;      // set by registerTokenUsage
  std::shared_ptr<UsageFetcher> usageFetcher_;  // set by registerTokenUsage
  std::mutex auditSinksMu_;  // one save or delete of log-sinks.json at a time
  std::shared_ptr<SlackNotifier> slackNotifier_;  // made by registerNotifications

  std::mutex tokenomicsMu_;  // guards the last tokenomics report and its time
  base::TimePoint tokenomicsAt_{};
  std::shared_ptr<const base::json::OrderedJson> tokenomicsReport_;
};

inline constexpr std::chrono::seconds kUpdateCheckTimeout{5};
inline constexpr std::chrono::hours kUpdateCheckInterval{1};

// When the server package was initialised (fixed by the first call, which
// Server::New makes): the reference of uptimes and "startedAt".
int64_t serverStartTimeMs();
// Whether the listener is bound (set once by Start, never cleared).
bool serveReady();
// The TCP port Start bound; 0 before.
int serveListenPort();

// An app-store install: ORV_MAS exactly "1", or an executable under a
// WindowsApps folder (any case).
bool execPathIsStoreManaged(std::string_view exePath, std::string_view mas);

// The changelog route's "limit": "" gives 10, a decimal integer of 0 or
// more gives itself; anything else fails with "invalid limit %q".
[[nodiscard]] base::Result<int64_t> changelogLimit(std::string_view raw);

}  // namespace orv::server
