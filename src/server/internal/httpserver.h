// The HTTP/1.1 server under the dashboard service (Boost.Beast on
// Boost.Asio): a small pool of I/O threads carries every connection, and
// a bounded pool of handler threads runs the handlers, so a handler that
// blocks never stalls another connection, and a held or streamed answer
// (Response::Hold, StartStream) keeps no thread at all while it waits.
// A request is read whole (header and body within the read time-out);
// a kept-alive connection may wait the idle time-out for its next one;
// writes have no time-out, so event streams stay open. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/http.h"
#include "server/timers.h"

namespace orv::server::detail {

struct HttpServerOptions {
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  int ioThreads = 2;
  int handlerThreads = 16;
  // The largest body a request may bring, decided from its method, target
  // and headers once they are read (the body is empty then); a longer one
  // is refused with 413 before it is held. Unset: kMaxRequestBodyBytes.
  std::function<size_t(const Request& head)> bodyLimit;
};

class HttpServer : public Timers {
 public:
  using Dispatch = std::function<void(Response& w, Request& r)>;

  // Starts the I/O and handler threads (timers work from here on).
  explicit HttpServer(Dispatch dispatch, HttpServerOptions opts = {});
  ~HttpServer() override;  // Stop, then waits for running handlers
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port and listens; the bound port. The error names the step
  // ("resolve …", "bind: Address already in use").
  [[nodiscard]] base::Result<int> Listen(const std::string& host, int port);
  // Accepts connections on the bound listener.
  void StartAccepting();
  // Closes the listener; no new connection is taken. Safe to repeat.
  void StopAccepting();
  // Closes idle connections and waits until no request is in flight; at
  // the deadline it closes the rest and fails with base::kTimeout.
  [[nodiscard]] base::Status Drain(std::chrono::milliseconds grace);
  // Stops the I/O threads; pending timers never run. Safe to repeat.
  // Open connections are closed (a held answer learns its client is gone);
  // an answer or timer handle kept past the server's end takes no data and
  // is dropped harmlessly.
  void Stop();

  std::shared_ptr<TimerHandle> After(std::chrono::milliseconds delay,
                                     std::function<void()> fn) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::server::detail
