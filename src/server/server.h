// The dashboard service (`orv serve`): New wires the token, the router
// with its route table and the local store handle, and starts the daemon
// metrics poller and the pending-approval sweeper; Start binds the
// loopback listener and serves until Shutdown; Shutdown stops taking
// connections, ends the event streams, lets the requests in flight finish
// (10 s at most) and only then closes the store.
//
//   auto srv = server::Server::New({.Port = 5700, .Version = "1.1.8"});
//   std::thread stopper([&] { waitForSignal(); (void)srv->Shutdown(); });
//   base::Status st = srv->Start();  // blocks until Shutdown has finished
//
// New never fails (a part that cannot be set up is left out and noted on
// standard error). Start runs once, on the caller's thread; Shutdown may
// come from any thread, more than once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/oneshot.h"

namespace orv::server {

class Router;
class spaOTAPoller;
class MetricsPoller;
class PendingSweeper;
namespace detail {
class HttpServer;
}
namespace otel {
class Exporter;
}

inline constexpr int kDefaultPort = 5599;
inline constexpr std::chrono::seconds kShutdownGrace{10};

struct Options {
  int Port = 0;          // 0: 5599
  std::string Bind;      // empty: "127.0.0.1"
  std::string Token;     // empty: loaded by New; still empty when authentication is off
  std::string Version;   // the program's version
  std::shared_ptr<base::OneShot> Ready;  // fired once the listener is bound
};

class Server {
 public:
  static std::unique_ptr<Server> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds Bind:Port, marks the service ready and serves; returns once
  // Shutdown has finished (no error), or at once with "server: listen
  // <address>: <cause>" when binding fails.
  [[nodiscard]] base::Status Start();
  // Stops everything; the error of the bounded HTTP drain, if any. A
  // repeated call returns at once.
  base::Status Shutdown();

  // The options after defaults, with the resolved token.
  const Options& opts() const { return opts_; }
  Router& router() { return *router_; }
  // Whether the service runs the bundle poller.
  bool hasSpaPoller() const { return spaPoller_ != nullptr; }
  const std::string& serveBootID() const { return serveBootID_; }

  // Replacing the running service by a new executable is not supported
  // here; always fails.
  [[nodiscard]] base::Status performReexec(const std::string& binaryPath);

 private:
  Server() = default;

  Options opts_;
  std::string serveBootID_;
  std::unique_ptr<Router> router_;
  // The background tasks on the router; stopped by Shutdown.
  std::unique_ptr<MetricsPoller> poller_;
  std::unique_ptr<PendingSweeper> sweeper_;
  // Pushes the daemon's metrics to ORV_OTEL_ENDPOINT; closed (one last
  // export) by Shutdown after the poller stops.
  std::unique_ptr<otel::Exporter> otelExporter_;
  // Declared after the router: destroyed first, so no handler outlives it.
  std::unique_ptr<detail::HttpServer> http_;
  // The web bundle's over-the-air poller; only when bundle updates are
  // possible when the service is built. Destroyed before the router.
  std::unique_ptr<spaOTAPoller> spaPoller_;

  std::mutex startMu_;  // orders Start's bind against Shutdown
  bool started_ = false;
  std::atomic<bool> shuttingDown_{false};
  base::OneShot stopped_;  // Shutdown has finished
};

// The boot id of this process: ORV_SERVE_BOOT_ID trimmed, else a new UUID.
std::string resolveServeBootID();
// <working folder>/.brindlecot/rules when that is a folder, else the data
// home's "rules" folder (which need not exist).
std::string resolveServerRulesDir();

}  // namespace orv::server
