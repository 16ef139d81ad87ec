#include "server/router.h"

#include <cstdio>
#include <cstdlib>

#include "base/platform.h"
#include "base/text.h"
#include "configguard/watcher.h"
#include "db/db.h"
#include "server/server.h"
#include "update/store_managed.h"

namespace orv::server {

Router::Router(std::string token, std::string version, Timers* timers)
    : token_(std::move(token)),
      pluginAuthKey_(newBrowserPluginAuthKey()),
      allowedHosts_(parseAllowedHosts(base::Getenv("ORV_ALLOWED_HOSTS"))),
      version_(std::move(version)),
      hub_(std::make_shared<SSEHub>(timers)),
      events_(hub_),
      timers_(timers) {
  registerRoutes();
}

Router::~Router() {
  if (updateCheckThread_.joinable()) updateCheckThread_.join();
}

void Router::setDB(std::unique_ptr<db::DB> store) { db_ = std::move(store); }

// Every route of the service, family by family. A family's routes are
// attached by its own register function in routes/<family>.cpp; matching
// follows the patterns alone, so this order is only the order of reading.
void Router::registerRoutes() {
  registerHealth();  // GET /healthz, /readyz, /api/health
  registerEvents();  // GET /api/events, /api/events/stats
  registerApprovals();
  registerChangelog();
  registerLifecycleShutdown();
  registerSelfProtection();
  registerEvalMode();     // modes, the dry run and the hooks' feeds
  registerConfigGuard();  // /api/config-guard/…, /api/memory-guard/…
  registerSleepMode();
  registerSessionBanner();
  registerRules();
  registerRuleInsight();  // rule audit, explanation, triggers, by project, categories
  registerAllowlist();    // allow-list batches and WebFetch domains
  registerAudit();        // activity, audit settings, log sinks, rankings
  registerStats();        // counters, runtime and status routes
  registerBudget();       // GET, POST /api/json/budget
  registerTokenUsage();   // token usage, plan usage limits
  registerSessions();
  registerSessionGraph();
  registerApprovalsHistory();
  registerSetup();        // setup checklist, protection state, wizard state, maintenance
  registerNotifications();  // notification settings, Slack test, desktop update notice
  registerTokenomics();   // GET /api/json/tokenomics/enforcement
  registerSPA();  // last: GET / takes every path no other route claims
}

void Router::handle(std::string_view pattern, Handler h) {
  if (auto st = mux_.Handle(pattern, std::move(h)); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::abort();
  }
}

void Router::handle(std::string_view pattern, void (Router::*h)(Response&, const Request&)) {
  handle(pattern, [this, h](Response& w, const Request& r) { (this->*h)(w, r); });
}

void Router::broadcast(std::string_view event) { events_->Broadcast(event); }

void Router::broadcast(std::string_view event, const base::json::OrderedJson& payload) {
  events_->Broadcast(event, payload);
}

std::string Router::rulesDir() const {
  std::string dir = store_.RulesDir();
  return dir.empty() ? resolveServerRulesDir() : dir;
}

bool execPathIsStoreManaged(std::string_view exePath, std::string_view mas) {
  return update::ExecPathIsStoreManaged(exePath, mas);
}

bool Router::isStoreManaged() const { return update::StoreManagedBuild(); }

}  // namespace orv::server
