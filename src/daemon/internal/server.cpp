#include "daemon/internal/server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "daemon/internal/audit_writer.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/log.h"
#include "daemon/internal/protocol.h"

namespace orv::daemon::detail {

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;
using steady = std::chrono::steady_clock;

namespace {

// Accept failures that come from exhausted resources (or that should not
// happen at all) would spin the accept loop; they wait this long before the
// next attempt.
constexpr std::chrono::milliseconds kAcceptBackoff{10};

// How long an accepting thread waits for a request line that has not fully
// arrived before the connection goes on asynchronously. A client writes its
// line right after connecting, so this is nearly always enough; a client
// that is slower holds a slot, not a thread.
constexpr std::chrono::microseconds kInlineReadWait{2000};
// The most an accepting thread reads from a connection at once.
constexpr size_t kInlineReadBytes = 64 * 1024;

// Failures after which the next accept may well succeed at once.
bool acceptRetryNow(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EAGAIN ||
         err == EWOULDBLOCK || err == EPERM;
}

// Closes a connection this side is done with.
void closeConn(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

struct Server::Impl {
  struct Conn;

  explicit Impl(Daemon& daemon) : d(daemon) {}

  void acceptLoop();
  void admit(int fd);
  // Serves a connection in the accepting thread as far as it gets without
  // waiting long; hands the rest to the serve threads.
  void serveInline(int fd);
  // The daemon's answer to buf; false when the handler failed.
  bool computeAnswer(const std::string& buf, std::string* answer);
  void release();
  void answerAside(std::shared_ptr<Conn> conn);
  std::shared_ptr<Conn> adopt(int fd, steady::time_point began);

  Daemon& d;
  asio::io_context io;
  std::unique_ptr<asio::signal_set> signals;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Serve threads run the io_context: the asynchronous rest of slow
  // connections, deadlines, set-aside answers and signals.
  std::vector<std::thread> threads;

  // The listening socket. Accepting threads each block in accept(2) on it,
  // so the kernel wakes one of them per connection. Shutting it down wakes
  // them all; it is closed once none of them uses it any more.
  std::mutex listenMu;
  int listenFd = -1;    // guarded by listenMu
  int accepting = 0;    // accepting threads still running; guarded by listenMu
  std::atomic<bool> listening{false};
  std::vector<std::thread> acceptors;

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

// The asynchronous rest of one connection: read up to the first line feed
// (bounded), answer, close. Its socket and timer share one strand, so its
// handlers never overlap.
struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& s, local_stream::socket sk, steady::time_point began)
      : srv(s), sock(std::move(sk)), deadline(sock.get_executor()), began(began) {}

  // Serves the connection as far as it can without waiting, then goes on
  // asynchronously; for a connection that waited for a slot, handling
  // begins now.
  void start() {
    began = steady::now();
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

  // From here on the connection is asynchronous: when the deadline set as
  // its handling began passes before it finishes, its pending socket work
  // is cancelled.
  void armDeadline() {
    if (asyncStarted) return;
    asyncStarted = true;
    deadline.expires_at(began + kConnDeadline);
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
    // The audit drain is woken once the answer is on its way.
    auditWakeDeferral deferWake;
    if (!srv.computeAnswer(buf, &answer)) return finish();
    answer.push_back('\n');
    send();
  }

  // Writes answer, line feed included, from written on.
  void send() {
    if (deadlinePassed) return finish();
    // Most answers fit the socket buffer at once; the rest goes out
    // asynchronously.
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    const size_t n = sock.write_some(asio::buffer(answer.data() + written, answer.size() - written), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return finish();
    if (!ec) written += n;
    if (written == answer.size()) return finish();
    armDeadline();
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
  steady::time_point began;  // when handling of the connection began
  std::array<char, kReadChunkBytes> chunk{};
  std::string buf;
  std::string answer;
  size_t written = 0;
  bool asyncStarted = false;  // an asynchronous operation or the deadline is pending
  bool deadlinePassed = false;
  bool finished = false;
};

std::shared_ptr<Server::Impl::Conn> Server::Impl::adopt(int fd, steady::time_point began) {
  local_stream::socket sock(asio::make_strand(io));
  boost::system::error_code ec;
  sock.assign(local_stream(), fd, ec);
  if (ec) {
    logf("daemon: connection dropped: {}", ec.message());
    closeConn(fd);
    return nullptr;
  }
  return std::make_shared<Conn>(*this, std::move(sock), began);
}

bool Server::Impl::computeAnswer(const std::string& buf, std::string* answer) {
  try {
    *answer = d.answerFor(buf);
    return true;
  } catch (const std::exception& e) {
    logf("daemon: recovered panic in connection handler: {}", e.what());
  } catch (...) {
    logf("daemon: recovered panic in connection handler: unknown exception");
  }
  return false;
}

void Server::Impl::acceptLoop() {
  int fd = -1;
  {
    std::lock_guard l(listenMu);
    fd = listenFd;
  }
  while (fd >= 0 && listening.load()) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      admit(conn);
      continue;
    }
    const int err = errno;
    // A shut-down listener fails every accept: the daemon is stopping.
    if (!listening.load() || d.stopOnce_.load()) break;
    if (acceptRetryNow(err)) continue;
    std::this_thread::sleep_for(kAcceptBackoff);
  }
  std::lock_guard l(listenMu);
  if (--accepting == 0 && !listening.load() && listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
  }
}

void Server::Impl::admit(int fd) {
  {
    std::lock_guard l(d.admitMu_);
    if (d.shuttingDown_) {
      ::close(fd);
      return;
    }
    d.connWG_.Add();
  }
  int taken = 0;
  {
    std::lock_guard l(slotsMu);
    if (inFlight < kAdmissionSlots) {
      ++inFlight;
      taken = -1;
    } else {
      taken = inFlight;
    }
  }
  if (taken < 0) return serveInline(fd);
  // Every slot is taken: the connection waits, as a socket, for the next
  // one given back.
  auto conn = adopt(fd, steady::now());
  if (!conn) {
    d.connWG_.Done();
    return;
  }
  bool startNow = false;
  {
    std::lock_guard l(slotsMu);
    if (inFlight < kAdmissionSlots) {
      ++inFlight;
      startNow = true;
    } else {
      waiting.push_back(conn);
    }
  }
  if (startNow) {
    asio::post(conn->sock.get_executor(), [conn] { conn->start(); });
    return;
  }
  d.logQueueSaturation(taken, kAdmissionSlots);
}

void Server::Impl::serveInline(int fd) {
  const steady::time_point began = steady::now();
  thread_local std::string buf;
  // A long line's room is not kept for the short ones after it.
  if (buf.capacity() > 2 * kInlineReadBytes) buf = std::string();
  buf.clear();
  bool complete = false;  // a line, the size limit, or the client's end
  while (!complete) {
    // Read straight into the line, a large piece at a time: a megabyte
    // request is then a few reads and no copies.
    const size_t before = buf.size();
    const size_t room = std::min(kInlineReadBytes, kReadLimitBytes - before);
    // A line longer than a first read gets room for the limit at once,
    // not by doubling: each doubling would copy it and take fresh pages.
    if (before >= kInlineReadBytes && buf.capacity() < kReadLimitBytes) buf.reserve(kReadLimitBytes);
    buf.resize_and_overwrite(before + room, [](char*, size_t n) { return n; });
    const ssize_t n = ::recv(fd, buf.data() + before, room, MSG_DONTWAIT);
    buf.resize(before + (n > 0 ? size_t(n) : 0));
    if (n > 0) {
      const size_t lf = buf.find('\n', before);
      if (lf != std::string::npos) {
        buf.resize(lf + 1);
        complete = true;
      } else if (buf.size() >= kReadLimitBytes) {
        complete = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = began + kInlineReadWait - steady::now();
      if (left > steady::duration::zero()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        pollfd p{fd, POLLIN, 0};
        (void)::ppoll(&p, 1, &ts, nullptr);
        continue;
      }
      // Still incomplete: the rest of it is read asynchronously, under the
      // deadline that began with its handling.
      auto conn = adopt(fd, began);
      if (!conn) return release();
      conn->buf = std::move(buf);
      buf = std::string();
      asio::post(conn->sock.get_executor(), [conn] {
        conn->armDeadline();
        conn->read();
      });
      return;
    }
    // The client went away (or the read failed): with nothing read there
    // is nobody to answer.
    if (buf.empty()) {
      closeConn(fd);
      return release();
    }
    complete = true;
  }

  if (d.answerMayBlock(buf)) {
    auto conn = adopt(fd, began);
    if (!conn) return release();
    conn->buf = std::move(buf);
    buf = std::string();
    asio::post(conn->sock.get_executor(), [this, conn] { answerAside(conn); });
    return;
  }
  std::string answer;
  {
    // The audit drain is woken once the answer is on its way: waking it
    // before would put a thread switch in front of the answer.
    auditWakeDeferral deferWake;
    if (!computeAnswer(buf, &answer)) {
      closeConn(fd);
    } else {
      answer.push_back('\n');
      size_t off = 0;
      while (off < answer.size()) {
        const ssize_t n = ::send(fd, answer.data() + off, answer.size() - off,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          off += size_t(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      if (off < answer.size() && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A large answer the socket buffer cannot take at once.
        auto conn = adopt(fd, began);
        if (!conn) return release();
        conn->answer = std::move(answer);
        conn->written = off;
        asio::post(conn->sock.get_executor(), [conn] { conn->send(); });
        return;
      }
      closeConn(fd);
    }
  }
  release();
}

// A request that may wait seconds (a desktop screenshot) is answered on a
// thread of its own: it keeps its admission slot but holds no serve thread,
// so evaluations go on meanwhile. The answer is written from the
// connection's strand again.
void Server::Impl::answerAside(std::shared_ptr<Conn> conn) {
  conn->armDeadline();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(asideMu);
  std::erase_if(aside, [](asideThread& a) {
    if (!a.done->load()) return false;
    a.t.join();
    return true;
  });
  aside.push_back({std::thread([this, conn = std::move(conn), done]() mutable {
                     const bool ok = computeAnswer(conn->buf, &conn->answer);
                     auto ex = conn->sock.get_executor();
                     asio::post(ex, [conn = std::move(conn), ok] {
                       if (!ok) return conn->finish();
                       conn->answer.push_back('\n');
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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Failf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket"));
  // Owner-only from the first instant: the socket file is created by bind
  // with these permissions. Only the start-up thread runs now.
  const mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc == 0) rc = ::listen(fd, SOMAXCONN);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Error(std::strerror(err), nullptr, err));
  }
  (void)::chmod(path.c_str(), 0600);
  {
    std::lock_guard l(impl_->listenMu);
    impl_->listenFd = fd;
  }
  impl_->listening.store(true);
  return base::Ok();
}

void Server::Start(int threads) {
  Impl& s = *impl_;
  threads = std::max(threads, 1);
  s.work.emplace(asio::make_work_guard(s.io));
  if (s.signals) {
    s.signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) impl_->d.requestStop();
    });
  }
  {
    std::lock_guard l(s.listenMu);
    if (s.listenFd >= 0 && s.listening.load()) {
      for (int i = 0; i < threads; ++i) {
        ++s.accepting;
        s.acceptors.emplace_back([&s] { s.acceptLoop(); });
      }
    }
  }
  // Fewer threads for the asynchronous side: it only carries connections
  // that were slow to send or to take their answer.
  const int serving = std::min(threads, 2);
  for (int i = 0; i < serving; ++i) {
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
  std::lock_guard l(s.listenMu);
  if (!s.listening.exchange(false)) return;
  if (s.listenFd < 0) return;
  // Wakes every thread blocked in accept; the last one out closes it.
  ::shutdown(s.listenFd, SHUT_RDWR);
  if (s.accepting == 0) {
    ::close(s.listenFd);
    s.listenFd = -1;
  }
}

bool Server::Listening() const { return impl_->listening.load(); }

void Server::Stop() {
  Impl& s = *impl_;
  CloseListener();
  for (auto& t : s.acceptors) {
    if (t.joinable()) t.join();
  }
  s.acceptors.clear();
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
