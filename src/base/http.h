// Outbound HTTP(S) over libcurl. Every request carries a time-out that bounds
// the whole exchange (a request without one is refused), redirects are never
// followed, only http:// and https:// URLs are accepted, and loopback hosts
// are never sent through a proxy. Each call uses its own handle, so Do is
// safe from any thread; curl's process-wide set-up runs once on first use.
// A request may carry a cancellation (the exchange ends as soon as it fires,
// whatever stage it is in) and a check of each address it connects to. A
// statically linked program runs libcurl in a helper process instead
// (internal/http_transport.h); callers see no difference.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::base {
class Cancellation;
}

namespace orv::base::http {

// A connection refused by Request::check_address; the error's text is the
// check's own refusal text.
inline constexpr ErrorKind kAddressRefused{"address refused"};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when non-empty or when the method is POST/PUT/PATCH
  // Bounds connecting, sending and reading together; must be positive.
  std::chrono::milliseconds timeout{0};
  // The response body is cut at this size (the rest is read and dropped).
  size_t max_body = 1 << 20;
  // Ends the exchange as soon as more than max_body bytes have arrived,
  // instead of reading the rest: the response then carries the first
  // max_body bytes and body_truncated, and is not an error.
  bool stop_at_max_body = false;
  // Only what HTTP itself needs goes out besides headers (Host, and the
  // Content-Length of a body method): no Accept, no form Content-Type.
  bool bare = false;
  // When set, the exchange ends once it fires (the socket is shut down, so
  // a peer that hangs does not hold it); Do then fails with kCanceled.
  // Must outlive the call.
  Cancellation* cancel = nullptr;
  // When set, called with the numeric address ("169.254.169.254", "::1")
  // of every connection before it is made, after name resolution; a
  // non-empty answer refuses it and Do fails with that text (kind
  // kAddressRefused). Such a request never goes through a proxy, so the
  // address checked is the one talked to.
  std::function<std::string(const std::string& address)> check_address;
};

struct Response {
  int status = 0;
  std::string body;
  bool body_truncated = false;
  // The final answer's header lines, in the order received.
  std::vector<Header> headers;
  // The first value of a header, the name compared without case; empty
  // when absent.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Transport failures (refused, unreachable, time-out, bad URL) are errors,
// worded `<Method> "<url>": <reason>`; time-outs carry base::kTimeout. Any
// HTTP status, 4xx and 5xx included, is a successful exchange.
[[nodiscard]] Result<Response> Do(const Request& req);

// The parts of an absolute http(s) URL that callers check before sending.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  int port = 0;        // 0 when the URL names none
};
[[nodiscard]] Result<URLParts> ParseURL(std::string_view url);

// s as one URL path segment: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string EscapePathSegment(std::string_view s);

// s as a URL query component in form encoding: a blank becomes "+", every
// byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);
// The inverse: "+" becomes a blank and %XX its byte; a "%" not followed by
// two hexadecimal digits fails.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// The same for a URL path: "+" stays "+".
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

// A form-encoded URL query ("a=1&b=x+y&a=2"): each key's values in the order
// they appear. Empty pairs are skipped and a pair without "=" has the value
// "". A bad escape or a ";" in a pair fails the whole query.
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;
[[nodiscard]] Result<Query> ParseQuery(std::string_view query);
// The first value of key; empty when the key is absent.
std::string QueryValue(const Query& q, std::string_view key);

// "localhost", any 127.0.0.0/8 address and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace orv::base::http
