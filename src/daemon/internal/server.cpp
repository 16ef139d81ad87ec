#include "daemon/internal/server.h"

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/log.h"
#include "daemon/internal/protocol.h"

namespace orv::daemon::detail {

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

namespace {

// Accept failures that come from exhausted resources would spin the accept
// loop; they wait this long before the next attempt.
constexpr std::chrono::milliseconds kAcceptBackoff{10};

bool resourceExhausted(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

}  // namespace

struct Server::Impl {
  struct Conn;

  explicit Impl(Daemon& daemon) : d(daemon), acceptor(io), backoff(io) {}

  void doAccept();
  void admit(local_stream::socket sock);
  void release();
  void answerAside(std::shared_ptr<Conn> conn);

  Daemon& d;
  asio::io_context io;
  // Guards the acceptor and its back-off timer: the accept loop re-arms from
  // whichever serve thread got the last connection, and the stop sequence
  // closes it from its own thread.
  std::mutex acceptMu;
  local_stream::acceptor acceptor;
  asio::steady_timer backoff;
  std::unique_ptr<asio::signal_set> signals;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<bool> listening{false};

  std::mutex slotsMu;
  int inFlight = 0;  // guarded by slotsMu
  std::deque<std::shared_ptr<Conn>> waiting;

  // Threads answering requests that may wait long; joined once done.
  struct asideThread {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex asideMu;
  std::vector<asideThread> aside;  // guarded by asideMu
};

// One connection: read up to the first line feed (bounded), answer, close.
// Its socket and timer share one strand, so its handlers never overlap.
struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& s, local_stream::socket sk) : srv(s), sock(std::move(sk)), deadline(sock.get_executor()) {}

  // Serves the connection in the calling thread as far as it can without
  // waiting: a client has usually written its line before it is accepted.
  // Only when the line has not (fully) arrived does the connection go on
  // asynchronously, under its deadline.
  void start() {
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    while (!ec) {
      const size_t room = std::min(kReadChunkBytes, kReadLimitBytes - buf.size());
      const size_t n = sock.read_some(asio::buffer(chunk.data(), room), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (consume(n, ec)) return;
    }
    armDeadline();
    read();
  }

  // From here on the connection is asynchronous: when kConnDeadline passes
  // before it finishes, its pending socket work is cancelled.
  void armDeadline() {
    asyncStarted = true;
    deadline.expires_after(kConnDeadline);
    deadline.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (e || self->finished) return;
      self->deadlinePassed = true;
      boost::system::error_code ignored;
      self->sock.cancel(ignored);
    });
  }

  void read() {
    const size_t room = std::min(kReadChunkBytes, kReadLimitBytes - buf.size());
    sock.async_read_some(asio::buffer(chunk.data(), room),
                         [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                           self->onRead(ec, n);
                         });
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    if (!consume(n, ec)) read();
  }

  // Takes n more bytes; true when the request is complete (or the client
  // is gone) and the connection has been answered or closed.
  bool consume(size_t n, const boost::system::error_code& ec) {
    const size_t before = buf.size();
    buf.append(chunk.data(), n);
    const size_t lf = buf.find('\n', before);
    if (lf != std::string::npos) {
      buf.resize(lf + 1);
      respond();
      return true;
    }
    if (buf.size() >= kReadLimitBytes) {
      respond();
      return true;
    }
    if (ec) {
      // Nothing read: the client went away or the deadline passed.
      if (buf.empty()) {
        finish();
      } else {
        respond();
      }
      return true;
    }
    return false;
  }

  void respond() {
    if (srv.d.answerMayBlock(buf)) return srv.answerAside(shared_from_this());
    if (!computeAnswer()) return finish();
    send();
  }

  // The daemon's answer to buf; false when the handler failed.
  bool computeAnswer() {
    try {
      answer = srv.d.answerFor(buf);
      return true;
    } catch (const std::exception& e) {
      logf("daemon: recovered panic in connection handler: {}", e.what());
    } catch (...) {
      logf("daemon: recovered panic in connection handler: unknown exception");
    }
    return false;
  }

  void send() {
    if (deadlinePassed) return finish();
    answer.push_back('\n');
    // Most answers fit the socket buffer at once; the rest goes out
    // asynchronously.
    boost::system::error_code ec;
    const size_t n = sock.write_some(asio::buffer(answer), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return finish();
    if (!ec && n == answer.size()) return finish();
    written = ec ? 0 : n;
    if (!asyncStarted) armDeadline();
    asio::async_write(sock, asio::buffer(answer.data() + written, answer.size() - written),
                      [self = shared_from_this()](const boost::system::error_code&, size_t) {
                        self->finish();
                      });
  }

  void finish() {
    if (finished) return;
    finished = true;
    boost::system::error_code ignored;
    if (asyncStarted) deadline.cancel();
    sock.shutdown(local_stream::socket::shutdown_both, ignored);
    sock.close(ignored);
    srv.release();
  }

  Impl& srv;
  local_stream::socket sock;
  asio::steady_timer deadline;
  std::array<char, kReadChunkBytes> chunk{};
  std::string buf;
  std::string answer;
  size_t written = 0;
  bool asyncStarted = false;  // an asynchronous operation or the deadline is pending
  bool deadlinePassed = false;
  bool finished = false;
};

void Server::Impl::doAccept() {
  std::lock_guard l(acceptMu);
  if (!acceptor.is_open()) return;
  acceptor.async_accept(asio::make_strand(io), [this](const boost::system::error_code& ec,
                                                      local_stream::socket sock) {
    if (ec) {
      if (d.stopOnce_.load()) return;
      if (resourceExhausted(ec)) {
        std::lock_guard l(acceptMu);
        if (!acceptor.is_open()) return;
        backoff.expires_after(kAcceptBackoff);
        backoff.async_wait([this](const boost::system::error_code& e) {
          if (!e) doAccept();
        });
        return;
      }
      return doAccept();
    }
    // Re-arm first: another serve thread takes the next connection while
    // this one serves its own.
    doAccept();
    admit(std::move(sock));
  });
}

void Server::Impl::admit(local_stream::socket sock) {
  {
    std::lock_guard l(d.admitMu_);
    if (d.shuttingDown_) {
      boost::system::error_code ignored;
      sock.close(ignored);
      return;
    }
    d.connWG_.Add();
  }
  auto conn = std::make_shared<Conn>(*this, std::move(sock));
  int taken = 0;
  bool startNow = false;
  {
    std::lock_guard l(slotsMu);
    if (inFlight < kAdmissionSlots) {
      ++inFlight;
      startNow = true;
    } else {
      taken = inFlight;
      waiting.push_back(conn);
    }
  }
  if (!startNow) {
    d.logQueueSaturation(taken, kAdmissionSlots);
    return;
  }
  conn->start();
}

// A request that may wait seconds (a desktop screenshot) is answered on a
// thread of its own: it keeps its admission slot but holds no serve thread,
// so evaluations go on meanwhile. The answer is written from the
// connection's strand again.
void Server::Impl::answerAside(std::shared_ptr<Conn> conn) {
  if (!conn->asyncStarted) conn->armDeadline();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(asideMu);
  std::erase_if(aside, [](asideThread& a) {
    if (!a.done->load()) return false;
    a.t.join();
    return true;
  });
  aside.push_back({std::thread([conn = std::move(conn), done]() mutable {
                     const bool ok = conn->computeAnswer();
                     auto ex = conn->sock.get_executor();
                     asio::post(ex, [conn = std::move(conn), ok] {
                       if (!ok) return conn->finish();
                       conn->send();
                     });
                     done->store(true);
                   }),
                   done});
}

void Server::Impl::release() {
  std::shared_ptr<Conn> next;
  {
    std::lock_guard l(slotsMu);
    if (!waiting.empty()) {
      // The slot passes straight to the longest-waiting connection.
      next = std::move(waiting.front());
      waiting.pop_front();
    } else {
      --inFlight;
    }
  }
  if (next) asio::post(next->sock.get_executor(), [next] { next->start(); });
  d.connWG_.Done();
}

Server::Server(Daemon& d) : impl_(std::make_unique<Impl>(d)) {}

Server::~Server() {
  Stop();
}

void Server::WatchSignals() {
  impl_->signals = std::make_unique<asio::signal_set>(impl_->io, SIGINT, SIGTERM);
}

base::Status Server::Listen(const std::string& path) {
  ORV_RETURN_IF_ERROR(config::CheckSocketPath(path));
  boost::system::error_code ec;
  try {
    local_stream::endpoint ep(path);
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) {
      // Owner-only from the first instant: the socket file is created by
      // bind with these permissions. Only the start-up thread runs now.
      const mode_t old = ::umask(0177);
      impl_->acceptor.bind(ep, ec);
      ::umask(old);
    }
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  } catch (const std::exception& e) {
    return base::Failf("{}", e.what());
  }
  if (ec) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return base::Fail(base::Error(ec.message(), nullptr, ec.value()));
  }
  (void)::chmod(path.c_str(), 0600);
  impl_->listening.store(true);
  return base::Ok();
}

void Server::Start(int threads) {
  Impl& s = *impl_;
  s.work.emplace(asio::make_work_guard(s.io));
  if (s.signals) {
    s.signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) impl_->d.requestStop();
    });
  }
  if (s.acceptor.is_open()) s.doAccept();
  for (int i = 0; i < threads; ++i) {
    s.threads.emplace_back([&s] {
      // A handler that throws out of the loop must not end the daemon.
      while (true) {
        try {
          s.io.run();
          return;
        } catch (const std::exception& e) {
          logf("daemon: recovered panic in serve loop: {}", e.what());
        }
      }
    });
  }
}

void Server::CloseListener() {
  Impl& s = *impl_;
  if (!s.listening.exchange(false)) return;
  std::lock_guard l(s.acceptMu);
  boost::system::error_code ignored;
  s.acceptor.cancel(ignored);
  s.acceptor.close(ignored);
  s.backoff.cancel();
}

bool Server::Listening() const { return impl_->listening.load(); }

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard l(s.asideMu);
    for (auto& a : s.aside) {
      if (a.t.joinable()) a.t.join();
    }
    s.aside.clear();
  }
  s.work.reset();
  s.io.stop();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.threads.clear();
  if (s.signals) {
    boost::system::error_code ignored;
    s.signals->cancel(ignored);
  }
}

int Server::InFlight() const {
  std::lock_guard l(impl_->slotsMu);
  return impl_->inFlight;
}

}  // namespace orv::daemon::detail
