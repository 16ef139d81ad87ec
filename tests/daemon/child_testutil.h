// A real `orv daemon` as a child process of a test, and the wait for it to
// serve. The child runs in the test's temporary home with the test's
// environment; it is killed when the object goes unless it has exited.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "daemon_testutil.h"
#include "testing/testing.h"

namespace orv::daemon::testutil {

using namespace std::chrono_literals;

// `orv daemon --ns=<workspace>` with the test environment, stderr to a file.
// The program is named "orv" as a shell names it when started through PATH.
class Child {
 public:
  Child(const DaemonEnv& env, std::string log, std::vector<std::string> extra_env = {})
      : log_(std::move(log)) {
    const std::string marker = "--ns=" + env.ns();
    const std::string bin = testing::OrvBinary();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      for (auto& kv : extra_env) ::putenv(kv.data());
      ::chdir(env.dir().path().c_str());
      ::execl(bin.c_str(), "orv", "daemon", marker.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 when it has not exited within the wait.
  int Wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  pid_t pid() const { return pid_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

inline bool waitListening(const DaemonEnv& env, const Child& c, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.Log().find("daemon: listening on") != std::string::npos &&
        base::PathExists(env.pidPath())) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace orv::daemon::testutil
