#include "server/server.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/dashboard_token.h"
#include "config/paths.h"
#include "db/db.h"
#include "server/internal/httpserver.h"
#include "server/daemonlink.h"
#include "server/otel_exporter.h"
#include "server/otel_source.h"
#include "server/router.h"
#include "server/spaota_poller.h"
#include "spaota/spaota.h"
#include "server/routes/approvals.h"
#include "server/token.h"

namespace orv::server {

namespace {

// Process-wide facts of the service. Constant-initialised: nothing here
// runs when a process that never serves (the hook) starts.
std::atomic<int64_t> gServerStartMs{0};
std::atomic<int32_t> gServeReady{0};
std::atomic<int32_t> gServeListenPort{0};

constexpr std::chrono::milliseconds kLifecycleActionDelay{150};

void markReady() { gServeReady.store(1); }

std::unique_ptr<db::DB> openServerDB() {
  auto store = db::Open(config::DBPath());
  if (!store) {
    std::fprintf(stderr, "server: open store: %s (running without a store)\n",
                 store.error().message().c_str());
    return nullptr;
  }
  return std::move(*store);
}

}  // namespace

int64_t serverStartTimeMs() {
  int64_t v = gServerStartMs.load();
  if (v != 0) return v;
  const int64_t now = base::UnixMillis(base::Now());
  return gServerStartMs.compare_exchange_strong(v, now) ? now : v;
}

bool serveReady() { return gServeReady.load() == 1; }
int serveListenPort() { return gServeListenPort.load(); }

std::string resolveServeBootID() {
  std::string id(base::TrimSpace(base::Getenv("ORV_SERVE_BOOT_ID")));
  return id.empty() ? randomUUID() : id;
}

std::string resolveServerRulesDir() {
  const std::string cwd = base::CurrentDir();
  if (!cwd.empty()) {
    const std::string project = base::JoinPath(cwd, ".brindlecot", "rules");
    if (base::IsDir(project)) return project;
  }
  return config::Path("rules");
}

std::unique_ptr<Server> Server::New(Options opts) {
  (void)serverStartTimeMs();
  std::unique_ptr<Server> srv(new Server());
  if (opts.Port == 0) opts.Port = kDefaultPort;
  if (opts.Bind.empty()) opts.Bind = "127.0.0.1";
  if (opts.Token.empty()) opts.Token = loadDashboardToken();
  // Re-executing the service is not supported, so an inherited listener or
  // re-exec marker means nothing here; they are dropped now, before the
  // service starts threads that read the environment.
  ::unsetenv("ORV_LISTEN_FD");
  ::unsetenv("ORV_SERVE_REEXEC");

  Server* self = srv.get();
  detail::HttpServerOptions httpOpts;
  httpOpts.bodyLimit = [self](const Request& head) { return self->router_->requestBodyLimit(head); };
  srv->http_ = std::make_unique<detail::HttpServer>(
      [self](Response& w, Request& r) { self->router_->ServeHTTP(w, r); }, std::move(httpOpts));
  srv->router_ = std::make_unique<Router>(opts.Token, opts.Version, srv->http_.get());
  Router& router = *srv->router_;
  // Read after the token was loaded, so a file created or upgraded just now counts.
  router.instance_ = dashboardTokenInstance(config::DashboardTokenPath());
  router.setDB(openServerDB());
  router.store_.SetRulesDir(resolveServerRulesDir());
  // Edits to rule files made outside the dashboard would need a native
  // file-system watch to reach open pages; none is used here.
  if (router.db_) {
    if (auto st = router.db_->EnsureConfigIntegrityIndexes(); !st) {
      std::fprintf(stderr, "server: configguard index ensure: %s (continuing)\n",
                   st.error().message().c_str());
    }
  }
  router.startIntegrityGuards();
  // Bundle updates are decided once, now: without them there is no poller.
  if (spaota::Enabled()) {
    srv->spaPoller_ = std::make_unique<spaOTAPoller>(
        [self](std::string_view name, const base::json::OrderedJson& payload) {
          self->router_->broadcast(name, payload);
        });
    srv->spaPoller_->Start();
  }
  srv->poller_ = std::make_unique<MetricsPoller>(router);
  srv->poller_->Start();
  srv->otelExporter_ = otel::Exporter::NewFromEnv(
      opts.Version, [self] { return otelSnapshot(*self->router_); });
  srv->otelExporter_->Start();
  srv->sweeper_ = std::make_unique<PendingSweeper>(router.store(), srv->http_.get(),
                                                   kPendingSweepInterval);
  srv->sweeper_->Start();
  srv->serveBootID_ = resolveServeBootID();
  router.serveBootID_ = srv->serveBootID_;
  srv->opts_ = std::move(opts);

  router.shutdownFn = [self] {
    std::thread([self] {
      std::this_thread::sleep_for(kLifecycleActionDelay);
      (void)self->Shutdown();
      base::ExitNow(0);
    }).detach();
  };
  router.reexecFn = [self](const std::string& binaryPath) {
    std::thread([self, binaryPath] {
      std::this_thread::sleep_for(kLifecycleActionDelay);
      if (auto st = self->performReexec(binaryPath); !st) {
        std::fprintf(stderr, "[serve] reexec failed (continuing with current binary): %s\n",
                     st.error().message().c_str());
      }
    }).detach();
  };
  return srv;
}

Server::~Server() {
  (void)Shutdown();
  spaPoller_.reset();
  http_.reset();
}

base::Status Server::Start() {
  const std::string addr = fmt::format("{}:{}", opts_.Bind, opts_.Port);
  {
    std::lock_guard lock(startMu_);
    if (shuttingDown_.load()) return base::Ok();
    auto port = http_->Listen(opts_.Bind, opts_.Port);
    if (!port) return base::FailWrap(port.error(), "server: listen " + addr);
    gServeListenPort.store(*port > 0 ? *port : opts_.Port);
    started_ = true;
    markReady();
    if (opts_.Ready) opts_.Ready->Fire();
    http_->StartAccepting();
  }
  stopped_.Wait();
  return base::Ok();
}

base::Status Server::Shutdown() {
  if (shuttingDown_.exchange(true)) return base::Ok();
  bool started = false;
  {
    std::lock_guard lock(startMu_);
    started = started_;
  }
  // No new connections; the event streams end; the requests in flight
  // finish while the store is still open (closing it first would fail
  // them); then the store closes.
  if (spaPoller_) spaPoller_->Stop();
  http_->StopAccepting();
  router_->hub_->CloseAll();
  router_->stopIntegrityGuards();
  if (poller_) poller_->Stop();
  if (sweeper_) sweeper_->Stop();
  if (otelExporter_) otelExporter_->Close();
  base::Status drained = base::Ok();
  if (started) drained = http_->Drain(kShutdownGrace);
  http_->Stop();
  if (router_->db_) (void)router_->db_->Close();
  stopped_.Fire();
  return drained;
}

base::Status Server::performReexec(const std::string&) {
  return base::Failf("server: reexec unsupported on linux");
}

}  // namespace orv::server
