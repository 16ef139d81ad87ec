// What the dashboard service's tests share: a real Server serving on a free
// loopback port in a temporary home, a raw client connection that reads
// only when asked (or never), and a stream sink that keeps what a stream
// sent and can play a client that stops reading.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/json.h"
#include "base/oneshot.h"
#include "server/internal/sink.h"
#include "server/events.h"
#include "server/router.h"
#include "server/server.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::server::testutil {

using namespace std::chrono_literals;

// Server::New + Start on its own thread; authentication off.
class LiveServer {
 public:
  LiveServer() : noAuth_("ORV_DASHBOARD_TOKEN", "disable") {
    port_ = testing::ClosedPort();
    auto ready = std::make_shared<base::OneShot>();
    srv_ = Server::New({.Port = port_, .Version = "1.1.8", .Ready = ready});
    serving_ = std::thread([this] { (void)srv_->Start(); });
    EXPECT_TRUE(ready->WaitFor(5s));
  }
  ~LiveServer() {
    (void)srv_->Shutdown();
    serving_.join();
  }

  Router& router() { return srv_->router(); }
  Server& server() { return *srv_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  base::Result<base::http::Response> Do(const std::string& method, const std::string& path,
                                        const std::string& body = "",
                                        std::chrono::milliseconds timeout = 5s) const {
    base::http::Request req;
    req.method = method;
    req.url = url() + path;
    req.body = body;
    req.timeout = timeout;
    return base::http::Do(req);
  }

 private:
  testing::TestHome home_;
  testing::ScopedEnv noAuth_;
  int port_ = 0;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
};

// One TCP connection to 127.0.0.1:port that sends a request at once and
// reads only in Read (a connection never read from plays a stuck client).
class RawConn {
 public:
  RawConn(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return ok_; }
  // Reads until what arrived holds needle or limit passed; everything read.
  const std::string& ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // What arrives within limit (empty when nothing did or the peer closed).
  std::string ReadSome(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

inline std::string GetRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Keeps what a response sent. With ack, every chunk counts as written at
// once; without, chunks stay unwritten (a client that stopped reading):
// Release lets the ones held so far go, Drain turns ack on for good.
class CaptureSink : public detail::ResponseSink {
 public:
  explicit CaptureSink(bool ack = true) : ack_(ack) {}

  void Complete(int status, Headers, std::string body) override {
    std::lock_guard lock(mu_);
    status_ = status;
    text_ += body;
    ended_ = true;
  }
  void BeginStream(int status, Headers) override {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  bool Chunk(std::string data, std::function<void()> written) override {
    {
      std::lock_guard lock(mu_);
      text_ += data;
      if (!ack_) {
        held_.push_back(std::move(written));
        return true;
      }
    }
    if (written) written();
    return true;
  }
  void EndStream() override {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  void Release() { release(false); }
  void Drain() { release(true); }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  void release(bool ackFromNowOn) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      if (ackFromNowOn) ack_ = true;
      fns.swap(held_);
    }
    for (auto& fn : fns) {
      if (fn) fn();
    }
  }

  mutable std::mutex mu_;
  bool ack_;
  int status_ = 0;
  std::string text_;
  bool ended_ = false;
  std::vector<std::function<void()>> held_;
};

// Opens an event stream on the hub whose bytes go to sink.
inline std::shared_ptr<Response> OpenStream(SSEHub& hub, std::shared_ptr<CaptureSink> sink) {
  auto req = std::make_shared<Request>();
  auto w = std::make_shared<Response>(req, std::move(sink));
  hub.handleSSE(*w, *req);
  w->handlerReturned();
  return w;
}

// Keeps every event a router publishes, in order, for route tests that hand
// the router this hub instead of the streaming one.
class RecordingHub : public EventHub {
 public:
  void Broadcast(std::string_view name) override { add(name, ""); }
  void Broadcast(std::string_view name, const base::json::OrderedJson& payload) override {
    add(name, base::json::Write(payload));
  }
  void CloseAll() override {}

  // (name, compact payload) pairs; the payload is empty for a bare event.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_) out.push_back(n);
    return out;
  }
  // The payload of the last event of that name; "<none>" without one.
  std::string last(std::string_view name) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return "<none>";
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  void add(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// One request through the router's whole chain, in process, from a
// loopback peer; the body decoded as JSON (discarded when it is not).
struct RouterAnswer {
  int status = 0;
  std::string body;
  nlohmann::json doc;
};
inline RouterAnswer CallRouter(Router& router, const std::string& method, const std::string& target,
                               const std::string& body = "") {
  Request r;
  r.method = method;
  r.SetTarget(target);
  r.body = body;
  r.remoteAddr = "127.0.0.1:40000";
  auto w = std::make_shared<Response>();
  router.ServeHTTP(*w, r);
  return {w->status(), w->body(), nlohmann::json::parse(w->body(), nullptr, false)};
}

}  // namespace orv::server::testutil
