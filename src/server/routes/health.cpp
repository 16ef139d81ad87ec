// The health routes: liveness, readiness and the dashboard's health record.
// They never fail: a missing store only makes "healthy" false.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "configguard/watcher.h"
#include "db/db.h"
#include "mode/mode.h"
#include "resourcelimit/resourcelimit.h"
#include "server/respond.h"
#include "server/router.h"
#include "spaota/spaota.h"
#include "update/version.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// The resource guard is not part of this build: it is off.
OrderedJson resourceGuardHealth() {
  // The record is fixed: the guard always reads as off, not degraded and not hot, with the
  // mechanism named "disabled".
  OrderedJson j = OrderedJson::object();
  j["degraded"] = false;
  j["enabled"] = false;
  j["hot"] = false;
  j["mechanism"] = "disabled";
  return j;
}

// The enabled rules, and whether the count could be read.
std::pair<int64_t, bool> enabledRules(db::DB* store) {
  // A missing store or SQL handle gives {0, false}, which handleAPIHealth reports as "rules": 0
  // and "healthy": false.
  if (store == nullptr || store->SQLDB() == nullptr) return {0, false};
  auto rows = store->SQLDB()->Query("SELECT COUNT(*) FROM rules WHERE enabled = 1");
  // Anything other than exactly one row holding one column, including a failed query, counts as
  // unreadable.
  if (!rows || rows->rows.size() != 1 || rows->rows[0].size() != 1) return {0, false};
  // The count must arrive as the int64_t alternative of the cell; any other alternative fails the
  // read rather than being converted.
  const auto* n = std::get_if<int64_t>(&rows->rows[0][0]);
  if (n == nullptr) return {0, false};
  return {*n, true};
}

// Text that does not parse becomes an empty object, so "resourceLimits" still carries both of its
// members.
OrderedJson parsed(const std::string& text) {
  auto doc = base::json::Parse(text);
  return doc ? *doc : OrderedJson::object();
}

}  // namespace

void Router::registerHealth() {
  handle("GET /healthz", &Router::handleHealthz);
  handle("GET /readyz", &Router::handleReadyz);
  handle("GET /api/health", &Router::handleAPIHealth);
}

void Router::handleHealthz(Response& w, const Request&) {
  base::json::Json j = base::json::Json::object();
  j["status"] = "ok";
  // Uptime is the current Unix time minus the start time, both in milliseconds: for example, a
  // start at 1000 and a current time of 6000 give 5000.
  j["uptime_ms"] = base::UnixMillis(base::Now()) - serverStartTimeMs();
  writeJSON(w, 200, j);
}

void Router::handleReadyz(Response& w, const Request&) {
  base::json::Json j = base::json::Json::object();
  j["status"] = serveReady() ? "ready" : "not_ready";
  // A server that is not ready answers 503, so a probe can judge on the status code alone.
  writeJSON(w, serveReady() ? 200 : 503, j);
}

void Router::handleAPIHealth(Response& w, const Request&) {
  // "healthy" reflects only whether the enabled-rule count could be read.
  const auto [rules, healthy] = enabledRules(db());
  const std::string mode = mode::Effective();
  const bool storeManaged = isStoreManaged();
  bool updateAvailable = false;
  std::string latestVersion;
  // A store-managed build never checks for updates: latestVersion stays empty and updateAvailable
  // stays false.
  if (!storeManaged) {
    triggerUpdateCheck();
    latestVersion = updateCheckLatest();
    // An update counts as available only when a latest version is known and compares greater than
    // the running one by semver.
    updateAvailable = !latestVersion.empty() && update::semverGT(latestVersion, version());
  }
  const resourcelimit::Config limits = resourcelimit::Load();
  // The limits are loaded and applied again on each call, and the result is reported under
  // "applied".
  const resourcelimit::Applied applied = resourcelimit::Apply(limits);

  OrderedJson resourceLimits = OrderedJson::object();
  resourceLimits["applied"] = parsed(resourcelimit::AppliedJSON(applied));
  resourceLimits["config"] = parsed(resourcelimit::ConfigJSON(limits));

  // Keys in ascending order, as a map prints.
  OrderedJson j = OrderedJson::object();
  j["configGuard"] = configguard::HealthMapOf(configGuard());
  j["healthy"] = healthy;
  j["instance"] = instance();
  j["lastEval"] = store_.LastEvalMs();
  j["latestVersion"] = latestVersion;
  j["memoryGuard"] = configguard::HealthMapOf(memoryGuard());
  j["mode"] = mode;
  // "ok" is always true; a problem shows only through "healthy" and the other fields.
  j["ok"] = true;
  j["pending"] = store_.PendingCount();
  j["pid"] = static_cast<int64_t>(::getpid());
  j["resourceGuard"] = resourceGuardHealth();
  j["resourceLimits"] = std::move(resourceLimits);
  j["rules"] = rules;
  j["serveBootId"] = serveBootID();
  j["spaDigest"] = spaota::CurrentDigest();
  j["spaVersion"] = spaota::CurrentVersion();
  j["startedAt"] = serverStartTimeMs();
  j["storeManaged"] = storeManaged;
  j["updateAvailable"] = updateAvailable;
  j["version"] = version();
  writeJSON(w, 200, j);
}

}  // namespace orv::server
