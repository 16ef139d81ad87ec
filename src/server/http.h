// One HTTP exchange of the dashboard service as route handlers see it: the
// Request (read whole before the handler runs) and the Response it fills.
//
// A handler answers in one of three ways:
//   - synchronously: set headers, WriteHeader, Write, return; the answer
//     goes out when the handler returns;
//   - later: `auto held = w.Hold();` keep `held` (a timer, a waiter list)
//     and call `held->Finish()` from any thread; no thread waits meanwhile;
//   - as a stream: `w.StartStream()` sends the status and headers at once
//     (chunked), `Send` adds data from any thread, `Finish` ends it.
// OnClientGone tells a held or streaming handler that the client left.
//
// Thread-safety: Hold, Finish, StartStream, Send, OnClientGone and
// ClientGone are safe from any thread. Headers and body have one writer at
// a time: the handler until it returns, then whoever holds the response.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::server {

// Header fields in arrival (or insertion) order; names compare without
// regard to case.
class Headers {
 public:
  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request target as sent
  std::string path;        // its path, still percent-encoded
  std::string rawQuery;    // the part after "?", without it
  Headers headers;
  std::string body;        // the whole body (see kMaxRequestBodyBytes)
  std::string remoteAddr;  // "127.0.0.1:54321", "[::1]:54321"
  std::string localAddr;   // the service's end of the connection, same form
  // Wildcard values of the matched route, filled by the route table.
  std::vector<std::pair<std::string, std::string>> pathValues;

  // The first value of a query parameter, form-decoded; empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // The value of the route's wildcard {name} or {name...}; empty when none.
  std::string PathValue(std::string_view name) const;

  // Splits target into path and rawQuery.
  void SetTarget(std::string target);
};

// The largest request body the service reads; a longer one is refused with
// 413 before any handler runs.
inline constexpr size_t kMaxRequestBodyBytes = 32u << 20;
// The largest body read from a request that carries no valid credential
// while authentication is on: it is answered 401 or 403 whatever it holds.
inline constexpr size_t kMaxUnauthenticatedBodyBytes = 64u << 10;

namespace detail {
class ResponseSink;
}

class Response : public std::enable_shared_from_this<Response> {
 public:
  // A response whose answer goes nowhere (for handlers run in tests); a real
  // one comes from the HTTP connection.
  explicit Response(std::shared_ptr<const Request> req = nullptr,
                    std::shared_ptr<detail::ResponseSink> sink = nullptr);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Headers& Header() { return headers_; }
  // The first call sets the status; later calls change nothing.
  void WriteHeader(int status);
  // Appends to the body (setting status 200 when none was written).
  void Write(std::string_view data);

  int status() const { return status_; }
  bool wroteHeader() const { return wroteHeader_; }
  const std::string& body() const { return body_; }
  const Request& request() const { return *req_; }

  // Keeps the answer open past the handler's return; the caller keeps the
  // returned pointer and calls Finish when the answer is complete.
  std::shared_ptr<Response> Hold();
  // Sends the answer (or ends the stream). Only the first call counts.
  void Finish();
  bool finished() const;

  // Sends status and headers now and keeps the connection for Send. False
  // when the client is gone or an answer was already sent.
  bool StartStream();
  // Queues data on the stream. False when the stream is not open, the
  // client is gone, or too much is already waiting (the data is dropped).
  // written, when given, runs once on a server thread after the data went
  // to the socket (at once without a connection); it never runs for data
  // that was dropped or when the client left first. It must not block.
  bool Send(std::string_view data, std::function<void()> written = {});

  // fn runs once, on a server thread, when the client disconnects before
  // the answer is complete (at once when it already has). It must not block.
  void OnClientGone(std::function<void()> fn);
  bool ClientGone() const;
  // Has the connection notice the client leaving while the handler still
  // runs (a held or streamed answer is watched from the handler's return
  // anyway), so that long work stops through OnClientGone.
  void WatchClientGone();

  // fn runs once just before the status and headers go out (sync, held or
  // stream alike), so request checks can add headers that depend on what
  // the route set.
  void BeforeSend(std::function<void(Response&)> fn);

  // ---- for the HTTP connection ----
  // The handler returned: an answer it neither held nor streamed goes out.
  void handlerReturned();
  bool heldOrStreaming() const;
  void markClientGone();

 private:
  enum class State { kOpen, kHeld, kStreaming, kDone };
  void runBeforeSend();

  std::shared_ptr<const Request> req_;
  std::shared_ptr<detail::ResponseSink> sink_;
  Headers headers_;
  int status_ = 200;
  bool wroteHeader_ = false;
  std::string body_;

  mutable std::mutex mu_;  // guards the fields below
  State state_ = State::kOpen;
  bool gone_ = false;
  std::vector<std::function<void()>> goneFns_;
  std::vector<std::function<void(Response&)>> beforeSend_;
};

using Handler = std::function<void(Response& w, const Request& r)>;

// The status text of an HTTP status code ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

// The platform's plain-text error answer: Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", the status, and the
// message followed by a line feed.
void httpError(Response& w, std::string_view message, int status);

// Whether the host part of a remote address (host and port, or a bare
// host) is an IP address in the loopback range. Empty or unparsable: false.
bool isLoopbackRemote(std::string_view remoteAddr);

// Percent-decodes s ("+" stays "+"); false when an escape is malformed.
bool PathUnescape(std::string_view s, std::string* out);
// The same for a query component, where "+" is a blank.
bool QueryUnescape(std::string_view s, std::string* out);

}  // namespace orv::server
