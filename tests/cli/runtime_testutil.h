// What the runtime commands' tests share. RuntimeEnv: the variables that
// would point a child orv at the developer's daemon, account or browser,
// cleared for the scope. BackgroundOrv: the built binary running while the
// test acts, its output going to files, stopped by a signal. FakeDaemon: a stand-in for the evaluation daemon's
// socket, for probes that must stay bounded: it listens on a Unix socket in a thread of the test and either
// never answers (the connection is accepted and held open) or answers each
// request line with a fixed reply. Stopped and its socket removed at the
// end of the scope.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/testing.h"

extern char** environ;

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

class BackgroundOrv {
 public:
  BackgroundOrv(const testing::TempDir& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& cwd)
      : out_(dir.Sub("bg.out")), err_(dir.Sub("bg.err")) {
    std::vector<std::string> argv = {testing::OrvBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      bool replaced = false;
      for (const auto& x : env) replaced = replaced || x.starts_with(kv.substr(0, kv.find('=') + 1));
      if (!replaced) envv.push_back(kv);
    }
    envv.insert(envv.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envv) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~BackgroundOrv() {
    if (pid_ > 0 && status_ < 0) Stop(SIGKILL);
  }
  BackgroundOrv(const BackgroundOrv&) = delete;
  BackgroundOrv& operator=(const BackgroundOrv&) = delete;

  std::string Out() const { return base::ReadFile(out_).value_or(""); }
  std::string Err() const { return base::ReadFile(err_).value_or(""); }
  int OutLines() const {
    const std::string o = Out();
    return int(std::count(o.begin(), o.end(), '\n'));
  }

  // Sends sig and returns the exit code (128 + signal when killed by one);
  // -1 when it has not ended within 10 s (it is then killed).
  int Stop(int sig = SIGINT) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    status_ = 999;
    return -1;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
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
