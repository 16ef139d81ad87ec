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
      : log_(std::move(log)),
        proc_(testing::OrvBinary(), {"daemon", "--ns=" + env.ns()}, extra_env, log_,
              env.dir().path(), "orv") {}
  // Exit status, or -1 when it has not exited within the wait.
  int Wait(std::chrono::milliseconds limit = 10s) { return proc_.Wait(limit); }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  pid_t pid() const { return proc_.pid(); }

 private:
  std::string log_;
  testing::BackgroundProgram proc_;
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
