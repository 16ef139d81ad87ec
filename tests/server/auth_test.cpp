// Request authentication: credential order, plugin tokens, capabilities,
// process-execution paths, the Host allow-list, editor origins and the
// desktop app's stamp window.
#include "server/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/time.h"
#include "server/internal/peer.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

// The dashboard token every check below expects; the query cases spell it out literally, and
// "tok%2D3f1c" is the same value with its dash percent-encoded.
constexpr std::string_view kToken = "tok-3f1c";

// Builds a request with the given headers added in order. The remote address is fixed to a
// loopback "ip:port" so that only the credential varies; the desktop-stamp tests overwrite it with
// real socket addresses.
Request req(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.SetTarget(std::move(target));
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.remoteAddr = "127.0.0.1:40000";
  return r;
}

// The token header wins over Authorization, and an empty token header falls back to it. The Bearer
// scheme matches in any case, only the single blank after the scheme is stripped, and any other
// scheme, or no header at all, yields an empty token.
TEST(RequestHeaderToken, ReadsTheTokenHeaderThenBearer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{{"X-Brindlecot-Token", "abc"}, {"Authorization", "Bearer other"}}, "abc"},
      {{{"X-Brindlecot-Token", ""}, {"Authorization", "Bearer xyz"}}, "xyz"},
      {{{"Authorization", "BEARER xyz"}}, "xyz"},
      {{{"Authorization", "Bearer  xyz"}}, " xyz"},  // the second blank is part of the token
      {{{"Authorization", "Basic eHl6"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestHeaderToken(req("/", c.headers)), c.want) << c.want;
  }
}

// A present query token decides alone: wrong means refused even beside a good header or cookie. A
// wrong header instead falls back to the cookie. Only a matching query token asks for a cookie to
// be set, and a cookie-only pass is not explicit. A plugin token also passes explicitly, without a
// cookie, and reports its ID.
TEST(CheckRequestAuth, AnExplicitCredentialDecidesBeforeTheCookie) {
  const browserPluginAuthKey key = newBrowserPluginAuthKey();
  const std::string plugin = mintBrowserPluginToken("notes", key);
  const std::string cookie = "orv_token=" + std::string(kToken);
  struct Case {
    const char* name;
    Request r;
    bool ok, setCookie, isExplicit;
    std::string pluginID;
  } cases[] = {
      {"query token", req("/?token=tok-3f1c"), true, true, true, ""},
      {"escaped query token", req("/?x=1&token=tok%2D3f1c"), true, true, true, ""},
      {"header token", req("/", {{"X-Brindlecot-Token", "tok-3f1c"}}), true, false, true, ""},
      {"bearer", req("/", {{"Authorization", "bearer tok-3f1c"}}), true, false, true, ""},
      {"cookie only", req("/", {{"Cookie", "a=b; " + cookie}}), true, false, false, ""},
      {"wrong query beats a good cookie", req("/?token=nope", {{"Cookie", cookie}}), false, false, false, ""},
      {"wrong query beats a good header", req("/?token=nope", {{"X-Brindlecot-Token", "tok-3f1c"}}), false,
       false, false, ""},
      {"empty query token is present and wrong", req("/?token=", {{"Cookie", cookie}}), false, false, false, ""},
      {"wrong header falls back to the cookie", req("/", {{"X-Brindlecot-Token", "nope"}, {"Cookie", cookie}}),
       true, false, false, ""},
      {"wrong cookie", req("/", {{"Cookie", "orv_token=nope"}}), false, false, false, ""},
      {"nothing", req("/"), false, false, false, ""},
      {"plugin token in the query", req("/?token=" + plugin), true, false, true, "notes"},
      {"plugin token in the header", req("/", {{"X-Brindlecot-Token", plugin}}), true, false, true, "notes"},
  };
  for (const auto& c : cases) {
    // The plugin key is passed so that minted plugin tokens verify in the query and header cases.
    const authResult a = checkRequestAuth(c.r, kToken, key);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.setCookie, c.setCookie) << c.name;
    EXPECT_EQ(a.isExplicit, c.isExplicit) << c.name;
    EXPECT_EQ(a.pluginID, c.pluginID) << c.name;
    // Kind is only meaningful when a plugin token authenticated; the tokens here were minted with
    // the default kind.
    if (!c.pluginID.empty()) {
      EXPECT_EQ(a.pluginKind, "ordinary") << c.name;
    }
  }
  // Without a token every request passes, explicitly.
  const authResult off = checkRequestAuth(req("/?token=x"), "", key);
  // Even with "?token=x" in the query, the empty configured token sets no cookie.
  EXPECT_TRUE(off.ok && off.isExplicit && !off.setCookie);
}

// Cookie and query credentials authenticate but do not prove a request is not cross-site. Only a
// token header, either the dashboard token or a plugin token, does, unless no token is configured
// at all.
TEST(CheckRequestCSRF, OnlyAHeaderTokenProvesIt) {
  const browserPluginAuthKey key = newBrowserPluginAuthKey();
  const std::string cookie = "orv_token=" + std::string(kToken);
  EXPECT_FALSE(checkRequestCSRF(req("/api/x", {{"Cookie", cookie}}, "POST"), kToken, key));
  EXPECT_FALSE(checkRequestCSRF(req("/api/x?token=tok-3f1c", {}, "POST"), kToken, key));
  EXPECT_TRUE(checkRequestCSRF(req("/api/x", {{"X-Brindlecot-Token", "tok-3f1c"}}, "POST"), kToken, key));
  EXPECT_TRUE(checkRequestCSRF(
      req("/api/x", {{"X-Brindlecot-Token", mintBrowserPluginToken("notes", key)}}, "POST"), kToken, key));
  EXPECT_TRUE(checkRequestCSRF(req("/api/x", {}, "POST"), "", key));
}

// Minting returns an empty string on refusal. Kinds are tied to ID families: "terminal" may be
// ordinary or terminal, but "notes" cannot be terminal, "workspace" cannot be factory, and an
// empty or unknown kind is refused. IDs must be 2 to 40 characters, lowercase, not starting with a
// dash and without dots; a leading digit is fine. A verified token gives back the same ID and the
// kind, with "ordinary" for the default.
TEST(BrowserPluginToken, MintsAndVerifiesKindsAndIDs) {
  const browserPluginAuthKey key = newBrowserPluginAuthKey();
  struct Case {
    std::string id;
    std::optional<std::string_view> kind;
    bool minted;
  } cases[] = {
      {"notes", std::nullopt, true},
      {"terminal", "ordinary", true},
      {"terminal", "terminal", true},
      {"workspace", "workspace", true},
      {"factory", "factory", true},
      {"notes", "terminal", false},
      {"workspace", "factory", false},
      {"notes", "", false},
      {"notes", "admin", false},
      {"ab", std::nullopt, true},
      {std::string(40, 'a'), std::nullopt, true},
      {"a", std::nullopt, false},
      {std::string(41, 'a'), std::nullopt, false},
      {"Notes", std::nullopt, false},
      {"-notes", std::nullopt, false},
      {"no.tes", std::nullopt, false},
      {"9-lives", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const std::string tok = mintBrowserPluginToken(c.id, key, c.kind);
    // The label prints "(default)" where no kind was given, so failing cases stay distinguishable.
    EXPECT_EQ(!tok.empty(), c.minted) << c.id << " " << c.kind.value_or("(default)");
    if (tok.empty()) continue;
    const PluginPrincipal p = browserPluginPrincipalFromToken(tok, key);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.kind, c.kind.value_or("ordinary"));
  }
}

// A token is "orv-plugin-v2.<kind>.<id>.<signature>" with a 43-character signature. Every variant
// below must yield an empty ID. The signature covers kind and ID, so reusing it under another kind
// or ID fails, and so do an extra piece, a trailing '=' or another version prefix.
TEST(BrowserPluginToken, RefusesMalformedForeignAndForgedTokens) {
  const browserPluginAuthKey key = newBrowserPluginAuthKey();
  const std::string good = mintBrowserPluginToken("notes", key);
  ASSERT_EQ(good.size(), std::string("orv-plugin-v2.ordinary.notes.").size() + 43);
  // The signature is everything after the last dot.
  const std::string sig = good.substr(good.rfind('.') + 1);
  // The signature of ("ordinary", "notes") under another kind's name.
  const std::string forgedKind = "orv-plugin-v2.terminal.terminal." + sig;
  // Changes the signature's first character to 'A', or to 'B' if it already was 'A', so the copy
  // always differs in exactly one place.
  std::string flipped = good;
  char& first = flipped[good.rfind('.') + 1];
  first = first == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"an earlier process's token", mintBrowserPluginToken("notes", newBrowserPluginAuthKey())},
      {"changed signature", flipped},
      {"signature of another kind", forgedKind},
      {"id swapped", "orv-plugin-v2.ordinary.other." + sig},
      {"four pieces", "orv-plugin-v2.ordinary.notes.x." + sig},
      {"extra dot in the id", "orv-plugin-v2.ordinary.no.tes." + sig},
      {"padded signature", good + "="},
      {"not base64", "orv-plugin-v2.ordinary.notes.!!!!"},
      {"old version", "orv-plugin-v1.ordinary.notes." + sig},
      {"prefix only", "orv-plugin-v2."},
      {"empty", ""},
      {"the dashboard token", std::string(kToken)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(browserPluginPrincipalFromToken(c.token, key).id.empty()) << c.name;
  }
  // The untouched token still verifies under this key, so the refusals above come from the
  // changes, not the key.
  EXPECT_EQ(browserPluginPrincipalFromToken(good, key).id, "notes");
}

// A query token, when present, is the only one consulted: a bad one yields no principal even
// beside a valid header token.
TEST(RequestPluginPrincipal, TheQueryTokenHidesTheHeader) {
  const browserPluginAuthKey key = newBrowserPluginAuthKey();
  const std::string tok = mintBrowserPluginToken("notes", key);
  EXPECT_EQ(requestPluginPrincipal(req("/", {{"X-Brindlecot-Token", tok}}), key).id, "notes");
  EXPECT_EQ(requestPluginPrincipal(req("/?token=" + tok), key).id, "notes");
  EXPECT_EQ(requestPluginPrincipal(req("/?token=nope", {{"X-Brindlecot-Token", tok}}), key).id, "");
}

// Ordinary plugins get a few read-only GETs, not POST, the rule list or terminals. The terminal
// kind adds terminal sessions, but the ID "terminal" under the ordinary kind does not. Workspace
// reaches workspace and terminal paths plus exactly GET /api/events. Factory reaches its own paths
// but not workspace ones.
TEST(BrowserPluginCanAccess, KindsReachTheirOwnFamilies) {
  struct Case {
    std::string id, kind, method, path;
    bool allowed;
  } cases[] = {
      {"notes", "ordinary", "GET", "/api/health", true},
      {"notes", "ordinary", "GET", "/api/json/mode", true},
      {"notes", "ordinary", "GET", "/api/state/counters", true},
      {"notes", "ordinary", "GET", "/api/json/rules-stats", true},
      {"notes", "ordinary", "POST", "/api/json/mode", false},
      {"notes", "ordinary", "GET", "/api/json/rules", false},
      {"notes", "ordinary", "GET", "/api/terminal/sessions", false},
      {"terminal", "terminal", "GET", "/api/json/mode", true},
      {"terminal", "terminal", "POST", "/api/terminal/sessions", true},
      {"terminal", "terminal", "GET", "/api/json/rules", false},
      {"terminal", "ordinary", "POST", "/api/terminal/sessions", false},
      {"workspace", "workspace", "DELETE", "/api/json/workspace/projects/1", true},
      {"workspace", "workspace", "POST", "/api/terminal/x", true},
      {"workspace", "workspace", "GET", "/api/events", true},
      {"workspace", "workspace", "POST", "/api/events", false},
      {"workspace", "workspace", "GET", "/api/events/stats", false},
      {"factory", "factory", "POST", "/api/json/factory/sessions", true},
      {"factory", "factory", "POST", "/api/json/workspace/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browserPluginCanAccess(c.id, c.kind, c.method, c.path), c.allowed)
        << c.kind << " " << c.method << " " << c.path;
  }
}

// Some names match only exactly, since an extra "/x" after update/apply or graph/invoke is refused
// and so is "/api/terminal" alone. Others, such as "/api/json/workspace/run/x/stream", carry a
// variable segment.
TEST(IsProcessExecutionPath, NamesThePathsThatRunThings) {
  for (std::string_view p :
       {"/api/terminal/sessions", "/api/json/workflows/run", "/api/json/firewall/rules",
        "/api/json/security/firewall", "/api/json/security/firewall-status", "/api/json/workspace/run/x/stream",
        "/api/json/workspace/projects/runner", "/api/json/workspace/refresh-sentinels",
        "/api/json/workspace/certify/stream", "/api/json/factory/sessions/recover-all",
        "/api/json/factory/graph/invoke", "/api/update/apply", "/api/update/rollback",
        "/api/json/uninstall-everything"}) {
    EXPECT_TRUE(isProcessExecutionPath(p)) << p;
  }
  for (std::string_view p : {"/api/terminal", "/api/json/security/other", "/api/json/workspace/health",
                             "/api/update/apply/x", "/api/json/factory/graph/invoke/x", "/api/json/run",
                             "/api/health"}) {
    EXPECT_FALSE(isProcessExecutionPath(p)) << p;
  }
}

TEST(IsAllowedHost, LoopbackNamesAndIPLiteralsAndTheListedNames) {
  // Parsing trims and lowercases each comma-separated name and drops empty entries; a "*" entry
  // anywhere sets any.
  const AllowedHosts listed = parseAllowedHosts(" Dash.Example , ,other.test ");
  EXPECT_EQ(listed.extra, (std::set<std::string>{"dash.example", "other.test"}));
  EXPECT_FALSE(listed.any);
  EXPECT_TRUE(parseAllowedHosts("a,*").any);
  struct Case {
    std::optional<std::string> host;
    bool plain, withList;
  } cases[] = {
      {std::nullopt, true, true},
      {"", true, true},
      {"LOCALHOST:5599", true, true},
      {"[::1]:5599", true, true},
      {"127.0.0.1", true, true},
      {"192.168.1.20:5599", true, true},
      {"[fe80::1]", true, true},
      {"evil.example", false, false},
      {"localhost.evil.example", false, false},
      {"DASH.example:80", false, true},
      {"1.2.3.4.5", false, false},
  };
  for (const auto& c : cases) {
    Request r = req("/");
    if (c.host) r.headers.Add("Host", *c.host);
    EXPECT_EQ(isAllowedHost(r, AllowedHosts{}), c.plain) << c.host.value_or("(none)");
    EXPECT_EQ(isAllowedHost(r, listed), c.withList) << c.host.value_or("(none)");
    // The wildcard list lets every Host through, including the refused ones.
    EXPECT_TRUE(isAllowedHost(r, parseAllowedHosts("*")));
  }
}

// Origins with the editor's webview or file scheme pass; a look-alike https host does not. The
// Referer only counts when Sec-Fetch-Dest is "iframe", and "frame" without an editor Referer
// fails.
TEST(IsTrustedEditorRequest, EditorOriginsOrAnEditorFrame) {
  EXPECT_TRUE(isTrustedEditorRequest(req("/", {{"Origin", "vscode-webview://abc"}})));
  EXPECT_TRUE(isTrustedEditorRequest(req("/", {{"Origin", "vscode-file://vscode-app"}})));
  EXPECT_FALSE(isTrustedEditorRequest(req("/", {{"Origin", "https://vscode-webview.evil"}})));
  EXPECT_TRUE(isTrustedEditorRequest(req("/", {{"Sec-Fetch-Dest", "iframe"}, {"Referer", "vscode-webview://x/"}})));
  EXPECT_FALSE(isTrustedEditorRequest(req("/", {{"Sec-Fetch-Dest", "image"}, {"Referer", "vscode-webview://x/"}})));
  EXPECT_FALSE(isTrustedEditorRequest(req("/", {{"Sec-Fetch-Dest", "frame"}})));
}

// A real loopback connection: the service's socket and the peer's, so the
// request carries the addresses the kernel's socket table knows.
struct Loopback {
  // The listening socket; it is bound to a kernel-chosen port, since the address is zeroed apart
  // from family and IP.
  int listener = -1;
  // The accepted, service-side end of the connection, which the tests read addresses from.
  int served = -1;
  // Peer and service addresses of the accepted socket, in the "ip:port" or "[ip]:port" form that
  // Request uses.
  std::string remote, local;
  bool ok = false;

  // getsockname writes the bound port back into ss, which is stored in addr so that Accept can
  // connect to it.
  explicit Loopback(int family) {
    listener = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // Each step runs only if the previous one succeeded; ok reports the whole chain.
    ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
         ::listen(listener, 4) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    addr = ss;
    addrLen = len;
  }
  // Connects from this process (or, given a uid, from a child running as it).
  bool Accept(std::optional<uid_t> as = std::nullopt) {
    pid_t child = -1;
    int client = -1;
    // The child takes the given ID as both group and user before connecting. Exit codes 3 and 4
    // mark a failed identity change or connect.
    if (as) {
      child = ::fork();
      if (child == 0) {
        if (::setgid(*as) != 0 || ::setuid(*as) != 0) ::_exit(3);
        const int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) ::_exit(4);
        char b;
        (void)::read(fd, &b, 1);  // until the parent closes its end
        ::_exit(0);
      }
    } else {
      client = ::socket(addr.ss_family, SOCK_STREAM, 0);
      // The backlog lets connect complete before accept, so one thread can do both.
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) return false;
    }
    // Blocks until a client has connected; with a child that is the child's connect.
    served = ::accept(listener, nullptr, nullptr);
    childPID = child;
    clientFD = client;
    remote = text(served, true);
    local = text(served, false);
    return served >= 0;
  }
  // served is closed before waitpid so that the child's read returns and it exits; waiting first
  // would hang.
  ~Loopback() {
    if (served >= 0) ::close(served);
    if (clientFD >= 0) ::close(clientFD);
    if (childPID > 0) ::waitpid(childPID, nullptr, 0);
    if (listener >= 0) ::close(listener);
  }

  // Formats the peer or own address of fd, returning an empty string if the lookup fails.
  static std::string text(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if ((peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char buf[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }

  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  pid_t childPID = -1;
  int clientFD = -1;
};

TEST(DesktopOpenStamp, LetsOurOwnLoopbackGETInForTwoMinutes) {
  testing::TestHome home;
  Loopback conn(AF_INET);
  ASSERT_TRUE(conn.ok && conn.Accept());
  const int64_t now = base::UnixSeconds(base::Now());
  // Each call rewrites the stamp file in the test home, then asks about a request from the real
  // connection unless another remote is given.
  auto withStamp = [&](std::string stamp, std::string method = "GET", std::string remote = "") {
    home.dir().Write(".brindlecot/desktop-open.stamp", stamp);
    Request r = req("/", {}, std::move(method));
    r.remoteAddr = remote.empty() ? conn.remote : remote;
    r.localAddr = conn.local;
    return desktopOpenStampAllows(r, kToken);
  };
  EXPECT_TRUE(withStamp(std::to_string(now) + "\n"));
  // The edge of the window, asked within one second of the clock: a call
  // that straddles a second boundary sees the stamp one second older.
  bool edge = false;
  // Up to five tries. A try counts only if the clock shows the same second before and after the
  // call; otherwise it is retried.
  for (int tries = 0; tries < 5; ++tries) {
    const int64_t at = base::UnixSeconds(base::Now());
    // Blanks around the number are allowed, and exactly 120 seconds old is still inside the
    // window.
    edge = withStamp("  " + std::to_string(at - 120) + " \n");
    if (base::UnixSeconds(base::Now()) == at) break;
  }
  EXPECT_TRUE(edge);
  EXPECT_FALSE(withStamp(std::to_string(now - 122) + "\n"));
  EXPECT_FALSE(withStamp(std::to_string(now + 5) + "\n"));  // from the future
  EXPECT_FALSE(withStamp("soon\n"));
  // A zero stamp is refused like text that is not a number.
  EXPECT_FALSE(withStamp("0\n"));
  EXPECT_FALSE(withStamp(std::to_string(now) + "\n", "POST"));
  // A remote that is not loopback is refused before any socket lookup.
  EXPECT_FALSE(withStamp(std::to_string(now) + "\n", "GET", "192.168.1.5:40000"));
  // A loopback address whose socket does not exist (no such peer).
  EXPECT_FALSE(withStamp(std::to_string(now) + "\n", "GET", "127.0.0.1:1"));
  Request r = req("/");
  r.remoteAddr = conn.remote;
  r.localAddr = conn.local;
  EXPECT_FALSE(desktopOpenStampAllows(r, ""));  // without a token there is nothing to let in
}

// The same check over IPv6, where remote and local take the bracketed "[::1]:port" form; skipped
// when no IPv6 loopback can be bound.
TEST(DesktopOpenStamp, ReadsTheIPv6SocketTable) {
  testing::TestHome home;
  Loopback conn(AF_INET6);
  if (!conn.ok) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(conn.Accept());
  home.dir().Write(".brindlecot/desktop-open.stamp", std::to_string(base::UnixSeconds(base::Now())) + "\n");
  Request r = req("/");
  r.remoteAddr = conn.remote;
  r.localAddr = conn.local;
  EXPECT_TRUE(desktopOpenStampAllows(r, kToken)) << conn.remote;
}

TEST(DesktopOpenStamp, RefusesAnotherUsersProgram) {
  // Only root can switch a forked child to another user ID.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TestHome home;
  // The stamp is written before connecting, so it is fresh and only the peer's identity can refuse
  // the request.
  home.dir().Write(".brindlecot/desktop-open.stamp", std::to_string(base::UnixSeconds(base::Now())) + "\n");
  Loopback conn(AF_INET);
  // The connection comes from a child running as user 65534.
  ASSERT_TRUE(conn.ok && conn.Accept(uid_t{65534}));
  Request r = req("/");
  r.remoteAddr = conn.remote;
  r.localAddr = conn.local;
  // Refused because the peer is someone else, not because it went unseen.
  EXPECT_EQ(detail::loopbackPeerUID(conn.remote, conn.local), std::optional<uid_t>(65534));
  EXPECT_FALSE(desktopOpenStampAllows(r, kToken));
}

}  // namespace
}  // namespace orv::server
