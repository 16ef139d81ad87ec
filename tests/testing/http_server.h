// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port for tests that
// need a peer (the dashboard, a webhook receiver). Each connection is served
// on its own thread by the test's handler; every request is recorded. The
// destructor stops accepting and joins every thread, so handlers must end
// (their delays are bounded by the test).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orv::testing {

struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering
  std::vector<std::pair<std::string, std::string>> headers;  // more answer headers
};

class LocalHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<HttpExchange> requests() const;
  // Waits up to timeout until at least n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server whose listening socket the kernel lists as another user's
// (nobody's): a socket takes the file-system uid of the thread that creates
// it, so this process serves it though it is not ours. Null when this
// process may not take another uid (not root).
std::unique_ptr<LocalHttpServer> LocalHttpServerOfAnotherUser(LocalHttpServer::Handler handler);

// A port on 127.0.0.1 that nothing listens on (bound once, then let go).
int ClosedPort();

// Sends request bytes exactly as given to 127.0.0.1:port and returns what
// comes back until the peer closes or timeout passes: for requests an
// HTTP client would rewrite (unclean paths) or frame itself.
std::string RawHttp(int port, const std::string& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A socket on 127.0.0.1 that takes connections (in the kernel) but never
// accepts, reads or answers: a peer that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace orv::testing
