// The integrity guards' routes: the same group under "/api/config-guard"
// and "/api/memory-guard", each handler picking its guard from the request
// path. They translate requests and replies; the guarding itself (rows,
// blobs, mirror, audit, events) is the watcher's. Also the guards' life
// cycle in the service and the hook that ties a guard's mode to its rule.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time.h"
#include "configguard/paths.h"
#include "configguard/watcher.h"
#include "rules/starter_presets.h"
#include "server/respond.h"
#include "server/router.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;
using configguard::Watcher;

// The same seven handlers serve both prefixes. Each request is routed to the memory guard only
// when its path lies under this second prefix.
constexpr std::string_view kConfigPrefix = "/api/config-guard";
constexpr std::string_view kMemoryPrefix = "/api/memory-guard";

// The guards publish through the router's broadcast, which is a no-op until
// the event stream exists.
class RouterEvents : public configguard::Broadcaster {
 public:
  // Only the reference is held. The router owns this object through guardEvents_, so it is
  // destroyed together with the router it points to.
  explicit RouterEvents(Router& r) : router_(r) {}
  void Broadcast(std::string_view event, const OrderedJson& payload) override {
    router_.broadcast(event, payload);
  }

 private:
  Router& router_;
};

// The trailing "/" is required, so a path that merely begins with the memory prefix's letters, and
// any other path, is treated as a config-guard request.
bool isMemoryRequest(const Request& r) {
  return r.path.starts_with(std::string(kMemoryPrefix) + "/");
}

std::string guardName(const Request& r) { return isMemoryRequest(r) ? "memory-guard" : "config-guard"; }

// A guard that was never created still yields a health object, built from AbsentHealth.
OrderedJson healthOf(const Watcher* w) {
  return configguard::HealthJSON(w ? w->GetHealth() : configguard::AbsentHealth());
}

OrderedJson errorBody(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = std::string(message);
  return o;
}

// The body of accept, restore and quarantine; nullopt answers "missing path".
struct pathReq {
  std::string path;
  std::string hash;
  bool restore = true;
};
// Every failure collapses to nullopt, which callers answer as 400 "missing path". That covers an
// unreadable body, a non-object, a member of the wrong type, and an empty or absent path. When
// restore is not given it keeps its field default of true.
std::optional<pathReq> readPathReq(const Request& r) {
  auto doc = readJSONBody(r);
  if (!doc || !doc->is_object()) return std::nullopt;
  pathReq req;
  if (!base::json::ReadOptionalString(*doc, "path", &req.path) ||
      !base::json::ReadOptionalString(*doc, "hash", &req.hash) ||
      !base::json::ReadOptionalBool(*doc, "restore", &req.restore) || req.path.empty()) {
    return std::nullopt;
  }
  return req;
}

// Whether a session of an AI client counts as active: an evaluation was
// heard of less than the watcher's session window ago.
bool sessionActive(const Store& store, const Watcher& w) {
  // A last-evaluation time of 0 means none has been recorded, so no session counts as active.
  const int64_t last = store.LastEvalMs();
  if (last == 0) return false;
  int64_t window = w.GetPolicy().SessionWindowMS;
  // A non-positive window falls back to the default. For example, with a 60000 ms window and the
  // last evaluation 45000 ms ago, 45000 < 60000 and the session is active.
  if (window <= 0) window = configguard::kDefaultSessionWindowMS;
  return base::UnixMillis(base::Now()) - last < window;
}

// The result is null when that guard is not running. Every handler below checks for this.
Watcher* guardFor(const Router& router, const Request& r) {
  return isMemoryRequest(r) ? router.memoryGuard() : router.configGuard();
}

}  // namespace

void Router::registerConfigGuard() {
  registerGuardGroup(kConfigPrefix);
  registerGuardGroup(kMemoryPrefix);
}

// Registers seven routes per prefix, which is fourteen in all across the two calls above.
void Router::registerGuardGroup(std::string_view prefix) {
  const std::string p(prefix);
  handle("GET " + p + "/files", &Router::handleGuardFiles);
  handle("GET " + p + "/history", &Router::handleGuardHistory);
  handle("GET " + p + "/diff", &Router::handleGuardDiff);
  handle("POST " + p + "/scan", &Router::handleGuardScan);
  handle("POST " + p + "/accept", &Router::handleGuardAccept);
  handle("POST " + p + "/restore", &Router::handleGuardRestore);
  handle("POST " + p + "/quarantine", &Router::handleGuardQuarantine);
}

// With no guard the answer is still 200, carrying an empty FilesResult.
void Router::handleGuardFiles(Response& w, const Request& r) {
  Watcher* g = guardFor(*this, r);
  writeJSON(w, 200, configguard::FilesResultJSON(g ? g->Files() : configguard::FilesResult{}));
}

void Router::handleGuardHistory(Response& w, const Request& r) {
  const std::string path = r.Query("path");
  if (path.empty()) return writeJSON(w, 400, errorBody("missing path query param"));
  Watcher* g = guardFor(*this, r);
  configguard::HistoryResult h;
  h.Path = path;
  // With no guard the reply is 200 with only Path filled in. A guard's result replaces the whole
  // value, Path included.
  if (g) h = g->History(path);
  writeJSON(w, 200, configguard::HistoryResultJSON(h));
}

void Router::handleGuardDiff(Response& w, const Request& r) {
  const std::string path = r.Query("path");
  if (path.empty()) return writeJSON(w, 400, errorBody("missing path query param"));
  Watcher* g = guardFor(*this, r);
  // An absent guard is reported as 503 with gitAvailable false, the same shape a missing git
  // produces below.
  if (!g) {
    OrderedJson o = errorBody(guardName(r) + " not available on this daemon");
    o["gitAvailable"] = false;
    return writeJSON(w, 503, o);
  }
  const std::string from = r.Query("from"), to = r.Query("to");
  auto diff = g->Diff(path, from, to);
  if (!diff) {
    // Only ErrGitUnavailable maps to 503 and gitAvailable false. Any other diff error is a 500
    // that still reports git as available.
    const bool noGit = base::Is(diff.error(), configguard::ErrGitUnavailable);
    OrderedJson o = errorBody(diff.error().message());
    o["path"] = path;
    o["gitAvailable"] = !noGit;
    return writeJSON(w, noGit ? 503 : 500, o);
  }
  OrderedJson o = OrderedJson::object();
  o["path"] = path;
  o["from"] = from;
  o["to"] = to;
  o["diff"] = *diff;
  o["gitAvailable"] = true;
  o["empty"] = diff->empty();
  writeJSON(w, 200, o);
}

void Router::handleGuardScan(Response& w, const Request& r) {
  Watcher* g = guardFor(*this, r);
  OrderedJson o = OrderedJson::object();
  // A missing guard answers 200 with checked 0 and the absent-guard health, rather than an error.
  o["checked"] = g ? g->Scan() : 0;
  o["health"] = healthOf(g);
  writeJSON(w, 200, o);
}

namespace {

// The shared road of accept, restore and quarantine: absent guard, body,
// action, and the status of its error.
template <typename Act>
void guardAction(Router& router, Response& w, const Request& r, bool restoreErrors, Act&& act) {
  // The guard is checked before the body is read, so a disabled guard answers 503 even to a
  // malformed request.
  Watcher* g = guardFor(router, r);
  if (!g) return writeJSON(w, 503, errorBody(guardName(r) + " disabled"));
  auto req = readPathReq(r);
  if (!req) return writeJSON(w, 400, errorBody("missing path"));
  auto result = act(*g, *req);
  if (!result) {
    const base::Error& e = result.error();
    // ErrNoBaseline is 404 for all three actions. With restoreErrors, an unknown or unavailable
    // version is 404 as well. Every other error is 500 and carries the requested path.
    const bool notFound =
        base::Is(e, configguard::ErrNoBaseline) ||
        (restoreErrors && (base::Is(e, configguard::ErrUnknownVersion) ||
                           base::Is(e, configguard::ErrVersionUnavailable)));
    OrderedJson o = errorBody(e.message());
    o["path"] = req->path;
    return writeJSON(w, notFound ? 404 : 500, o);
  }
  OrderedJson o = OrderedJson::object();
  o["result"] = *result;
  o["health"] = healthOf(g);
  writeJSON(w, 200, o);
}

}  // namespace

void Router::handleGuardAccept(Response& w, const Request& r) {
  // Accept passes false, so only a missing baseline becomes 404.
  guardAction(*this, w, r, false, [](Watcher& g, const pathReq& req) -> base::Result<OrderedJson> {
    auto res = g.AcceptDrift(req.path);
    if (!res) return base::Fail(res.error());
    return configguard::RestoreResultJSON(*res);
  });
}

void Router::handleGuardRestore(Response& w, const Request& r) {
  // Restore is the only action that passes true. The hash is whatever the body gave, possibly
  // empty.
  guardAction(*this, w, r, true, [](Watcher& g, const pathReq& req) -> base::Result<OrderedJson> {
    auto res = g.RestoreVersion(req.path, req.hash);
    if (!res) return base::Fail(res.error());
    return configguard::RestoreResultJSON(*res);
  });
}

void Router::handleGuardQuarantine(Response& w, const Request& r) {
  guardAction(*this, w, r, false, [](Watcher& g, const pathReq& req) -> base::Result<OrderedJson> {
    // The restore flag from the body goes only to quarantine.
    auto res = g.Quarantine(req.path, req.restore);
    if (!res) return base::Fail(res.error());
    return configguard::QuarantineResultJSON(*res);
  });
}

// ---- life cycle ----

void Router::startIntegrityGuards() {
  // The event sink is created before the watchers because each watcher receives its raw pointer.
  guardEvents_ = std::make_unique<RouterEvents>(*this);
  auto start = [this](std::unique_ptr<Watcher> w) {
    // The raw pointer is taken before the unique_ptr is moved out. It stays valid while
    // configGuard_ or memoryGuard_ owns the watcher.
    Watcher* raw = w.get();
    // The session callback is installed, then the baseline is taken, then the watcher starts.
    // Start comes last in this sequence.
    w->SetSessionActive([this, raw] { return sessionActive(store_, *raw); });
    w->Baseline();
    w->Start();
    return w;
  };
  configGuard_ = start(Watcher::NewLive(db_.get(), guardEvents_.get(), version_));
  memoryGuard_ = start(Watcher::NewLiveDomain("memory", db_.get(), guardEvents_.get(), version_,
                                              configguard::LiveMemoryPaths()));
  // The hooks are wired only after both guards exist. The current modes are then applied once, so
  // the rules match the modes from startup on.
  wireGuardModeHooks();
  reassertGuardModeRules();
}

void Router::stopIntegrityGuards() {
  // Either guard may be null, for example if start-up never ran.
  if (configGuard_) configGuard_->Stop();
  if (memoryGuard_) memoryGuard_->Stop();
}

void Router::wireGuardModeHooks() {
  for (Watcher* g : {configGuard_.get(), memoryGuard_.get()}) {
    if (!g) continue;
    g->SetModeChangeHook(
        [this](const std::string& domain, const std::string& mode) { applyGuardMode(domain, mode); });
  }
}

void Router::reassertGuardModeRules() {
  for (Watcher* g : {configGuard_.get(), memoryGuard_.get()}) {
    if (g) applyGuardMode(g->domain(), g->GetMode());
  }
}

// Only the config and memory domains map to a preset; any other domain is ignored. The mode is not
// used yet. A missing preset is logged to stderr and nothing is broadcast. Otherwise the pages are
// told that the rules changed.
void Router::applyGuardMode(std::string_view domain, std::string_view mode) {
  std::string_view preset;
  if (domain == configguard::kDomainConfig) {
    preset = "agent-config-integrity";
  } else if (domain == configguard::kDomainMemory) {
    preset = "memory-integrity";
  } else {
    return;
  }
  (void)mode;
  if (!rules::StarterPresetContent(preset).found) {
    fmt::print(stderr, "guard mode: prevent preset {} not in embed; no enforcement applied for domain {}\n",
               base::Quote(preset), base::Quote(domain));
    return;
  }
  // The built-in presets carry no prevent-write rule of either guard yet;
  // switching that rule with the mode comes with them.
  broadcast("rules-changed");
}

}  // namespace orv::server
