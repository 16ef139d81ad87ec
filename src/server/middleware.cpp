// Router::ServeHTTP: the checks every request passes before its route, in
// this order: CORS headers, Host allow-list, the two preflight answers,
// the opaque-origin rule of sandboxed plugin pages, the token (query,
// header, cookie, or the desktop app's window) with the explicit-credential
// rule of process-running paths and the CSRF rule, the plugin capability
// check; then the route, with the security headers and the token cookie
// added just before its answer goes out (held and streamed answers too).
#include "server/middleware.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "server/auth.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/spa.h"

namespace orv::server {

namespace {

// Sent as the JSON body of a 401 for any /api/ path that fails the token check; it explains how to
// get a token without including one.
constexpr std::string_view kAPIAuthMessage =
    "Authentication required. The orv dashboard is token-gated so it stays local-only. On the machine "
    "running orv: `orv dashboard` prints the dashboard URL (with token), or `orv dashboard open` opens "
    "it directly. Single-user box or CI? `orv dashboard auth off` disables the gate.";

// Served with status 401 as text/html to a non-API page that failed the token check and was not
// let in by the desktop window's stamp.
constexpr std::string_view kAuthPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>orv &#8212; Authentication Required</title>"
    "</head>\n"
    "<body style=\"font-family:system-ui;background:#0a0a0a;color:#e0e0e0;padding:2rem;max-width:640px;"
    "line-height:1.6\">\n"
    "<h1>401 &#8212; Authentication Required</h1>\n"
    "<p>The orv dashboard is token-gated so it stays local-only. This request didn't include a valid "
    "token.</p>\n"
    "<p><b>To get back in, on the machine running orv:</b></p>\n"
    "<ul>\n"
    "<li><code>orv dashboard</code> &#8212; prints the dashboard URL (with token) and current auth "
    "status.</li>\n"
    "<li><code>orv dashboard open</code> &#8212; opens it directly in your default browser.</li>\n"
    "</ul>\n"
    "<p>Don't have terminal access to this machine? Ask whoever runs it for one of the commands above "
    "&#8212; the token is never shown on this page.</p>\n"
    "<p style=\"opacity:0.7\">Single-user box or CI and don't need the gate? <code>orv dashboard auth "
    "off</code> disables it (<code>orv dashboard auth on</code> to re-enable).</p>\n"
    "</body></html>\n";

constexpr std::string_view kPluginDeniedHint =
    "The workspace plugin is running without signed privileges — reload after repairing plugin trust.";

// Outside services the dashboard's pages may reach.
constexpr std::string_view kGitHubRawOrigin = "https://raw.githubusercontent.com";
constexpr std::string_view kGitHubAvatarOrigin = "https://avatars.githubusercontent.com";
// This origin and its wildcard form go into connect-src of every non-plugin page; among plugins,
// only the workspace id lists it, through pluginConnectOriginsByID.
constexpr std::string_view kFleetOrigin = "https://fleet.brindlecot.com";
constexpr std::string_view kFleetWildcardOrigin = "https://*.fleet.brindlecot.com";
// Appended to frame-ancestors on every page, plugin or not.
constexpr std::array<std::string_view, 2> kEditorFrameAncestors = {"vscode-webview:", "vscode-file:"};

// The terminal plugin's page and its inline style come with the governed
// terminal; until then there is no style to allow.
constexpr std::string_view kTerminalPageStyle = "";

// Only ASCII lowercase letters and digits pass, so an id with capitals is not a plugin id here.
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The plugin host's id pattern: ^[a-z0-9][a-z0-9-]{0,63}$
bool isPluginHostID(std::string_view id) {
  // The first character is tested on its own because '-' is allowed everywhere else; 64 is the 1 +
  // 63 of the pattern. Example: "a-b" passes, "-ab" and "" fail.
  if (id.empty() || id.size() > 64 || !isLowerAlnum(id[0])) return false;
  for (char c : id) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

std::string loopbackOrigin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// An id not listed here gets no fixed origins, leaving only the serving origins that
// applySecurityHeaders appends.
std::vector<std::string> pluginConnectOriginsByID(std::string_view id) {
  if (id == "tessivar") return {loopbackOrigin(7930)};
  if (id == "workspace") return {loopbackOrigin(7924), loopbackOrigin(8080), std::string(kFleetOrigin)};
  if (id == "voice-dictation") {
    return {"https://huggingface.co", "https://cdn-lfs.huggingface.co", "https://cdn-lfs.hf.co"};
  }
  if (id == "chat-bridge") return {loopbackOrigin(7911)};
  if (id == "factory") return {loopbackOrigin(7932)};
  return {};
}

// The theme script's hash, fixed for the life of the program.
const std::string& themeScriptHash() {
  // Computed on the first call; the function-local static makes that first initialisation
  // thread-safe.
  static const std::string hash = cspHashSource(embeddedThemeScript());
  return hash;
}

// Answers a CORS preflight with 204 and no body, echoing the given origin; maxAge is in seconds
// and lets the browser cache the answer.
void writePreflight(Response& w, std::string_view origin, std::string_view methods, std::string_view maxAge) {
  w.Header().Set("Access-Control-Allow-Origin", origin);
  w.Header().Set("Access-Control-Allow-Methods", methods);
  w.Header().Set("Access-Control-Allow-Headers", kAllowedRequestHeaders);
  w.Header().Set("Access-Control-Max-Age", maxAge);
  w.Header().Set("Vary", "Origin");
  w.WriteHeader(204);
}

bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Whether a request may act on the dashboard while authentication is off.
// Browsers attach an Origin to every cross-origin request that can change
// something; without one, Sec-Fetch-Site tells a plain navigation or a
// same-origin fetch from a request another site's page made.
bool ownOrEmbeddingOrigin(const Request& r, std::string_view origin, bool trustedEditor,
                          const browserPluginAuthKey& key) {
  if (trustedEditor) return true;
  // With no Origin, a missing Sec-Fetch-Site or "same-origin"/"none" is accepted; "cross-site" and
  // "same-site" are refused.
  if (origin.empty()) {
    const std::string site = r.headers.Get("Sec-Fetch-Site");
    return site.empty() || site == "same-origin" || site == "none";
  }
  // An opaque origin is accepted only when the request carries a valid plugin principal.
  if (origin == "null") return !requestPluginPrincipal(r, key).id.empty();
  const std::string host = r.headers.Get("Host");
  return !host.empty() && base::EqualFold(origin, "http://" + host);
}

}  // namespace

// Any change to a byte of the text changes the hash, and the browser then refuses the inline
// script or style.
std::string cspHashSource(std::string_view text) {
  const auto digest = base::Sha256(text);
  return "'sha256-" +
         base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

bool isSSEPath(std::string_view path) {
  if (path == "/api/events" || path == "/api/json/workspace/certify/stream") return true;
  // Besides the two fixed paths, only the three prefixes with a /stream suffix count, e.g.
  // /api/json/workspace/run/abc/stream; the part in between is not checked.
  if (!path.ends_with("/stream")) return false;
  return path.starts_with("/api/json/workspace/run/") ||
         path.starts_with("/api/json/workspace/refresh-sentinels/") || path.starts_with("/api/update/apply/");
}

// Such GETs skip the token check. Example: "/plugins/terminal/app.js" is true;
// "/plugins/terminal/", "/plugins/terminal//" and "/plugins/Terminal/x" are false.
bool isPluginStaticAssetPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/plugins/";
  if (!path.starts_with(kPrefix)) return false;
  const std::string_view rest = path.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !isPluginHostID(rest.substr(0, slash))) return false;
  const std::string_view file = rest.substr(slash + 1);
  return !file.empty() && file != "/";
}

// Note the differing argument order of writeError and httpError.
void writeAPIOrPlainError(Response& w, std::string_view path, int status, std::string_view message) {
  if (path.starts_with("/api/")) {
    writeError(w, status, message);
  } else {
    httpError(w, message, status);
  }
}

// The API answer carries a code and a hint so the client can tell a plugin trust problem from a
// plain refusal.
void writeAPIPluginCapabilityDenied(Response& w, std::string_view path, std::string_view message) {
  if (!path.starts_with("/api/")) {
    httpError(w, message, 403);
    return;
  }
  base::json::Json j = base::json::Json::object();
  j["error"] = std::string(message);
  j["code"] = "ORV-PLUGIN-0001";
  j["hint"] = std::string(kPluginDeniedHint);
  writeJSON(w, 403, j);
}

// Called before any check, so refusals carry these headers too and the browser lets the page read
// the error.
void applyResponseCORS(Headers& h, std::string_view origin, bool trustedEditor) {
  // Here Vary is overwritten rather than extended, and PUT is allowed.
  if (origin == "null") {
    h.Set("Access-Control-Allow-Origin", "null");
    h.Set("Access-Control-Allow-Headers", kAllowedRequestHeaders);
    h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.Set("Vary", "Origin");
    return;
  }
  // An untrusted non-null origin gets no CORS headers at all, so the browser withholds the answer
  // from that page.
  if (trustedEditor && !origin.empty()) {
    h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Access-Control-Allow-Headers", kAllowedRequestHeaders);
    h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    const std::string vary = h.Get("Vary");
    h.Set("Vary", vary.empty() ? "Origin" : vary + ", Origin");
  }
}

// Yields nothing unless the host name is a loopback one, so a page reached under another name gets
// no serving origins.
std::vector<std::string> pluginServeConnectOrigins(const PageRequest& r) {
  if (r.host.empty()) return {};
  std::string name;
  std::string hostText = r.host;
  const size_t lastColon = r.host.rfind(':');
  const size_t close = r.host.rfind(']');
  // A port is present when the last ':' follows the ']' of a bracketed host or, unbracketed, is
  // the only ':'; a bare "::1" therefore has none.
  const bool hasPort = lastColon != std::string::npos &&
                       (r.host.starts_with("[") ? close != std::string::npos && lastColon > close
                                                : r.host.find(':') == lastColon);
  if (hasPort) {
    name = std::string(base::Trim(r.host.substr(0, lastColon), "[]"));
  } else {
    name = std::string(base::Trim(r.host, "[]"));
  }
  name = base::ToLower(name);
  if (name != "127.0.0.1" && name != "localhost" && name != "::1") return {};
  if (name == "::1" && !hasPort) hostText = "[::1]";
  return {(r.tls ? "https://" : "http://") + hostText, (r.tls ? "wss://" : "ws://") + hostText};
}

// Runs just before an answer goes out, so it sees the route's Content-Type and any nonce the route
// left in X-CSP-Nonce.
void applySecurityHeaders(Headers& h, const PageRequest& r) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-XSS-Protection", "1; mode=block");
  h.Set("Referrer-Policy", "no-referrer");

  std::string_view rest = r.path;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  const std::vector<std::string> pieces = base::Split(rest, "/");
  const bool pluginPage = pieces.size() >= 2 && pieces[0] == "plugins" && isPluginHostID(pieces[1]);
  const std::string pluginID = pluginPage ? pieces[1] : "";
  const bool terminalHTML = pluginID == "terminal" && h.Get("Content-Type").starts_with("text/html");
  // The private nonce header is removed so it never reaches the client; X-Frame-Options is dropped
  // because frame-ancestors below governs framing.
  const std::string nonce = h.Get("X-CSP-Nonce");
  h.Del("X-CSP-Nonce");
  h.Del("X-Frame-Options");

  // The theme script hash appears in every page's script-src, so that inline script runs even
  // without a nonce.
  std::string csp = "default-src 'self'; script-src 'self' " + themeScriptHash();
  if (!nonce.empty()) csp += " 'nonce-" + nonce + "'";
  if (pluginPage) csp += " 'wasm-unsafe-eval'";
  csp += "; style-src 'self'";
  if (!nonce.empty()) csp += " 'nonce-" + nonce + "'";
  if (terminalHTML && !kTerminalPageStyle.empty()) csp += " " + cspHashSource(kTerminalPageStyle);
  if (pluginPage) {
    csp += "; img-src 'self' blob: data:";
  } else {
    csp += "; img-src 'self' blob: data: " + std::string(kGitHubRawOrigin) + " " + std::string(kGitHubAvatarOrigin);
  }
  csp += "; connect-src 'self'";
  if (!pluginPage) {
    csp += " " + std::string(kFleetOrigin) + " " + std::string(kFleetWildcardOrigin);
  } else {
    // Fixed origins, then (once plugins can be granted origins) the
    // operator's grants, then the service itself; first occurrence wins.
    std::vector<std::string> list = pluginConnectOriginsByID(pluginID);
    // Serving origins go after the fixed list, duplicates skipped, keeping the fixed list's order.
    for (std::string& o : pluginServeConnectOrigins(r)) {
      if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(std::move(o));
    }
    if (!list.empty()) csp += " " + base::Join(list, " ");
  }
  csp += "; frame-ancestors 'self'";
  for (std::string_view a : kEditorFrameAncestors) csp += " " + std::string(a);
  if (!pluginPage) csp += " http://127.0.0.1:8080 http://localhost:8080";
  // Without allow-same-origin the sandboxed page has an opaque origin and sends Origin "null",
  // which ServeHTTP's opaque-origin rule handles.
  if (pluginPage) {
    csp += "; worker-src 'self' blob:";
    csp += "; sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads";
  }
  h.Set("Content-Security-Policy", csp);
}

// With no token, or a request that passes the token check, the full limit applies; otherwise the
// smaller unauthenticated limit does, so a client without a token cannot make the server hold a
// large body.
size_t Router::requestBodyLimit(const Request& head) const {
  if (token_.empty() || checkRequestAuth(head, token_, pluginAuthKey_).ok) return kMaxRequestBodyBytes;
  return kMaxUnauthenticatedBodyBytes;
}

void Router::ServeHTTP(Response& w, Request& r) {
  // Checks read the path as routes see it, decoded, so an escape cannot
  // hide a prefix; a path that does not decode is refused by the route table.
  std::string path;
  // When decoding fails, the checks use the raw path.
  if (!PathUnescape(r.path, &path)) path = r.path;
  const std::string origin = r.headers.Get("Origin");
  const bool trusted = isTrustedEditorRequest(r);

  applyResponseCORS(w.Header(), origin, trusted);

  // The Host check precedes the preflights, so a disallowed Host is refused even for OPTIONS.
  if (!isAllowedHost(r, allowedHosts_)) {
    httpError(w, "403 — Host not allowed", 403);
    return;
  }
  // Only trusted editors and opaque origins get a preflight answer here, with no token check; any
  // other OPTIONS request goes on through the checks below.
  if (trusted && r.method == "OPTIONS") {
    writePreflight(w, origin, "GET, POST, DELETE, OPTIONS", "600");
    return;
  }
  if (origin == "null" && r.method == "OPTIONS") {
    writePreflight(w, "null", "GET, POST, PUT, DELETE, OPTIONS", "300");
    return;
  }
  PluginPrincipal opaque;
  // An opaque origin calling the API must carry a plugin credential, from the query token when
  // present or else the header token, even when authentication is off.
  if (origin == "null" && path.starts_with("/api/")) {
    const auto q = explicitQueryToken(r);
    opaque = browserPluginPrincipalFromToken(q ? *q : requestHeaderToken(r), pluginAuthKey_);
    if (opaque.id.empty()) {
      writeAPIOrPlainError(w, path, 403, "403 — Opaque plugin origin requires a scoped credential");
      return;
    }
  }

  // Health probes and plugin static assets skip the whole token branch on GET, including its CSRF
  // check.
  const bool isPublic = r.method == "GET" && (path == "/healthz" || path == "/readyz" ||
                                              path == "/api/health" || isPluginStaticAssetPath(path));
  authResult auth{.ok = true, .isExplicit = true};
  if (!token_.empty() && !isPublic) {
    auth = checkRequestAuth(r, token_, pluginAuthKey_);
    if (!auth.ok) {
      if (path.starts_with("/api/")) {
        writeError(w, 401, kAPIAuthMessage);
        return;
      }
      // A non-API page without a valid token may still come in from the desktop app's window; it
      // is then let in, and its answer sets the cookie.
      if (!desktopOpenStampAllows(r, token_)) {
        w.Header().Set("Content-Type", "text/html");
        w.WriteHeader(401);
        w.Write(kAuthPage);
        return;
      }
      auth.ok = true;
      auth.setCookie = true;
    }
    // Process-running paths are refused unless the token check marked the credential explicit.
    if (isProcessExecutionPath(path) && !auth.isExplicit) {
      writeAPIOrPlainError(w, path, 403, "403 — Explicit operator or plugin capability required");
      return;
    }
    if (!safeMethod(r.method) && !checkRequestCSRF(r, token_, pluginAuthKey_)) {
      writeAPIOrPlainError(w, path, 403, "403 — CSRF Token / Header Required");
      return;
    }
  } else if (token_.empty() && (!safeMethod(r.method) || isProcessExecutionPath(path)) &&
             !ownOrEmbeddingOrigin(r, origin, trusted, pluginAuthKey_)) {
    // Without a token the origin is all that keeps other sites' pages in
    // the user's browser from driving the dashboard.
    writeAPIOrPlainError(w, path, 403, "403 — Cross-origin request refused");
    return;
  }

  // When the token check named no plugin, the opaque origin's principal is used, so sandboxed
  // pages also face the capability check.
  if (auth.pluginID.empty() && !opaque.id.empty()) {
    auth.pluginID = opaque.id;
    auth.pluginKind = opaque.kind;
  }
  if (!auth.pluginID.empty() && !browserPluginCanAccess(auth.pluginID, auth.pluginKind, r.method, path)) {
    writeAPIPluginCapabilityDenied(w, path, "403 — Plugin capability denied");
    return;
  }

  // Event streams never set the cookie; every other answer does when the
  // query token (or the desktop window) let it in.
  const bool stream = r.method == "GET" && isSSEPath(path);
  // Example: a GET let in by the query token gets no cookie on /api/events but does on /, with
  // Path=/, HttpOnly and SameSite=Lax.
  const bool cookie = !stream && auth.setCookie && !token_.empty();
  // tls is always false here, so a plugin page's serving origins are always http and ws.
  PageRequest page{.path = path, .host = r.headers.Get("Host"), .tls = false};
  // Captured by value because the hook runs when the answer is sent, which for held or streamed
  // answers is after ServeHTTP has returned.
  w.BeforeSend([page = std::move(page), cookie, token = token_](Response& resp) {
    applySecurityHeaders(resp.Header(), page);
    if (cookie) {
      resp.Header().Add("Set-Cookie", std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Lax");
    }
  });
  mux_.Serve(w, r);
}

}  // namespace orv::server
