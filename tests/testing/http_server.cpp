/*
 * Runs a loopback HTTP/1.1 test server on Boost.Asio/Beast, plus raw-socket helpers for peers that
 * refuse, hang or need exact bytes. One io_context thread only accepts connections, and each
 * accepted socket gets a worker thread that reads requests synchronously, records them under mu,
 * wakes waiters and answers through the handler. The destructor closes the acceptor on the loop
 * thread, joins that thread, then joins every worker.
 */
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace orv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// mu guards seen and workers; cv is signalled after each request is appended to seen.
struct LocalHttpServer::Impl {
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread loop;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<HttpExchange> seen;
  std::vector<std::thread> workers;

  // Re-arms itself after each connection, so one accept is always pending until an error or
  // stopping ends the chain; ioc.run() then runs out of work and returns.
  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      // Pushed under mu because the destructor swaps the vector out under the same lock.
      workers.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
      Accept();
    });
  }

  // The buffer outlives each loop pass because a read may already hold bytes of the next pipelined
  // request.
  void Serve(tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      beast::error_code ec;
      bhttp::read(sock, buf, req, ec);
      if (ec) return;
      HttpExchange ex;
      ex.method = std::string(req.method_string());
      ex.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        // Lower-cased so tests look up, e.g., "content-type" whatever case the client sent.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ex.headers[name] = std::string(f.value());
      }
      ex.body = req.body();
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so WaitForRequests is satisfied even while a handler
        // is still delaying.
        seen.push_back(ex);
      }
      cv.notify_all();
      HttpReply r = handler(ex);
      if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req.version()};
      res.set(bhttp::field::content_type, r.content_type);
      for (const auto& [name, value] : r.headers) res.set(name, value);
      res.keep_alive(req.keep_alive());
      res.body() = r.body;
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

LocalHttpServer::LocalHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the kernel choose a free port; port() reads it back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the loop thread starts, so ioc.run() has pending work and does not return at
  // once.
  impl_->Accept();
  impl_->loop = std::thread([this] { impl_->ioc.run(); });
}

LocalHttpServer::~LocalHttpServer() {
  impl_->stopping = true;
  // Closed on the loop thread so the acceptor is touched by only one thread; closing fails the
  // pending accept, which ends the Accept chain.
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->loop.join();
  // Joined outside mu, since a worker still serving takes mu to record requests.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

int LocalHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LocalHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<HttpExchange> LocalHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool LocalHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

namespace {

sockaddr_in loopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

// If connect fails the result is empty; otherwise it reads until the peer closes (recv 0), an
// error or receive timeout (recv -1), or the deadline.
std::string RawHttp(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback();
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // 1500 ms becomes {1 s, 500000 µs}.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

std::unique_ptr<LocalHttpServer> LocalHttpServerOfAnotherUser(LocalHttpServer::Handler handler) {
  constexpr uid_t kNobody = 65534;
  // setfsuid reports the previous fsuid, not an error, so success is checked by a call with -1,
  // which changes nothing and returns the current value.
  if (::geteuid() != 0) return nullptr;
  const int before = ::setfsuid(kNobody);
  if (::setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(kNobody)) {
    ::setfsuid(static_cast<uid_t>(before));
    return nullptr;
  }
  // The acceptor is opened inside the constructor, while the fsuid is switched.
  auto srv = std::make_unique<LocalHttpServer>(std::move(handler));
  ::setfsuid(static_cast<uid_t>(before));
  return srv;
}

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback();
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int port = boundPort(fd);
  ::close(fd);
  return port;
}

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a = loopback();
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes up to this many handshakes with no accept, so clients connect and then
  // wait.
  EXPECT_EQ(::listen(fd_, 64), 0);
  port_ = boundPort(fd_);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace orv::testing
