// What the runtime commands' tests share. RuntimeEnv: the variables that
// would point a child orv at the developer's daemon, account or browser,
// cleared for the scope. FakeDaemon: a stand-in for the evaluation daemon's
// socket, for probes that must stay bounded: it listens on a Unix socket in
// a thread of the test and either never answers (the connection is
// accepted and held open) or answers each request line with a fixed reply.
// Stopped and its socket removed at the end of the scope.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace orv::cli::testutil {

class RuntimeEnv {
 public:
  RuntimeEnv() {
    for (const char* name :
         {"ORV_API_KEY", "ORV_ACCOUNTS_URL", "ORV_DAEMON_SOCKET", "ORV_DAEMON_PID", "ORV_DAEMON_LOG",
          "ORV_WORKSPACE_NS", "ORV_DB_PATH", "ORV_DESKTOP", "ORV_PROJECT_CWD", "ORV_NO_BROWSER",
          "ORV_DASHBOARD_TOKEN", "SSH_CONNECTION", "SSH_TTY"}) {
      cleared_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared_;
};

class FakeDaemon {
 public:
  // reply: written after the first line feed of each request; nullopt never answers.
  FakeDaemon(std::string path, std::optional<std::string> reply)
      : path_(std::move(path)), reply_(std::move(reply)) {
    ::unlink(path_.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() { Stop(); }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool ok() const { return ok_; }
  int connections() const { return connections_.load(); }

  // Closes the socket and every held connection; the path is gone after.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      if (!reply_) {
        held_.push_back(fd);  // accepted, read by nobody, never answered
        continue;
      }
      std::string got;
      char buf[256];
      while (got.find('\n') == std::string::npos) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 1000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      size_t off = 0;
      while (off < reply_->size()) {
        const ssize_t n = ::send(fd, reply_->data() + off, reply_->size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(fd);
    }
  }

  std::string path_;
  std::optional<std::string> reply_;
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // touched by the thread until it is joined
  std::thread thread_;
};

}  // namespace orv::cli::testutil
