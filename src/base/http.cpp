/*
 * Implements the outbound HTTP calls declared in http.h on a libcurl that is loaded with dlopen on
 * first use and reached only through the function pointers of one CurlAPI table, built once.
 * CurlDo makes one easy handle per request and ties its callbacks to per-call state: a Sink for
 * the body, a header vector, and a Sockets set shared with the cancelling thread. It then maps
 * curl's result onto the error kinds callers test. CurlParseURL uses curl's URL parser in the same
 * way. Do and ParseURL hand off to the detail::Transport functions, and the escaping, query and
 * loopback helpers never touch libcurl.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
// Calls go through pointers resolved at run time, so the header's
// type-checking macros (which call the functions by name) stay off.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/cancel.h"
#include "base/internal/dynload.h"
#include "base/internal/http_transport.h"
#include "base/text.h"

namespace orv::base::http {

namespace {

// libcurl and the TLS stack under it are loaded on the first request, not
// at program start: linked normally they would be mapped and relocated in
// every orv process, the hook included, which never makes a request on its
// normal road. The program's own hashing links its crypto library
// statically, so the copy loaded with libcurl serves only libcurl.
struct CurlAPI {
  std::string error;  // why libcurl could not be loaded; empty when loaded
  // Each pointer takes its type from the libcurl header's own declaration, so a call with the
  // wrong arguments fails to compile even though the function is found by name.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

// Thin wrapper that labels every lookup failure as coming from libcurl.
template <typename Fn>
bool resolve(void* lib, const char* name, Fn* out, std::string* error) {
  return base::detail::ResolveSymbol(lib, "libcurl", name, out, error);
}

const CurlAPI& curlAPI() {
  // A function-local static, so the load runs once even when several threads make their first
  // request together. A failed load is cached as well: every later call sees the same error and
  // the load is never retried.
  static const CurlAPI api = [] {
    CurlAPI a;
    // RTLD_NOW resolves all of libcurl's symbols at load time, so a broken install fails here
    // rather than in the middle of a request. The handle is never closed, because the cached
    // pointers point into it.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      a.error = std::string("libcurl unavailable: ") + (why != nullptr ? why : "dlopen failed");
      return a;
    }
    // A background request (a webhook) may still be in flight when the
    // process exits; OpenSSL's exit-time clean-up would free its state under
    // it. The OS reclaims everything anyway, so the TLS library libcurl
    // brought is told never to register that clean-up, before libcurl
    // initialises it.
    using OpenSSLInit = int (*)(uint64_t, const void*);
    // dlsym on the handle also searches libcurl's dependencies, which is where this symbol is
    // found. When it is absent, for example with another TLS backend, the step is simply skipped.
    if (auto init = reinterpret_cast<OpenSSLInit>(::dlsym(lib, "OPENSSL_init_crypto"))) {
      init(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }
    std::string err;
    // Bitwise & rather than && so that every symbol is looked up even after one fails.
    const bool ok = resolve(lib, "curl_global_init", &a.global_init, &err) &
                    resolve(lib, "curl_easy_init", &a.easy_init, &err) &
                    resolve(lib, "curl_easy_cleanup", &a.easy_cleanup, &err) &
                    resolve(lib, "curl_easy_setopt", &a.easy_setopt, &err) &
                    resolve(lib, "curl_easy_perform", &a.easy_perform, &err) &
                    resolve(lib, "curl_easy_getinfo", &a.easy_getinfo, &err) &
                    resolve(lib, "curl_easy_strerror", &a.easy_strerror, &err) &
                    resolve(lib, "curl_slist_append", &a.slist_append, &err) &
                    resolve(lib, "curl_slist_free_all", &a.slist_free_all, &err) &
                    resolve(lib, "curl_free", &a.free, &err) &
                    resolve(lib, "curl_url", &a.url, &err) &
                    resolve(lib, "curl_url_cleanup", &a.url_cleanup, &err) &
                    resolve(lib, "curl_url_get", &a.url_get, &err) &
                    resolve(lib, "curl_url_set", &a.url_set, &err) &
                    resolve(lib, "curl_url_strerror", &a.url_strerror, &err);
    if (!ok) {
      a.error = err;
      return a;
    }
    // Runs inside the once-only initialiser, so curl's process-wide set-up happens exactly once.
    a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

// Per-request body collector: body points at the Response being built, and max and stop_at_max
// come from the Request.
struct Sink {
  std::string* body;
  size_t max;
  bool stop_at_max = false;
  bool truncated = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  // The guard keeps the size_t subtraction from wrapping. Example: max 10, 8 bytes already held, a
  // 5-byte chunk: room is 2, so 2 bytes are kept and truncated is set.
  const size_t room = sink->max > sink->body->size() ? sink->max - sink->body->size() : 0;
  if (len > room) sink->truncated = true;
  sink->body->append(data, std::min(len, room));
  // Returning less than len makes curl end the transfer.
  if (sink->truncated && sink->stop_at_max) return 0;
  return len;  // the rest is dropped, not an error
}

// Header lines of the answer; a new status line (an interim 1xx answer
// came first) starts the list again, so only the final answer's stay.
size_t writeHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<Header>*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Lines without a colon, or with an empty name, are skipped; this includes the blank line that
  // ends the header block.
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    headers->push_back({std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return len;
}

// The sockets of one exchange, so that a cancellation can shut them down
// from its own thread and wake curl at once, and the address check that
// vets each one before curl connects it.
struct Sockets {
  std::mutex mu;
  std::set<curl_socket_t> open;  // guarded by mu
  bool cancelled = false;        // guarded by mu
  // Points at the Request's check_address, which outlives the exchange; an empty function means no
  // check.
  const std::function<std::string(const std::string&)>* check = nullptr;
  std::string refusal;  // the first refusal of the check

  void shutdownAll() {
    std::lock_guard lock(mu);
    cancelled = true;
    for (curl_socket_t fd : open) ::shutdown(fd, SHUT_RDWR);
  }
};

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* socks = static_cast<Sockets*>(user);
  // Only ordinary outgoing connections are vetted. Refusing one makes curl treat that address as
  // failed, and it may go on to try another; refusal keeps the first reason.
  if (purpose == CURLSOCKTYPE_IPCXN && socks->check != nullptr && *socks->check) {
    std::string why = (*socks->check)(addressText(&addr->addr));
    if (!why.empty()) {
      std::lock_guard lock(socks->mu);
      if (socks->refusal.empty()) socks->refusal = std::move(why);
      return CURL_SOCKET_BAD;
    }
  }
  // The lock is held across socket() so that a concurrent shutdownAll either sees the new
  // descriptor in open or has already set cancelled, never missing a socket. SOCK_CLOEXEC keeps
  // the descriptor out of spawned child processes.
  std::lock_guard lock(socks->mu);
  if (socks->cancelled) return CURL_SOCKET_BAD;
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) socks->open.insert(fd);
  return fd;
}

int closeSocket(void* user, curl_socket_t fd) {
  auto* socks = static_cast<Sockets*>(user);
  {
    // Erased before close, so shutdownAll cannot shut down a descriptor number that the process
    // has already reused.
    std::lock_guard lock(socks->mu);
    socks->open.erase(fd);
  }
  return ::close(fd);
}

// A non-zero return makes curl abort the transfer. curl calls this only periodically; the shutdown
// subscribed in CurlDo covers a transfer blocked in I/O.
int progressCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Cancellation*>(user)->cancelled() ? 1 : 0;
}

// These deleters call curlAPI(), so they are created only after the load has been checked to have
// succeeded.
struct EasyDeleter {
  void operator()(CURL* c) const { curlAPI().easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curlAPI().slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curlAPI().url_cleanup(u); }
};

// An absent part and a failed lookup both give "". The curl-allocated string is copied and then
// released with curl_free.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curlAPI().url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return "";
  std::string s(v);
  curlAPI().free(v);
  return s;
}

}  // namespace

namespace detail {

Result<URLParts> CurlParseURL(std::string_view url) {
  if (const CurlAPI& api = curlAPI(); !api.error.empty()) return Failf("http.ParseURL: {}", api.error);
  std::unique_ptr<CURLU, URLDeleter> u(curlAPI().url());
  if (!u) return Failf("http.ParseURL: out of memory");
  const std::string text(url);
  if (CURLUcode rc = curlAPI().url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Failf("http.ParseURL: {}: {}", Quote(url), curlAPI().url_strerror(rc));
  }
  URLParts p;
  p.scheme = ToLower(urlPart(u.get(), CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https") {
    return Failf("http.ParseURL: {}: unsupported scheme {}", Quote(url), Quote(p.scheme));
  }
  p.host = urlPart(u.get(), CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  if (p.host.empty()) return Failf("http.ParseURL: {}: no host", Quote(url));
  int64_t port = 0;
  if (std::string ps = urlPart(u.get(), CURLUPART_PORT); !ps.empty() && ParseInt(ps, &port)) {
    p.port = static_cast<int>(port);
  }
  return p;
}

}  // namespace detail

Result<URLParts> ParseURL(std::string_view url) { return detail::TransportParseURL(url); }

// Example: "a b/c" becomes "a%20b%2Fc", and byte 0xE9 becomes "%E9", taking the high and low
// nibbles from kHex.
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Example: "a b&c" becomes "a+b%26c". The reserve covers only the unescaped size.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

Result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      // Example: for "%4", i is 0 and the size is 2, so 0 + 2 >= 2 and it fails; "%41" passes and
      // yields 'A'. Any byte may result, including "%00". The i += 2 together with the loop's ++i
      // steps over all three characters.
      if (i + 2 >= s.size()) return Failf("invalid URL escape {}", Quote(s.substr(i)));
      const int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h < 0 || l < 0) return Failf("invalid URL escape {}", Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(h << 4 | l));
      i += 2;
    }
  }
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return percentDecode(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return percentDecode(s, false); }

Result<Query> ParseQuery(std::string_view query) {
  Query q;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The check runs on the raw pair, so an escaped "%3B" passes and decodes to ';'.
    if (pair.find(';') != std::string_view::npos) return Failf("invalid semicolon separator in query");
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    q[*key].push_back(std::move(*value));
  }
  return q;
}

std::string QueryValue(const Query& q, std::string_view key) {
  auto it = q.find(key);
  // Also guards a key holding an empty vector, which ParseQuery itself never stores.
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  // One trailing dot is dropped, so "LOCALHOST." counts as loopback. The host must come without
  // brackets, which is the form CurlParseURL returns.
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) return true;
    // ::ffff:127.x.y.z
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

// The first match wins. An empty value and a missing header both give "", so HasHeader tells the
// two apart.
std::string Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

namespace detail {

// The method is lower-cased and its first letter raised: "POST" gives `Post "<url>"`, the prefix
// of every error CurlDo returns.
std::string RequestWhat(const Request& req) {
  std::string w = ToLower(req.method.empty() ? std::string_view("GET") : std::string_view(req.method));
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w + " " + Quote(req.url);
}

Result<Response> CurlDo(const Request& req) {
  const std::string what = RequestWhat(req);
  // The same checks as Do, repeated so that CurlDo enforces them itself.
  if (req.timeout.count() <= 0) return Failf("{}: request without a time-out", what);
  if (req.cancel != nullptr && req.cancel->cancelled()) return Fail(Wrap(CanceledError(), what));
  auto parts = CurlParseURL(req.url);
  if (!parts) return Fail(Wrap(parts.error(), what));

  if (const CurlAPI& api = curlAPI(); !api.error.empty()) return Failf("{}: {}", what, api.error);
  // Before the handle: its clean-up closes the connection through the
  // close callback, which still needs this.
  Sockets socks;
  socks.check = &req.check_address;
  std::unique_ptr<CURL, EasyDeleter> h(curlAPI().easy_init());
  if (!h) return Failf("{}: curl_easy_init failed", what);
  CURL* c = h.get();

  // curl writes its detailed message here during easy_perform, so the buffer must live until the
  // result has been read.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response resp;
  Sink sink{&resp.body, req.max_body, req.stop_at_max_body};

  curlAPI().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curlAPI().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back as ordinary 3xx responses. NOSIGNAL keeps curl from using signals, which a
  // multi-threaded process cannot share.
  curlAPI().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curlAPI().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curlAPI().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curlAPI().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curlAPI().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curlAPI().easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curlAPI().easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curlAPI().easy_setopt(c, CURLOPT_HEADERFUNCTION, writeHeader);
  curlAPI().easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  // A loopback service is reached directly, whatever proxy the environment
  // names; so is any peer whose address is checked.
  if (IsLoopbackHost(parts->host) || req.check_address) curlAPI().easy_setopt(c, CURLOPT_PROXY, "");

  curlAPI().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curlAPI().easy_setopt(c, CURLOPT_OPENSOCKETDATA, &socks);
  curlAPI().easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curlAPI().easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &socks);
  uint64_t ticket = 0;
  if (req.cancel != nullptr) {
    // curl calls the xferinfo callback only when progress reporting is turned on.
    curlAPI().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curlAPI().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressCheck);
    curlAPI().easy_setopt(c, CURLOPT_XFERINFODATA, req.cancel);
    // The lambda captures socks by reference. Every path from here passes through the Unsubscribe
    // after easy_perform, and no return may be added between the two.
    ticket = req.cancel->Subscribe([&socks] { socks.shutdownAll(); });
  }

  const std::string method = ToUpper(req.method.empty() ? std::string_view("GET") : req.method);
  // Example: DELETE with a body sends the body through POSTFIELDS and overrides the verb with
  // CUSTOMREQUEST; POST with an empty body still sends Content-Length 0.
  const bool sends_body =
      !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curlAPI().easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // curl keeps this pointer without copying it, so req.body must stay unchanged until
    // easy_perform returns.
    curlAPI().easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curlAPI().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curlAPI().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curlAPI().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* raw = nullptr;
  for (const Header& hd : req.headers) {
    raw = curlAPI().slist_append(raw, (hd.name + ": " + hd.value).c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  raw = curlAPI().slist_append(raw, "Expect:");
  if (req.bare) {
    // A header named with no value is one curl leaves out of the request.
    raw = curlAPI().slist_append(raw, "Accept:");
    raw = curlAPI().slist_append(raw, "Content-Type:");
  }
  // curl does not copy the list, so it is owned here and freed only after easy_perform.
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  curlAPI().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curlAPI().easy_perform(c);
  if (req.cancel != nullptr) req.cancel->Unsubscribe(ticket);
  // Cancellation is tested first: once it has fired, any failure is reported as kCanceled, even
  // one with another cause. A transfer that finished before cancellation still succeeds.
  if (rc != CURLE_OK && req.cancel != nullptr && req.cancel->cancelled()) {
    return Fail(Wrap(CanceledError(), what));
  }
  // A refused address surfaces only when the exchange failed, so a refusal followed by a
  // successful connection to another address is not an error.
  if (rc != CURLE_OK && !socks.refusal.empty()) return Fail(Error(socks.refusal, &kAddressRefused));
  const bool stoppedAtMax = rc == CURLE_WRITE_ERROR && sink.truncated && sink.stop_at_max;
  if (rc != CURLE_OK && !stoppedAtMax) {
    // The error buffer's text is preferred because it is usually more specific than the generic
    // text for the code.
    const std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curlAPI().easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(Error(what + ": " + reason, &kTimeout));
    }
    return Failf("{}: {}", what, reason);
  }
  long status = 0;
  curlAPI().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  resp.body_truncated = sink.truncated;
  return resp;
}

}  // namespace detail

Result<Response> Do(const Request& req) {
  // Checked here so that both transports get the same up-front refusals.
  if (req.timeout.count() <= 0) return Failf("{}: request without a time-out", detail::RequestWhat(req));
  if (req.cancel != nullptr && req.cancel->cancelled()) {
    return Fail(Wrap(CanceledError(), detail::RequestWhat(req)));
  }
  return detail::TransportDo(req);
}

}  // namespace orv::base::http
