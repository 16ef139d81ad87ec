/*
 * Implements the server's request and response types. Headers is an ordered list of name/value
 * pairs matched case-insensitively. Request splits its target into path and raw query and reads
 * query values leniently. Response buffers status, headers and body until Finish hands them to its
 * sink in one Complete call, or, after StartStream, sends chunks directly. A mutex-guarded state
 * moves from open, through held or streaming, to done, and the client-gone and before-send
 * callbacks are swapped out under the lock and run outside it.
 */
#include "server/http.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/http.h"
#include "base/text.h"
#include "server/internal/sink.h"

namespace orv::server {

namespace {

// Query unescaping turns "+" into a space, while path unescaping keeps it. On failure, out is left
// untouched.
bool unescape(std::string_view s, bool plusIsSpace, std::string* out) {
  auto r = plusIsSpace ? base::http::QueryUnescape(s) : base::http::PathUnescape(s);
  if (!r) return false;
  *out = std::move(*r);
  return true;
}

// The first value of key in a form-encoded query; pairs that do not decode
// are skipped, as a lenient query reader does.
bool findQuery(std::string_view rawQuery, std::string_view key, std::string* value) {
  size_t start = 0;
  // Looping while start equals the size lets a query with no "&" be read as one pair. Empty pairs,
  // such as those from "" or "a=1&&b=2", are skipped.
  while (start <= rawQuery.size()) {
    size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    start = end + 1;
    // A pair containing ";" is skipped entirely.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string k;
    std::string v;
    if (!unescape(pair.substr(0, eq), true, &k)) continue;
    // A key without "=" gets an empty value: for "flag&a=1", key "flag" returns "" and HasQuery is
    // true. For "a=1&token=x%20y", token gives "x y".
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, &v)) continue;
    if (k == key) {
      *value = std::move(v);
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // Returns the first field with that name in insertion order, or "" when there is none.
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Every field of that name is removed before appending, so the new field moves to the end of the
  // list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  // Removes all fields whose names match case-insensitively.
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

// ---- Request ----

std::string Request::Query(std::string_view key) const {
  std::string v;
  // An absent key and a present but empty value both give ""; HasQuery tells them apart.
  return findQuery(rawQuery, key, &v) ? v : std::string();
}

bool Request::HasQuery(std::string_view key) const {
  std::string v;
  return findQuery(rawQuery, key, &v);
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetTarget(std::string t) {
  target = std::move(t);
  // "/a?b=1" gives path "/a" and rawQuery "b=1", and only the first "?" splits. With no "?",
  // substr up to npos keeps the whole target as the path and the query is empty.
  const size_t q = target.find('?');
  path = target.substr(0, q);
  rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
}

// ---- Response ----

Response::Response(std::shared_ptr<const Request> req, std::shared_ptr<detail::ResponseSink> sink)
    : req_(req ? std::move(req) : std::make_shared<const Request>()), sink_(std::move(sink)) {}

// The first status wins; later calls, including httpError's, change nothing.
void Response::WriteHeader(int status) {
  if (wroteHeader_) return;
  status_ = status;
  wroteHeader_ = true;
}

void Response::Write(std::string_view data) {
  // Writing before any status fixes it at 200. The body is only buffered here, not sent.
  if (!wroteHeader_) WriteHeader(200);
  body_.append(data);
}

// Only an open response becomes held, which stops handlerReturned from finishing it. The caller
// gets a shared reference to finish later, so the response must be owned by a shared_ptr.
std::shared_ptr<Response> Response::Hold() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kOpen) state_ = State::kHeld;
  }
  return shared_from_this();
}

void Response::runBeforeSend() {
  // Hooks are swapped out under the lock and run outside it, so each runs once and may call back
  // into the response, for example to set headers, without deadlocking.
  std::vector<std::function<void(Response&)>> fns;
  {
    std::lock_guard lock(mu_);
    fns.swap(beforeSend_);
  }
  for (auto& fn : fns) fn(*this);
}

void Response::Finish() {
  State prev;
  // A finished response has no use for its client-gone callbacks, and they
  // often hold the response itself (a held handler's answer): dropping them
  // here breaks that cycle. They go when this function returns, the caller
  // still holding its own reference.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kDone) return;
    prev = state_;
    state_ = State::kDone;
    dropped.swap(goneFns_);
  }
  // A streamed response has already sent its status and headers, so finishing only ends the
  // stream; the buffered body is not sent.
  if (prev == State::kStreaming) {
    if (sink_) sink_->EndStream();
    return;
  }
  if (!wroteHeader_) WriteHeader(200);
  runBeforeSend();
  if (sink_) sink_->Complete(status_, headers_, body_);
}

bool Response::finished() const {
  std::lock_guard lock(mu_);
  return state_ == State::kDone;
}

bool Response::StartStream() {
  {
    std::lock_guard lock(mu_);
    // Streaming needs the client still present and a response that is neither done nor already
    // streaming. A held response may start streaming.
    if (gone_ || state_ == State::kDone || state_ == State::kStreaming) return false;
    state_ = State::kStreaming;
  }
  if (!wroteHeader_) WriteHeader(200);
  runBeforeSend();
  // Status and headers go out here, after the hooks run; later header changes are not sent.
  if (sink_) sink_->BeginStream(status_, headers_);
  return true;
}

bool Response::Send(std::string_view data, std::function<void()> written) {
  {
    std::lock_guard lock(mu_);
    if (gone_ || state_ != State::kStreaming) return false;
  }
  // Without a sink, the written callback runs at once and the send reports success.
  if (sink_) return sink_->Chunk(std::string(data), std::move(written));
  if (written) written();
  return true;
}

void Response::OnClientGone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Once answered, new callbacks are dropped unless the client is already gone. In that case fn
    // runs at once below, outside the lock.
    if (state_ == State::kDone && !gone_) return;  // answered: nothing left to stop
    if (!gone_) {
      goneFns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Response::WatchClientGone() {
  if (sink_) sink_->Watch();
}

bool Response::ClientGone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

void Response::BeforeSend(std::function<void(Response&)> fn) {
  std::lock_guard lock(mu_);
  beforeSend_.push_back(std::move(fn));
}

void Response::handlerReturned() {
  {
    std::lock_guard lock(mu_);
    // A handler that held or streamed the response is responsible for its finish. Only an open
    // response is finished when the handler returns.
    if (state_ != State::kOpen) return;
  }
  Finish();
}

bool Response::heldOrStreaming() const {
  std::lock_guard lock(mu_);
  return state_ == State::kHeld || state_ == State::kStreaming;
}

void Response::markClientGone() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    // Runs at most once, since later calls find gone_ set. Callbacks run outside the lock, so they
    // may call Finish or other members.
    if (gone_) return;
    gone_ = true;
    fns.swap(goneFns_);
  }
  for (auto& fn : fns) fn();
}

// ---- helpers ----

std::string_view StatusText(int status) {
  // Unknown codes give an empty text.
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void httpError(Response& w, std::string_view message, int status) {
  // Content-Length is removed because the body changes. The status applies only if none was
  // written yet, and the message is appended to any body already written.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

bool isLoopbackRemote(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  const std::string h(host);
  unsigned char buf[16];
  // Any IPv4 address whose first byte is 127 counts.
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kLoopback6, 16) == 0) return true;
  // Also accepts IPv4-mapped IPv6 addresses whose IPv4 part starts with 127, such as
  // ::ffff:127.0.0.1.
  return std::memcmp(buf, kMapped4, 12) == 0 && buf[12] == 127;
}

bool PathUnescape(std::string_view s, std::string* out) { return unescape(s, false, out); }

bool QueryUnescape(std::string_view s, std::string* out) { return unescape(s, true, out); }

}  // namespace orv::server
