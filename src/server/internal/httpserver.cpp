#include "server/internal/httpserver.h"

#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "server/internal/sink.h"
#include "server/signals.h"

namespace orv::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 1u << 20;
constexpr size_t kReadChunkBytes = 16u << 10;
// Bytes of a pipelined next request kept while an answer is still open.
constexpr size_t kMaxPipelinedBytes = 64u << 10;
// Stream data waiting to be written; beyond it Send drops.
constexpr size_t kMaxStreamQueueBytes = 1u << 20;
constexpr std::chrono::milliseconds kAcceptBackoff{10};
constexpr std::chrono::milliseconds kDrainPoll{20};
constexpr std::chrono::milliseconds kForceCloseWait{500};
// How long a refused request's connection reads and drops what the client
// still sends before it is closed (Conn::lingerClose).
constexpr std::chrono::milliseconds kLingerAfterRefusal{500};
// How long a stop lets the handlers of closed connections and cancelled
// timers run out; they need no more than a few turns of the loop.
constexpr std::chrono::milliseconds kStopFinishWait{2000};

// Sockets of the service must not leak into the processes it starts (the
// daemon would keep the dashboard's port bound after the service ends).
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool resourceExhausted(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

std::string httpDate() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[64];
  const size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string endpointText(const tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  if (ep.address().is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

// Statuses whose answers carry no body.
bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

template <typename Message>
void copyHeaders(Message& msg, const Headers& headers) {
  for (const auto& [name, value] : headers.All()) msg.insert(name, value);
  if (!headers.Has("Date")) msg.set(http::field::date, httpDate());
}

enum Phase : int { kIdle, kReading, kActive, kClosed };

class Conn;
class AsioTimer;

// One exchange's sink: what the Response sends goes to its connection's
// strand, tagged with the exchange's number so a late answer never lands
// on a later exchange of the same connection.
class Exchange : public ResponseSink {
 public:
  Exchange(std::shared_ptr<Conn> conn, uint64_t seq) : conn_(std::move(conn)), seq_(seq) {}
  void Complete(int status, Headers headers, std::string body) override;
  void BeginStream(int status, Headers headers) override;
  bool Chunk(std::string data, std::function<void()> written) override;
  void EndStream() override;
  void Watch() override { watch(); }
  // The handler returned with the answer held or streaming (or asked for
  // it): the connection now watches for the client leaving.
  void watch();
  void written(size_t n) { queued_.fetch_sub(n); }

 private:
  std::shared_ptr<Conn> conn_;
  const uint64_t seq_;
  std::atomic<size_t> queued_{0};
};

}  // namespace

// Every connection and timer holds this state, so the I/O context outlives
// each object bound to it: an answer or timer handle kept by another thread
// past the server's end is dropped without touching freed memory. A stop
// closes every connection and cancels every timer, then runs what is left
// queued to its end, so nothing queued keeps a connection (and through it
// this state) alive.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Dispatch d, HttpServerOptions o)
      : dispatch(std::move(d)),
        opts(o),
        work(asio::make_work_guard(io)),
        acceptor(asio::make_strand(io)),
        backoff(acceptor.get_executor()),
        pool(std::in_place, static_cast<size_t>(o.handlerThreads)) {}

  // Queues fn on an executor of io from outside the I/O threads; false
  // (and fn dropped) once the server stopped, so nothing is queued that no
  // thread will ever run.
  template <typename Executor, typename Fn>
  bool post(const Executor& ex, Fn fn) {
    std::shared_lock lock(postMu);
    if (!live) return false;
    asio::post(ex, std::move(fn));
    return true;
  }

  void doAccept();
  void runHandler(const std::shared_ptr<Response>& resp, const std::shared_ptr<Request>& req,
                  const std::shared_ptr<Exchange>& ex);
  void add(const std::shared_ptr<Conn>& c);
  void remove(Conn* c);
  void addTimer(const std::shared_ptr<AsioTimer>& t);
  void removeTimer(AsioTimer* t);
  // On the stopping thread once the I/O threads are gone.
  void finish();

  Dispatch dispatch;
  HttpServerOptions opts;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;  // on its own strand
  asio::steady_timer backoff;
  // Ends with the server object (~HttpServer), not with this state: tasks
  // it never ran hold exchanges, which must not keep themselves alive.
  std::optional<asio::thread_pool> pool;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> closing{false};
  std::atomic<bool> stopped{false};

  std::shared_mutex postMu;  // guards live
  bool live = true;

  std::mutex connsMu;  // guards conns and timers
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::unordered_map<AsioTimer*, std::weak_ptr<AsioTimer>> timers;
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock) : srv_(std::move(srv)), stream_(std::move(sock)) {
    boost::system::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    const auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_ = endpointText(local);
  }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
  }

  int phase() const { return phase_.load(); }

  // Posted by a drain: an idle connection is closed, a busy one finishes.
  void closeIfIdle() {
    srv_->post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_.load() == kIdle) self->close();
    });
  }
  void forceClose() {
    srv_->post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // By a stop, on its thread, with no I/O thread left running.
  void closeNow() { close(); }

  // ---- from the exchange (any thread) ----
  // False when the server stopped: nothing was queued.
  bool post(std::function<void(Conn&)> fn) {
    return srv_->post(stream_.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }
  void complete(uint64_t seq, int status, Headers headers, std::string body);
  void beginStream(uint64_t seq, int status, Headers headers);
  void chunk(uint64_t seq, std::string data, std::function<void()> written);
  void endStream(uint64_t seq);
  void startWatch(uint64_t seq);

 private:
  void waitRequest();
  void readHeader();
  void onHeader(beast::error_code ec);
  void readBody();
  void readFailed(beast::error_code ec);
  void onRequest();
  void afterWrite(beast::error_code ec);
  void next();
  void pumpStream();
  void onWatch(beast::error_code ec, size_t n);
  void rawAnswer(http::status status, std::string_view text);
  void lingerClose();
  void dropIncoming();
  void close();
  bool closed() const { return phase_.load() == kClosed; }
  bool current(uint64_t seq) const { return seq == seq_ && !closed() && !respDone_; }

  // Declared before the stream: the stream's socket and timer go first.
  std::shared_ptr<HttpServer::Impl> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string remote_;
  std::string local_;
  std::atomic<int> phase_{kIdle};
  bool first_ = true;
  std::optional<http::request_parser<http::string_body>> parser_;

  // The exchange in progress.
  uint64_t seq_ = 0;
  std::shared_ptr<Response> resp_;
  std::shared_ptr<Exchange> ex_;
  bool head_ = false;
  bool keepAlive_ = false;
  bool respDone_ = false;    // its answer is complete (or being written for the last time)
  bool watching_ = false;    // a read that notices the client leaving is outstanding
  bool pendingNext_ = false; // the answer went out while that read was outstanding

  // A streamed answer.
  std::shared_ptr<http::response<http::empty_body>> streamHead_;
  std::shared_ptr<http::response_serializer<http::empty_body>> streamSer_;
  struct Chunk {
    std::string data;
    std::function<void()> written;  // may be empty
  };
  std::deque<Chunk> chunks_;
  Chunk writingChunk_;
  bool streaming_ = false;
  bool streamEnding_ = false;
  bool writing_ = false;
};

void Exchange::Complete(int status, Headers headers, std::string body) {
  conn_->post([seq = seq_, status, h = std::move(headers), b = std::move(body)](Conn& c) mutable {
    c.complete(seq, status, std::move(h), std::move(b));
  });
}

void Exchange::BeginStream(int status, Headers headers) {
  conn_->post([seq = seq_, status, h = std::move(headers)](Conn& c) mutable {
    c.beginStream(seq, status, std::move(h));
  });
}

bool Exchange::Chunk(std::string data, std::function<void()> written) {
  if (data.empty()) {  // an empty chunk would end the stream
    if (written) written();
    return true;
  }
  if (queued_.fetch_add(data.size()) + data.size() > kMaxStreamQueueBytes) {
    queued_.fetch_sub(data.size());
    return false;
  }
  const size_t n = data.size();
  if (!conn_->post([seq = seq_, d = std::move(data), w = std::move(written)](Conn& c) mutable {
        c.chunk(seq, std::move(d), std::move(w));
      })) {
    queued_.fetch_sub(n);
    return false;  // the server stopped: nothing will be written
  }
  return true;
}

void Exchange::EndStream() {
  conn_->post([seq = seq_](Conn& c) { c.endStream(seq); });
}

void Exchange::watch() {
  conn_->post([seq = seq_](Conn& c) { c.startWatch(seq); });
}

// A connection closed (by a drain or a stop) while a completion of its
// was queued takes no further step: a request read from its buffer would
// start an exchange nothing ever ends.
void Conn::waitRequest() {
  if (closed()) return;
  phase_ = kIdle;
  if (srv_->closing.load()) return close();
  if (buf_.size() > 0) return readHeader();
  stream_.expires_after(first_ ? srv_->opts.readTimeout : srv_->opts.idleTimeout);
  stream_.async_read_some(buf_.prepare(kReadChunkBytes),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->buf_.commit(n);
                            if (ec) return self->close();
                            self->readHeader();
                          });
}

void Conn::readHeader() {
  if (closed()) return;
  phase_ = kReading;
  first_ = false;
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxRequestBodyBytes);
  stream_.expires_after(srv_->opts.readTimeout);
  http::async_read_header(stream_, buf_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Conn::onHeader(beast::error_code ec) {
  if (closed()) return;
  if (ec) return readFailed(ec);
  const auto& msg = parser_->get();
  if (srv_->opts.bodyLimit) {
    Request head;
    head.method = std::string(msg.method_string());
    head.SetTarget(std::string(msg.target()));
    for (const auto& f : msg) head.headers.Add(std::string(f.name_string()), std::string(f.value()));
    head.remoteAddr = remote_;
    head.localAddr = local_;
    const size_t limit = srv_->opts.bodyLimit(head);
    if (limit < kMaxRequestBodyBytes) {
      const auto length = parser_->content_length();
      if (length && *length > limit) {
        return rawAnswer(http::status::payload_too_large, "413 Request Entity Too Large");
      }
      parser_->body_limit(limit);
    }
  }
  if (beast::iequals(msg[http::field::expect], "100-continue") && !parser_->is_done()) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, msg.version());
    http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code e, size_t) {
      if (e) return self->close();
      self->readBody();
    });
    return;
  }
  readBody();
}

void Conn::readBody() {
  if (closed()) return;
  if (parser_->is_done()) return onRequest();
  http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (self->closed()) return;
    if (ec) return self->readFailed(ec);
    self->onRequest();
  });
}

void Conn::readFailed(beast::error_code ec) {
  if (ec == http::error::body_limit) return rawAnswer(http::status::payload_too_large, "413 Request Entity Too Large");
  if (ec == http::error::header_limit) {
    return rawAnswer(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }
  const beast::error_code parseError = http::error::bad_method;
  if (ec.category() == parseError.category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return rawAnswer(http::status::bad_request, "400 Bad Request");
  }
  close();  // end of stream, time-out, reset
}

void Conn::rawAnswer(http::status status, std::string_view text) {
  phase_ = kActive;
  respDone_ = true;
  auto res = std::make_shared<http::response<http::string_body>>(status, 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set(http::field::date, httpDate());
  res->keep_alive(false);
  res->body() = std::string(text);
  res->prepare_payload();
  stream_.expires_never();
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    if (ec) return self->close();
    self->lingerClose();
  });
}

// A refusal leaves the client sending the rest of its body. Closed with
// those bytes unread, the socket would answer them with a reset, which can
// destroy the refusal in the client's buffer before the client reads it.
// So only the sending side is shut, and what still arrives is read and
// dropped until the client closes or a short time has passed.
void Conn::lingerClose() {
  if (closed()) return;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerAfterRefusal);
  dropIncoming();
}

void Conn::dropIncoming() {
  if (closed()) return;
  buf_.clear();
  auto room = buf_.prepare(16 * 1024);
  stream_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec || self->closed() || self->srv_->closing.load()) return self->close();
    self->dropIncoming();
  });
}

void Conn::onRequest() {
  if (closed()) return;
  stream_.expires_never();
  phase_ = kActive;
  http::request<http::string_body> msg = parser_->release();
  parser_.reset();
  keepAlive_ = msg.keep_alive();
  head_ = msg.method() == http::verb::head;
  respDone_ = false;
  streaming_ = false;
  streamEnding_ = false;
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->SetTarget(std::string(msg.target()));
  for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
  req->body = std::move(msg.body());
  req->remoteAddr = remote_;
  req->localAddr = local_;
  ex_ = std::make_shared<Exchange>(shared_from_this(), ++seq_);
  resp_ = std::make_shared<Response>(req, ex_);
  srv_->runHandler(resp_, req, ex_);
}

void Conn::complete(uint64_t seq, int status, Headers headers, std::string body) {
  if (!current(seq)) return;
  respDone_ = true;
  if (bodyless(status)) body.clear();
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  copyHeaders(*res, headers);
  if (base::EqualFold(headers.Get("Connection"), "close")) keepAlive_ = false;
  keepAlive_ = keepAlive_ && !srv_->closing.load();
  res->keep_alive(keepAlive_);
  res->body() = std::move(body);
  if (!bodyless(status)) {
    res->content_length(res->body().size());
  }
  if (head_) {
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
      self->afterWrite(ec);
    });
    return;
  }
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    self->afterWrite(ec);
  });
}

void Conn::beginStream(uint64_t seq, int status, Headers headers) {
  if (!current(seq) || streaming_) return;
  streaming_ = true;
  streamHead_ = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), 11);
  copyHeaders(*streamHead_, headers);
  streamHead_->keep_alive(keepAlive_ && !srv_->closing.load());
  streamHead_->chunked(true);
  streamSer_ = std::make_shared<http::response_serializer<http::empty_body>>(*streamHead_);
  writing_ = true;
  http::async_write_header(stream_, *streamSer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->writing_ = false;
    if (ec) return self->close();
    self->pumpStream();
  });
}

void Conn::chunk(uint64_t seq, std::string data, std::function<void()> written) {
  if (!current(seq) || !streaming_) {
    if (seq == seq_ && ex_) ex_->written(data.size());
    return;
  }
  chunks_.push_back({std::move(data), std::move(written)});
  pumpStream();
}

void Conn::endStream(uint64_t seq) {
  if (!current(seq) || !streaming_) return;
  streamEnding_ = true;
  pumpStream();
}

void Conn::pumpStream() {
  if (writing_ || phase_.load() == kClosed || respDone_) return;
  if (!chunks_.empty()) {
    writingChunk_ = std::move(chunks_.front());
    chunks_.pop_front();
    const size_t n = writingChunk_.data.size();
    if (head_) {
      if (ex_) ex_->written(n);
      if (auto fn = std::exchange(writingChunk_.written, nullptr)) fn();
      return pumpStream();
    }
    writing_ = true;
    asio::async_write(stream_, http::make_chunk(asio::buffer(writingChunk_.data)),
                      [self = shared_from_this(), n](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (self->ex_) self->ex_->written(n);
                        auto fn = std::exchange(self->writingChunk_.written, nullptr);
                        if (ec) return self->close();
                        if (fn) fn();
                        self->pumpStream();
                      });
    return;
  }
  if (!streamEnding_) return;
  respDone_ = true;
  keepAlive_ = keepAlive_ && !srv_->closing.load();
  if (head_) return afterWrite({});
  writing_ = true;
  asio::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->writing_ = false;
    self->afterWrite(ec);
  });
}

void Conn::afterWrite(beast::error_code ec) {
  resp_.reset();
  ex_.reset();
  streamHead_.reset();
  streamSer_.reset();
  if (ec) return close();
  if (watching_) {
    // The read that watched for the client leaving must end before the
    // next request is read.
    pendingNext_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  next();
}

void Conn::next() {
  if (!keepAlive_ || srv_->closing.load()) return close();
  waitRequest();
}

void Conn::startWatch(uint64_t seq) {
  if (!current(seq) || watching_ || buf_.size() >= kMaxPipelinedBytes) return;
  watching_ = true;
  stream_.async_read_some(buf_.prepare(kReadChunkBytes),
                          [self = shared_from_this()](beast::error_code ec, size_t n) { self->onWatch(ec, n); });
}

void Conn::onWatch(beast::error_code ec, size_t n) {
  buf_.commit(n);
  watching_ = false;
  if (closed()) return;
  if (pendingNext_) {
    pendingNext_ = false;
    if (ec && ec != asio::error::operation_aborted) return close();
    return next();
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) return close();  // the client left before its answer
  startWatch(seq_);        // the start of a pipelined request; keep watching
}

void Conn::close() {
  if (phase_.exchange(kClosed) == kClosed) return;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  if (resp_ && !respDone_) resp_->markClientGone();
  resp_.reset();
  ex_.reset();
  chunks_.clear();
  streamHead_.reset();
  streamSer_.reset();
  srv_->remove(this);
}

}  // namespace

void HttpServer::Impl::add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(connsMu);
  conns[c.get()] = c;
}

void HttpServer::Impl::remove(Conn* c) {
  std::lock_guard lock(connsMu);
  conns.erase(c);
}

void HttpServer::Impl::addTimer(const std::shared_ptr<AsioTimer>& t) {
  std::lock_guard lock(connsMu);
  timers[t.get()] = t;
}

void HttpServer::Impl::removeTimer(AsioTimer* t) {
  std::lock_guard lock(connsMu);
  timers.erase(t);
}

void HttpServer::Impl::doAccept() {
  // Handlers of the server's own operations hold it by address: the server
  // object holds it until its I/O threads are joined and the stop ran what
  // was left queued.
  acceptor.async_accept(
      asio::make_strand(io), [self = this](boost::system::error_code ec, tcp::socket sock) {
        if (self->closing.load() || !self->acceptor.is_open()) return;
        if (ec) {
          if (!resourceExhausted(ec)) return self->doAccept();
          self->backoff.expires_after(kAcceptBackoff);
          self->backoff.async_wait([self](boost::system::error_code) { self->doAccept(); });
          return;
        }
        closeOnExec(sock.native_handle());
        auto c = std::make_shared<Conn>(self->shared_from_this(), std::move(sock));
        self->add(c);
        c->start();
        self->doAccept();
      });
}

void HttpServer::Impl::runHandler(const std::shared_ptr<Response>& resp, const std::shared_ptr<Request>& req,
                                  const std::shared_ptr<Exchange>& ex) {
  if (stopped.load()) return;  // the handler threads are gone
  asio::post(*pool, [self = this, resp, req, ex] {
    try {
      self->dispatch(*resp, *req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "server: %s %s: handler failed: %s\n", req->method.c_str(), req->path.c_str(),
                   e.what());
      if (!resp->wroteHeader() && !resp->heldOrStreaming()) httpError(*resp, "Internal Server Error", 500);
    } catch (...) {
      std::fprintf(stderr, "server: %s %s: handler failed\n", req->method.c_str(), req->path.c_str());
      if (!resp->wroteHeader() && !resp->heldOrStreaming()) httpError(*resp, "Internal Server Error", 500);
    }
    resp->handlerReturned();
    if (resp->heldOrStreaming()) ex->watch();
  });
}

HttpServer::HttpServer(Dispatch dispatch, HttpServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(dispatch), opts)) {
  for (int i = 0; i < opts.ioThreads; ++i) {
    impl_->ioThreads.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

HttpServer::~HttpServer() {
  Stop();
  impl_->pool->join();
  // Tasks the pool never ran let go of their exchanges here, while the
  // I/O context surely lives; then nothing of the caller's is kept.
  impl_->pool.reset();
  impl_->dispatch = nullptr;
}

base::Result<int> HttpServer::Listen(const std::string& host, int port) {
  boost::system::error_code ec;
  tcp::endpoint ep;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const auto addr = asio::ip::make_address(h, ec);
  if (!ec) {
    ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(h, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return base::Failf("lookup {}: {}", h, ec ? ec.message() : "no address");
    }
    ep = results.begin()->endpoint();
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return base::Failf("socket: {}", ec.message());
  closeOnExec(acc.native_handle());
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return base::Fail(base::Error("bind: " + ec.message(), nullptr, ec.value()));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return base::Failf("listen: {}", ec.message());
  }
  return static_cast<int>(acc.local_endpoint(ec).port());
}

void HttpServer::StartAccepting() {
  impl_->post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->doAccept(); });
}

void HttpServer::StopAccepting() {
  impl_->closing.store(true);
  impl_->post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->backoff.cancel();
  });
}

base::Status HttpServer::Drain(std::chrono::milliseconds grace) {
  StopAccepting();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lock(impl_->connsMu);
      for (auto& [_, weak] : impl_->conns) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    if (live.empty()) return base::Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      for (auto& c : live) c->forceClose();
      live.clear();
      // Let the closes run before the I/O threads may be stopped.
      const auto closed = std::chrono::steady_clock::now() + kForceCloseWait;
      while (std::chrono::steady_clock::now() < closed) {
        {
          std::lock_guard lock(impl_->connsMu);
          if (impl_->conns.empty()) break;
        }
        std::this_thread::sleep_for(kDrainPoll);
      }
      return base::Fail(base::Error(
          fmt::format("server: shutdown: requests still in flight after {}",
                      base::FormatDuration(grace)),
          &base::kTimeout));
    }
    for (auto& c : live) {
      if (c->phase() == kIdle) c->closeIfIdle();
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
}

void HttpServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->closing.store(true);
  {
    // Waits for a post in progress on another thread; none follows.
    std::unique_lock lock(impl_->postMu);
    impl_->live = false;
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->ioThreads) {
    if (t.joinable()) t.join();
  }
  impl_->pool->stop();
  impl_->finish();
}

namespace {

class AsioTimer : public TimerHandle, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(std::shared_ptr<HttpServer::Impl> srv)
      : srv_(std::move(srv)), timer_(asio::make_strand(srv_->io)) {}

  // False when the server stopped: the timer never runs.
  bool start(std::chrono::milliseconds delay, std::function<void()> fn) {
    return srv_->post(timer_.get_executor(), [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
      self->arm(delay, std::move(fn));
    });
  }

  void Cancel() override {
    cancelled_.store(true);
    srv_->post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // By a stop, on its thread, with no I/O thread left running.
  void cancelNow() { timer_.cancel(); }

 private:
  // On the timer's strand.
  void arm(std::chrono::milliseconds delay, std::function<void()> fn) {
    if (cancelled_.load() || srv_->stopped.load()) return srv_->removeTimer(this);
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](boost::system::error_code ec) mutable {
      auto& srv = *self->srv_;
      srv.removeTimer(self.get());
      if (ec || self->cancelled_.load() || srv.stopped.load()) return;
      asio::post(*srv.pool, std::move(fn));
    });
  }

  std::shared_ptr<HttpServer::Impl> srv_;  // declared before the timer, which goes first
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

void HttpServer::Impl::finish() {
  // Nothing else runs the I/O context now: connections and timers are
  // closed from here directly, and their completions run on this thread.
  io.restart();
  std::vector<std::shared_ptr<Conn>> open;
  std::vector<std::shared_ptr<AsioTimer>> waiting;
  {
    std::lock_guard lock(connsMu);
    for (auto& [_, weak] : conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& [_, weak] : timers) {
      if (auto t = weak.lock()) waiting.push_back(std::move(t));
    }
  }
  // A connection lets go of its exchange when it closes, which ends the
  // exchange's hold on it; a held answer learns its client is gone.
  for (auto& c : open) c->closeNow();
  for (auto& t : waiting) t->cancelNow();
  open.clear();
  waiting.clear();
  boost::system::error_code ec;
  acceptor.close(ec);
  backoff.cancel();
  io.run_for(kStopFinishWait);
}

std::shared_ptr<TimerHandle> HttpServer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto t = std::make_shared<AsioTimer>(impl_);
  impl_->addTimer(t);
  if (!t->start(delay, std::move(fn))) impl_->removeTimer(t.get());
  return t;
}

}  // namespace orv::server::detail

// The signal waiter lives in this file because Asio's headers give every
// file that uses them a start-up initializer, which each orv process (the
// hook's included) would run; one such file for the whole server keeps it
// to one.
namespace orv::server {

struct SignalWaiter::Impl {
  explicit Impl(std::function<void()> fn) : signals(io, SIGINT, SIGTERM), onSignal(std::move(fn)) {}
  boost::asio::io_context io;
  boost::asio::signal_set signals;
  std::function<void()> onSignal;
  std::atomic<bool> began{false};
  std::thread thread;
};

SignalWaiter::SignalWaiter(std::function<void()> onSignal)
    : impl_(std::make_unique<Impl>(std::move(onSignal))) {
  impl_->signals.async_wait([impl = impl_.get()](const boost::system::error_code& ec, int) {
    if (ec) return;
    impl->began.store(true);
    impl->onSignal();
  });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SignalWaiter::~SignalWaiter() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool SignalWaiter::began() const { return impl_->began.load(); }

}  // namespace orv::server
