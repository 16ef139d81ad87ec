// The request checks every request passes (Router::ServeHTTP) and the
// headers they add, on a Router without a network.
#include "server/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "base/json.h"
#include "server/router.h"
#include "server/spa.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The operator token every Router here is built with; most targets and headers are built from it,
// but one row in the public-paths table spells it out in its query, so both must change together.
constexpr const char* kToken = "tok-5e2a";
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Holds the status, headers and body of one finished Response, copied out so the Response itself
// can be dropped as soon as call returns.
struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
  // Absent headers are compared as empty strings in these tests, so use headers.Has when absence
  // itself is the point.
  std::string header(std::string_view n) const { return headers.Get(n); }
};

// Drives one request through Router::ServeHTTP without a socket. The remote address defaults to
// loopback, and no test here overrides it.
Answer call(Router& router, std::string method, std::string target, HeaderList headers = {},
            std::string remote = "127.0.0.1:40000") {
  Request r;
  r.method = std::move(method);
  r.SetTarget(std::move(target));
  // Every request defaults to the dashboard's own host so the host check passes; a row that
  // supplies its own Host replaces this one.
  r.headers.Add("Host", "127.0.0.1:5599");
  for (auto& [k, v] : headers) {
    // Deleting first matters because Add appends: without it the foreign-host row would carry both
    // Host values.
    if (k == "Host") r.headers.Del("Host");
    r.headers.Add(k, v);
  }
  r.remoteAddr = std::move(remote);
  // Owned by a shared_ptr because a handler may call Hold, which hands out shared ownership of
  // this same Response.
  auto w = std::make_shared<Response>();
  router.ServeHTTP(*w, r);
  w->handlerReturned();  // as the connection does: the answer goes out
  return {w->status(), w->Header(), w->body()};
}

// Writes the wizard state file that the terms gate reads under the test home. Any version other
// than kCurrentTermsVersion leaves the gate closed, as the redirect test shows with two
// non-current values.
void acceptTerms(const testing::TestHome& home, std::string version = std::string(kCurrentTermsVersion)) {
  home.dir().Write(".brindlecot/wizard.json", R"({"termsAccepted":true,"termsVersion":")" + version + "\"}\n");
}

// This is an explicit header credential: it satisfies the CSRF check on POST and reaches process
// paths, and the tests show it never sets a cookie.
const HeaderList kWithToken = {{"X-Brindlecot-Token", kToken}};
// This is the cookie alone: enough for a GET of a page, but refused with 403 for a POST without a
// header and for process paths, which need an explicit credential.
const HeaderList kCookieOnly = {{"Cookie", std::string("orv_token=") + kToken}};

// No acceptTerms here, yet every row expects a 401 or 403 rather than the terms redirect, so these
// refusals come before the terms gate.
TEST(Middleware, RefusalsWithoutAToken) {
  testing::TestHome home;
  Router router(kToken, "1.1.8", nullptr);
  struct Case {
    const char* name;
    std::string method, target;
    HeaderList headers;
    int status;
    std::string body;  // the whole body, or a part of a page
  } cases[] = {
      {"API path", "GET", "/api/json/rules", {}, 401,
       R"({"error":"Authentication required. The orv dashboard is token-gated so it stays local-only. On the )"
       R"(machine running orv: `orv dashboard` prints the dashboard URL (with token), or `orv dashboard open` )"
       R"(opens it directly. Single-user box or CI? `orv dashboard auth off` disables the gate."})"},
      {"page", "GET", "/rules", {}, 401, "401 &#8212; Authentication Required"},
      {"HEAD is not public", "HEAD", "/healthz", {}, 401, "401 &#8212;"},
      {"foreign host", "GET", "/healthz", {{"Host", "evil.example"}}, 403, "403 — Host not allowed\n"},
      {"POST with the cookie only", "POST", "/api/internal/shutdown", kCookieOnly, 403,
       R"({"error":"403 — CSRF Token / Header Required"})"},
      {"opaque origin on a public path", "GET", "/api/health", {{"Origin", "null"}}, 403,
       R"({"error":"403 — Opaque plugin origin requires a scoped credential"})"},
      {"process path with the cookie only", "GET", "/api/terminal/sessions", kCookieOnly, 403,
       R"({"error":"403 — Explicit operator or plugin capability required"})"},
      {"plain OPTIONS from a web origin", "OPTIONS", "/api/health", {{"Origin", "https://evil.example"}}, 401,
       "Authentication required"},
      {"the plugin's page is not public", "GET", "/plugins/notes/", {}, 401, "401 &#8212;"},
  };
  // HasSubstr lets page rows give only a heading fragment while JSON rows give the whole body; a
  // longer body still passes either way.
  for (const auto& c : cases) {
    const Answer a = call(router, c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_THAT(a.body, HasSubstr(c.body)) << c.name;
    // Checked on every row, including the HTML page refusals, so no refusal echoes the operator
    // token.
    EXPECT_THAT(a.body, Not(HasSubstr(kToken))) << c.name;
    // Refusals carry no security headers, no cookie and no CORS for web origins.
    EXPECT_FALSE(a.headers.Has("Content-Security-Policy")) << c.name;
    EXPECT_FALSE(a.headers.Has("Set-Cookie")) << c.name;
    // Only 401 rows must lack the CORS origin header; 403 rows may carry it, which the
    // opaque-origin check just below relies on.
    EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin") && c.status == 401) << c.name;
  }
  // The opaque refusal still carries the CORS headers for the sandboxed frame.
  const Answer opaque = call(router, "GET", "/api/health", {{"Origin", "null"}});
  // The literal null origin is echoed and Vary: Origin is set, so a cache keyed without Origin
  // can't serve this answer to another origin.
  EXPECT_EQ(opaque.header("Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(opaque.header("Vary"), "Origin");
}

// With terms accepted, these rows check which paths pass with no credential and which explicit
// credentials get through. A 404 or 405 means the request passed every check and reached routing,
// while 403 means it was stopped.
TEST(Middleware, PublicPathsAndExplicitCredentials) {
  testing::TestHome home;
  acceptTerms(home);
  Router router(kToken, "1.1.8", nullptr);
  struct Case {
    const char* name;
    std::string method, target;
    HeaderList headers;
    int status;
  } cases[] = {
      {"liveness", "GET", "/healthz", {}, 200},
      // Ready once any server of this process has bound (other tests start some).
      {"readiness", "GET", "/readyz", {}, serveReady() ? 200 : 503},
      {"health", "GET", "/api/health", {}, 200},
      // Public, but no plugin route serves it: never the app's page, which carries the token.
      {"a plugin's file", "GET", "/plugins/notes/app.js", {}, 404},
      {"query token on a process path", "GET", "/api/terminal/sessions?token=tok-5e2a", {}, 404},
      {"header token on a process path", "GET", "/api/terminal/sessions", kWithToken, 404},
      {"escaped process path with the cookie", "GET", "/api/%74erminal/sessions", kCookieOnly, 403},
      {"POST with the header", "POST", "/api/nothing", kWithToken, 405},
      {"GET with the cookie", "GET", "/rules", kCookieOnly, 200},
  };
  // Leakage is checked only for credential-free rows, because an authenticated page carries the
  // token in its CSRF meta tag.
  for (const auto& c : cases) {
    const Answer a = call(router, c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.headers.empty()) {
      EXPECT_THAT(a.body, Not(HasSubstr(kToken))) << c.name;
    }
  }
}

// Without accepted terms, a query token still sets the cookie but redirects to the wizard. Once
// terms are accepted, the same request serves the page with the full set of security headers.
TEST(Middleware, QueryTokenSetsTheCookieAndTheTermsGateRedirects) {
  testing::TestHome home;
  Router router(kToken, "1.1.8", nullptr);
  // HttpOnly keeps the cookie away from page scripts, and SameSite=Lax keeps cross-site POSTs from
  // carrying it.
  const std::string cookie = std::string("orv_token=") + kToken + "; Path=/; HttpOnly; SameSite=Lax";

  Answer a = call(router, "GET", std::string("/?token=") + kToken);
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.header("Location"), "/wizard");
  EXPECT_EQ(a.header("Set-Cookie"), cookie);
  // Neither value equals kCurrentTermsVersion, and one differs only by a trailing space, so the
  // gate compares versions exactly without trimming.
  for (const char* v : {"2026-06-12", "2026-06-13 "}) {
    acceptTerms(home, v);
    EXPECT_EQ(call(router, "GET", "/rules", kWithToken).status, 302) << v;
  }
  // Wizard sub-paths stay reachable behind the gate; otherwise the redirect target would redirect
  // again.
  EXPECT_EQ(call(router, "GET", "/wizard/step-2", kWithToken).status, 200);

  acceptTerms(home);
  a = call(router, "GET", std::string("/?token=") + kToken);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Set-Cookie"), cookie);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("Cache-Control"), "no-cache");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
  // The expected hash is computed from the embedded theme script, so editing that script needs no
  // change here.
  EXPECT_THAT(a.header("Content-Security-Policy"),
              HasSubstr("script-src 'self' " + cspHashSource(embeddedThemeScript()) + ";"));
  // An empty embedded index means the build has no web client, so the fallback page text is
  // checked instead.
  if (!embeddedIndexHTML().empty()) {
    const std::string meta = std::string("<meta name=\"orv-csrf\" content=\"") + kToken + "\">";
    ASSERT_THAT(a.body, HasSubstr(meta));
    // The token meta tag must land inside head; its position is compared against the closing head
    // tag.
    EXPECT_LT(a.body.find(meta), a.body.find("</head>"));
    // The one inline script is the one the policy's hash allows.
    EXPECT_THAT(a.body, HasSubstr("<script>" + std::string(embeddedThemeScript()) + "</script>"));
  } else {
    EXPECT_THAT(a.body, HasSubstr("Dashboard client not built"));
  }
  // A header token sets no cookie.
  EXPECT_FALSE(call(router, "GET", "/", kWithToken).headers.Has("Set-Cookie"));
}

// Unknown /api paths get a JSON 404 naming the path, and other unknown paths fall back to the app
// page. Bad asset names get a plain-text 404.
TEST(Middleware, PagesAssetsAndUnknownPaths) {
  testing::TestHome home;
  acceptTerms(home);
  Router router(kToken, "1.1.8", nullptr);
  const Answer nope = call(router, "GET", "/api/nope", kWithToken);
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, R"({"error":"not_found","path":"/api/nope"})");
  // Each is refused: a '..' anywhere in the name, a subdirectory under assets, an empty asset
  // name, a name starting with '..', and a name the build lacks.
  for (const char* p : {"/x..y", "/assets/sub/x.js", "/assets/", "/assets/..app.js", "/assets/nothing.js"}) {
    const Answer a = call(router, "GET", p, kWithToken);
    EXPECT_EQ(a.status, 404) << p;
    EXPECT_EQ(a.body, "Not Found\n") << p;
  }
  // None of these names an asset or API route, so each gets the app's HTML. This includes /apix,
  // which only shares a prefix with /api.
  for (const char* p : {"/apix", "/favicon.ico", "/rules/edit/42"}) {
    EXPECT_EQ(call(router, "GET", p, kWithToken).header("Content-Type"), "text/html; charset=utf-8") << p;
  }
  EXPECT_EQ(call(router, "POST", "/rules", kWithToken).status, 405);
  // Everything below needs the embedded bundle, so builds without it skip the rest of the test.
  if (!embeddedFile("spa/assets/app.js")) GTEST_SKIP() << "built without the web app";
  const Answer js = call(router, "GET", "/assets/app.js", kWithToken);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header("Cache-Control"), "no-cache");
  EXPECT_EQ(call(router, "GET", "/assets/app.css", kWithToken).header("Content-Type"), "text/css; charset=utf-8");
}

// Plugin tokens are minted against the router's own key. Each token is limited to the endpoints
// its capability allows, and a token minted with a fresh key is treated as no credential at all.
TEST(Middleware, PluginPrincipalsAndPreflights) {
  testing::TestHome home;
  acceptTerms(home);
  Router router(kToken, "1.1.8", nullptr);
  // This terminal plugin token is let through to the mode endpoint but denied the rules endpoint,
  // with the plugin-capability error body.
  const std::string term = mintBrowserPluginToken("terminal", router.pluginAuthKey(), "terminal");
  const HeaderList asTerminal = {{"X-Brindlecot-Token", term}};
  EXPECT_EQ(call(router, "GET", "/api/json/mode", asTerminal).status, 200);  // let through
  Answer denied = call(router, "GET", "/api/json/rules", asTerminal);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body,
            R"({"code":"ORV-PLUGIN-0001","error":"403 — Plugin capability denied","hint":"The workspace plugin )"
            R"(is running without signed privileges — reload after repairing plugin trust."})");
  // A sandboxed plugin page (origin "null") with its scoped token.
  Answer opaque = call(router, "GET", "/api/health?token=" + term, {{"Origin", "null"}});
  // The scoped token in the query is accepted for the opaque origin, and CORS answers with the
  // literal null origin.
  EXPECT_EQ(opaque.status, 200);
  EXPECT_EQ(opaque.header("Access-Control-Allow-Origin"), "null");
  // 405 rather than 403: the plugin token from the null origin passed the checks on a process
  // path, and only the lack of a POST route stopped it.
  EXPECT_EQ(call(router, "POST", "/api/terminal/x", {{"Origin", "null"}, {"X-Brindlecot-Token", term}}).status, 405);
  // A token of another process is no principal.
  const std::string stale = mintBrowserPluginToken("terminal", newBrowserPluginAuthKey(), "terminal");
  // 401, not 403: a token signed with another key is not recognised as any principal.
  EXPECT_EQ(call(router, "GET", "/api/json/mode", {{"X-Brindlecot-Token", stale}}).status, 401);

  // A preflight from an editor webview origin gets 204 and its own origin back, without allowing
  // credentials. The null-origin preflight below adds PUT and is cached for 300 seconds instead of
  // 600.
  Answer pre = call(router, "OPTIONS", "/api/json/mode", {{"Origin", "vscode-webview://abc"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "vscode-webview://abc");
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  // Compared against the shared constant, so adding an allowed request header needs no change
  // here.
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), std::string(kAllowedRequestHeaders));
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "600");
  EXPECT_FALSE(pre.headers.Has("Access-Control-Allow-Credentials"));
  pre = call(router, "OPTIONS", "/api/json/mode", {{"Origin", "null"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "300");
  // An editor's page gets its origin back on an ordinary answer.
  Answer editor = call(router, "GET", "/api/health", {{"Origin", "vscode-file://app"}});
  EXPECT_EQ(editor.header("Access-Control-Allow-Origin"), "vscode-file://app");
  EXPECT_EQ(editor.header("Vary"), "Origin");
}

// With an empty token, only the Origin and Sec-Fetch-Site headers decide whether a state-changing
// or process-path request is refused. A row counts as refused exactly when it gets a 403.
TEST(Middleware, WithoutATokenOnlyOwnOriginsMayAct) {
  testing::TestHome home;
  Router router("", "1.1.8", nullptr);
  // The plugin token feeds the null-origin POST row that must not be refused.
  const std::string plugin = mintBrowserPluginToken("notes", router.pluginAuthKey());
  struct Case {
    const char* name;
    std::string method, target;
    HeaderList headers;
    bool refused;
  } cases[] = {
      {"POST from another site", "POST", "/api/nothing", {{"Origin", "https://evil.example"}}, true},
      {"POST from a local dev server", "POST", "/api/nothing", {{"Origin", "http://127.0.0.1:3000"}}, true},
      {"DELETE from another site", "DELETE", "/rules", {{"Origin", "https://evil.example"}}, true},
      {"POST without Origin, cross-site", "POST", "/api/nothing", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST without Origin, same-site", "POST", "/api/nothing", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"GET of a process path from another site", "GET", "/api/terminal/x", {{"Origin", "https://evil.example"}},
       true},
      {"GET of a process path, cross-site image", "GET", "/api/terminal/x", {{"Sec-Fetch-Site", "cross-site"}},
       true},
      {"POST from an opaque origin without a plugin token", "POST", "/rules", {{"Origin", "null"}}, true},
      {"POST from the dashboard itself", "POST", "/api/nothing", {{"Origin", "http://127.0.0.1:5599"}}, false},
      {"POST from a program (no Origin)", "POST", "/api/nothing", {}, false},
      {"POST from a same-origin fetch", "POST", "/api/nothing", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"POST from an editor webview", "POST", "/api/nothing", {{"Origin", "vscode-webview://x"}}, false},
      {"POST from a plugin frame", "POST", "/rules", {{"Origin", "null"}, {"X-Brindlecot-Token", plugin}}, false},
      {"GET of a page from another site", "GET", "/rules", {{"Origin", "https://evil.example"}}, false},
      {"GET of a process path, typed in", "GET", "/api/terminal/x", {{"Sec-Fetch-Site", "none"}}, false},
  };
  // Rows that are not refused may still end in 404 or 405; only whether the answer is 403 is
  // asserted.
  for (const auto& c : cases) {
    const Answer a = call(router, c.method, c.target, c.headers);
    EXPECT_EQ(a.status == 403, c.refused) << c.name << ": " << a.status << " " << a.body;
  }
  // No redirect to the terms without a token, and no cookie.
  const Answer page = call(router, "GET", "/rules?token=x");
  // With no operator token, a query token neither redirects to the terms wizard nor sets a cookie,
  // even though terms were never accepted.
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.headers.Has("Set-Cookie"));
}

// A held answer gets its security headers and cookie only when it finishes, not when the handler
// returns. A streamed answer gets the headers at once but never the cookie.
TEST(Middleware, HeldAndStreamedAnswersGetTheHeadersToo) {
  testing::TestHome home;
  acceptTerms(home);
  Router router(kToken, "1.1.8", nullptr);
  std::shared_ptr<Response> held;
  router.handle("GET /api/test/held", [&](Response& w, const Request&) {
    held = w.Hold();
    w.WriteHeader(201);
    w.WriteHeader(500);  // the first status counts
  });
  // Built by hand instead of through call, because the held Response must still be reachable after
  // ServeHTTP and handlerReturned.
  Request r;
  r.method = "GET";
  r.SetTarget(std::string("/api/test/held?token=") + kToken);
  auto w = std::make_shared<Response>();
  router.ServeHTTP(*w, r);
  w->handlerReturned();
  ASSERT_TRUE(held);
  EXPECT_FALSE(w->Header().Has("Content-Security-Policy"));  // not sent yet
  held->Finish();
  // The handler's first WriteHeader still holds when Finish finally sends the answer.
  EXPECT_EQ(w->status(), 201);
  EXPECT_TRUE(w->Header().Has("Content-Security-Policy"));
  EXPECT_TRUE(w->Header().Has("Set-Cookie"));

  // A stream (the real event stream) gets the headers but never the cookie.
  r.SetTarget(std::string("/api/events?token=") + kToken);
  auto s = std::make_shared<Response>();
  router.ServeHTTP(*s, r);
  // Checked straight after ServeHTTP, with no handlerReturned or Finish, so the stream's headers
  // are already set when the handler returns.
  EXPECT_TRUE(s->Header().Has("Content-Security-Policy"));
  EXPECT_FALSE(s->Header().Has("Set-Cookie"));
}

// applySecurityHeaders builds either the dashboard policy or the sandboxed plugin-page policy from
// the path, host and TLS flag. It also removes the helper headers it consumes.
TEST(SecurityHeaders, DashboardAndPluginPagePolicies) {
  const std::string theme = cspHashSource(embeddedThemeScript());
  Headers dash;
  dash.Set("X-Frame-Options", "DENY");
  applySecurityHeaders(dash, {.path = "/rules", .host = "127.0.0.1:5599"});
  EXPECT_EQ(dash.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' " + theme +
                "; style-src 'self'; img-src 'self' blob: data: https://raw.githubusercontent.com "
                "https://avatars.githubusercontent.com; connect-src 'self' https://fleet.brindlecot.com "
                "https://*.fleet.brindlecot.com; frame-ancestors 'self' vscode-webview: vscode-file: "
                "http://127.0.0.1:8080 http://localhost:8080");
  // The frame-ancestors directive replaces X-Frame-Options, and that directive admits editor
  // frames that DENY would block.
  EXPECT_FALSE(dash.Has("X-Frame-Options"));

  Headers plugin;
  // The nonce arrives as a response header, is written into script-src and style-src, and the
  // header itself is removed.
  plugin.Set("X-CSP-Nonce", "n0nce");
  applySecurityHeaders(plugin, {.path = "/plugins/tessivar/", .host = "localhost:5599", .tls = true});
  // With TLS and a localhost host, connect-src gains the https and wss origins of that same host.
  EXPECT_EQ(plugin.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' " + theme +
                " 'nonce-n0nce' 'wasm-unsafe-eval'; style-src 'self' 'nonce-n0nce'; img-src 'self' blob: data:; "
                "connect-src 'self' http://127.0.0.1:7930 https://localhost:5599 wss://localhost:5599; "
                "frame-ancestors 'self' vscode-webview: vscode-file:; worker-src 'self' blob:; sandbox "
                "allow-scripts allow-forms allow-modals allow-popups allow-downloads");
  EXPECT_FALSE(plugin.Has("X-CSP-Nonce"));

  struct Case {
    std::string host;
    std::vector<std::string> origins;
  } cases[] = {
      {"127.0.0.1:5599", {"http://127.0.0.1:5599", "ws://127.0.0.1:5599"}},
      {"[::1]:5599", {"http://[::1]:5599", "ws://[::1]:5599"}},
      {"::1", {"http://[::1]", "ws://[::1]"}},
      {"LOCALHOST", {"http://LOCALHOST", "ws://LOCALHOST"}},
      {"192.168.1.5:5599", {}},
      {"", {}},
  };
  // Only loopback hosts give connect origins: IPv4 loopback, bracketed or bare IPv6 loopback (a
  // bare one gets brackets), and localhost in any case. Ports are kept, while a LAN address or an
  // empty host gives none.
  for (const auto& c : cases) {
    EXPECT_EQ(pluginServeConnectOrigins({.path = "/plugins/x/", .host = c.host}), c.origins) << c.host;
  }
}

// isSSEPath accepts the event stream and paths ending in /stream under these prefixes, but not
// sibling paths. isPluginStaticAssetPath needs a non-empty plugin id and file name, rejects the
// uppercase id shown, and rejects a look-alike prefix.
TEST(PathKinds, StreamsAndPluginFiles) {
  for (std::string_view p : {"/api/events", "/api/json/workspace/certify/stream",
                             "/api/json/workspace/run/7/stream", "/api/update/apply/x/stream"}) {
    EXPECT_TRUE(isSSEPath(p)) << p;
  }
  for (std::string_view p : {"/api/events/stats", "/api/json/stream", "/api/json/workspace/run/7"}) {
    EXPECT_FALSE(isSSEPath(p)) << p;
  }
  for (std::string_view p : {"/plugins/notes/app.js", "/plugins/notes/a/b.css"}) {
    EXPECT_TRUE(isPluginStaticAssetPath(p)) << p;
  }
  for (std::string_view p : {"/plugins/notes", "/plugins/notes/", "/plugins/notes//", "/plugins/Notes/app.js",
                             "/plugins//app.js", "/pluginsx/notes/app.js"}) {
    EXPECT_FALSE(isPluginStaticAssetPath(p)) << p;
  }
}

}  // namespace
}  // namespace orv::server
