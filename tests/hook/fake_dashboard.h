// A stand-in for the dashboard's ask routes on a loopback port: health
// answers 200, a posted pending approval gets the id "p1", and its wait
// route answers the configured decision. One request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::hook::fake {

class FakeDashboard {
 public:
  explicit FakeDashboard(std::string decision) : decision_(std::move(decision)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~FakeDashboard() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = readRequest(c);
      std::string body = "{}";
      if (req.starts_with("GET /api/health")) {
        body = "{\"ok\":true}";
      } else if (req.starts_with("POST /api/pending ")) {
        body = "{\"id\":\"p1\"}";
      } else if (req.starts_with("GET /api/pending/p1/wait")) {
        body = "{\"status\":\"decided\",\"decision\":\"" + decision_ + "\"}";
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  // Headers, then as many body bytes as Content-Length says (bounded waits).
  static std::string readRequest(int c) {
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    for (int idle = 0; idle < 100;) {
      if (want != std::string::npos && req.size() >= want) break;
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) {
        ++idle;
        continue;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      const size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = 0;
        const size_t at = req.find("Content-Length: ");
        if (at != std::string::npos && at < end) cl = std::stoul(req.substr(at + 16));
        want = end + 4 + cl;
      }
    }
    return req;
  }

  std::string decision_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace orv::hook::fake
