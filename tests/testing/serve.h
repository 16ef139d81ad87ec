// A real `orv serve --no-browser --port <free port>` for tests, in a
// TestHome: started in a project folder of that home with a workspace hash
// of its own, waited for (bounded) until /readyz answers, and stopped at
// the end of the scope (SIGTERM, a bounded wait, then SIGKILL), together
// with the evaluation daemon it started. Never uses port 5599.
//
//   testing::TestHome home;
//   auto serve = testing::StartServe(home);
//   ASSERT_TRUE(serve->ready()) << serve->Err();
//   auto res = serve->Get("/api/health");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "testing/testing.h"

namespace orv::testing {

struct ServeOptions {
  std::vector<std::string> args;     // more words after `serve --no-browser --port N`
  std::vector<std::string> env;      // more "K=V" for the service
  std::string dir;                   // working folder; empty: <home>/project (created)
  bool waitReady = true;             // wait for /readyz before returning
  std::chrono::milliseconds readyLimit = std::chrono::seconds(20);
};

class ServeProcess {
 public:
  ServeProcess(const std::string& binary, const TestHome& home, ServeOptions opts = {});
  ~ServeProcess();  // Stop, then ends the daemon it left, if any
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // /readyz answered 200 within the limit.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const;     // "http://127.0.0.1:<port>"
  // The token of the "orv dashboard running on …?token=" line; empty when
  // authentication is off.
  std::string token() const;
  std::string workspace() const { return ns_; }  // the ORV_WORKSPACE_NS it runs with
  std::string dataHome() const { return home_ + "/.brindlecot"; }
  std::string daemonPIDPath() const;
  // The daemon's pid from its PID record; 0 when there is none.
  int daemonPID() const;

  // GET (or another method) of a path on the service, with the token
  // header when there is a token; bounded by timeout.
  base::Result<base::http::Response> Get(const std::string& path) const;
  base::Result<base::http::Response> Do(base::http::Request req) const;

  // SIGTERM (or sig), then the exit status within limit; SIGKILL after it
  // (-1 then). Repeated calls return the first status.
  int Stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit status of a service that ends by itself; -1 when it has not
  // within limit.
  int Wait(std::chrono::milliseconds limit);
  bool exited() const { return exited_; }

  std::string Out() const;
  std::string Err() const;

 private:
  std::string home_;
  std::string outPath_;
  std::string errPath_;
  std::string ns_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool exited_ = false;
  int status_ = -1;
};

// Ends a daemon of the workspace whose PID record is at pidPath, when one
// still runs (SIGTERM, then SIGKILL after 5 s).
void StopDaemonAt(const std::string& pidPath);

#ifdef ORV_BINARY
inline std::unique_ptr<ServeProcess> StartServe(const TestHome& home, ServeOptions opts = {}) {
  return std::make_unique<ServeProcess>(OrvBinary(), home, std::move(opts));
}
#endif

}  // namespace orv::testing
