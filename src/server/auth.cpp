/*
 * Decides whether an HTTP request may proceed. It finds credentials in an explicit token query,
 * the X-Brindlecot-Token or Bearer header, and the token cookie, and compares them with the
 * dashboard token through SHA-256 digests in constant time. It also mints and verifies scoped
 * plugin tokens signed with HMAC-SHA-256 under a per-process key. checkRequestAuth is the main
 * entry: it tries the query, then the header, then falls back to checkAuth for the cookie.
 * Separate checks cover CSRF, which paths each plugin kind may call, which paths start processes,
 * the Host allow-list, editor webview origins and the desktop stamp window.
 */
#include "server/auth.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "server/internal/peer.h"

namespace orv::server {

namespace {

constexpr size_t kPluginKeyBytes = 32;
// Separates these MACs from any other use of the key; ends in one NUL.
constexpr std::string_view kPluginTokenLabel{"orv-browser-plugin-token\0", 25};
// Matched as prefixes of Origin or Referer by hasEditorPrefix, so any origin of either scheme
// qualifies.
constexpr std::array<std::string_view, 2> kTrustedEditorOrigins = {"vscode-webview://", "vscode-file://"};

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z0-9][a-z0-9-]{1,39}$
bool validPluginID(std::string_view id) {
  // The id must be 2 to 40 characters and start with a lowercase letter or digit: "my-plugin"
  // passes, "a" is too short and "-x" has a leading dash. The loop below admits dashes elsewhere.
  // No dot can pass, and browserPluginPrincipalFromToken relies on that when it splits on ".".
  if (id.size() < 2 || id.size() > 40 || !isLowerAlnum(id[0])) return false;
  for (char c : id) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool allowedKindForID(std::string_view kind, std::string_view id) {
  // "ordinary" goes with any id. Each other kind is bound to the single id equal to its own name,
  // so "workspace" is accepted only with id "workspace", never with "my-plugin".
  if (kind == "ordinary") return true;
  return (kind == "workspace" || kind == "terminal" || kind == "factory") && id == kind;
}

std::string pluginSignature(std::string_view kind, std::string_view id, const browserPluginAuthKey& key) {
  // The signed message is label, kind, NUL, id. No valid kind or id holds a NUL, so each (kind,
  // id) pair gives a distinct message: "ordinary" with "x" cannot collide with "ordinar" with
  // "yx".
  std::string msg(kPluginTokenLabel);
  msg.append(kind);
  msg.push_back('\0');
  msg.append(id);
  const auto mac = base::HmacSha256(key, msg);
  // Returns the raw 32-byte MAC. Minting encodes it as base64url, and verification compares raw
  // bytes.
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// ^\d{1,3}(?:\.\d{1,3}){3}$
bool isDottedQuad(std::string_view h) {
  const std::vector<std::string> parts = base::Split(h, ".");
  if (parts.size() != 4) return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (!isDigit(c)) return false;
    }
  }
  return true;
}

bool hasEditorPrefix(std::string_view v) {
  for (std::string_view p : kTrustedEditorOrigins) {
    if (v.starts_with(p)) return true;
  }
  return false;
}

// The value of the first cookie of that name in the Cookie headers.
std::optional<std::string> cookieValue(const Request& r, std::string_view name) {
  // Every Cookie header is searched in order, each split on ";" and trimmed. Names compare
  // case-sensitively, a pair without "=" is skipped, and one pair of surrounding quotes is
  // stripped, so orv_token="abc" yields abc.
  for (const auto& [k, v] : r.headers.All()) {
    if (!base::EqualFold(k, "Cookie")) continue;
    for (const std::string& part : base::Split(v, ";")) {
      const std::string_view p = base::TrimSpace(part);
      const size_t eq = p.find('=');
      if (eq == std::string_view::npos || p.substr(0, eq) != name) continue;
      std::string_view value = p.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Any token that parses and verifies as a plugin token counts, whatever its kind.
bool validPluginToken(std::string_view token, const browserPluginAuthKey& key) {
  return !browserPluginPrincipalFromToken(token, key).id.empty();
}

}  // namespace

browserPluginAuthKey newBrowserPluginAuthKey() {
  // Without key material the process aborts instead of continuing; there is no fallback key.
  auto key = base::SystemRandomBytes(kPluginKeyBytes);
  if (!key) {
    std::fprintf(stderr, "server: browser plugin auth key: %s\n", key.error().message().c_str());
    std::abort();
  }
  return *key;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // An empty side never matches, so a missing header or cookie, read as "", cannot equal anything.
  // Hashing first gives both sides 32 bytes, so the comparison time does not depend on input
  // lengths.
  if (a.empty() || b.empty()) return false;
  const auto da = base::Sha256(a);
  const auto db = base::Sha256(b);
  return base::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(da.data()), da.size()),
                                 std::string_view(reinterpret_cast<const char*>(db.data()), db.size()));
}

std::string requestHeaderToken(const Request& r) {
  // The custom header wins when non-empty. For Authorization, the lowercased copy only tests the
  // scheme, and the result comes from the original text: "Bearer abc" and "bearer abc" both give
  // "abc", while "Bearer  abc" gives " abc".
  std::string tok = r.headers.Get("X-Brindlecot-Token");
  if (!tok.empty()) return tok;
  const std::string auth = r.headers.Get("Authorization");
  if (base::ToLower(auth).starts_with("bearer ")) return auth.substr(7);
  return "";
}

std::optional<std::string> explicitQueryToken(const Request& r) {
  // Unlike Request::Query, a piece whose value fails to unescape still ends the search and returns
  // "". checkRequestAuth then treats a malformed value as a wrong explicit token instead of
  // ignoring it. A piece without "=" also gives "".
  for (const std::string& piece : base::Split(r.rawQuery, "&")) {
    const size_t eq = piece.find('=');
    std::string key;
    if (!QueryUnescape(std::string_view(piece).substr(0, eq), &key)) continue;
    if (key != "token") continue;
    std::string value;
    if (eq != std::string::npos && !QueryUnescape(std::string_view(piece).substr(eq + 1), &value)) {
      value.clear();
    }
    return value;
  }
  return std::nullopt;
}

authResult checkAuth(const Request& r, std::string_view token) {
  authResult res;
  // An empty dashboard token means authentication is off.
  if (token.empty()) {
    res.ok = true;
    return res;
  }
  // A matching query token asks the caller to set the cookie, so later requests need no query. A
  // wrong one fails without consulting the cookie or header. Called from checkRequestAuth, this
  // branch finds nothing, because that caller only falls through when no query piece decodes to
  // the key token.
  const std::string qs = r.Query("token");
  if (!qs.empty()) {
    if (!constantTimeEquals(qs, token)) return res;
    res.ok = true;
    res.setCookie = true;
    return res;
  }
  const auto cookie = cookieValue(r, kTokenCookie);
  // Cookie first, then the header token; either match is enough.
  res.ok = (cookie && constantTimeEquals(*cookie, token)) || constantTimeEquals(requestHeaderToken(r), token);
  return res;
}

authResult checkRequestAuth(const Request& r, std::string_view token, const browserPluginAuthKey& key) {
  authResult res;
  // With authentication off, every request counts as explicit, so paths that need an explicit
  // credential stay reachable.
  if (token.empty()) {
    res.ok = true;
    res.isExplicit = true;
    return res;
  }
  // Tries the credential as the dashboard token, then as a plugin token. Returns none when neither
  // verifies, so the caller can tell a wrong credential from a successful one.
  auto principalResult = [&](std::string_view cred) -> std::optional<authResult> {
    if (constantTimeEquals(cred, token)) {
      authResult a;
      a.ok = true;
      a.isExplicit = true;
      return a;
    }
    PluginPrincipal p = browserPluginPrincipalFromToken(cred, key);
    if (p.id.empty()) return std::nullopt;
    authResult a;
    a.ok = true;
    a.isExplicit = true;
    a.pluginID = std::move(p.id);
    a.pluginKind = std::move(p.kind);
    return a;
  };
  if (const auto q = explicitQueryToken(r)) {
    auto a = principalResult(*q);
    if (!a) return res;  // a wrong explicit token outweighs every other credential
    // Only the dashboard token is put in the cookie; a plugin token in the query authenticates
    // this request alone.
    a->setCookie = a->pluginID.empty();
    return *a;
  }
  // A header credential that verifies wins. One that fails, or an empty header, falls through to
  // the cookie instead of rejecting the request.
  if (auto a = principalResult(requestHeaderToken(r))) return *a;
  res = checkAuth(r, token);
  // At this point the query was absent and the header failed the same comparison, so any success
  // came from the cookie and is not explicit.
  res.isExplicit = false;
  return res;
}

bool checkRequestCSRF(const Request& r, std::string_view token, const browserPluginAuthKey& key) {
  // A browser sends cookies on its own, so only a header token, which page script must set
  // deliberately, proves the request came from the dashboard or a plugin.
  if (token.empty()) return true;
  const std::string h = requestHeaderToken(r);
  return constantTimeEquals(h, token) || validPluginToken(h, key);
}

std::string mintBrowserPluginToken(std::string_view pluginID, const browserPluginAuthKey& key,
                                   std::optional<std::string_view> kind) {
  // An absent kind mints an ordinary token. An invalid id, or a kind not allowed for it, yields ""
  // and nothing is signed. Example: id "my-plugin" gives "orv-plugin-v2.ordinary.my-plugin."
  // followed by the base64url MAC.
  const std::string_view k = kind.value_or("ordinary");
  if (!validPluginID(pluginID) || !allowedKindForID(k, pluginID)) return "";
  return std::string(kPluginTokenPrefix) + std::string(k) + "." + std::string(pluginID) + "." +
         base::Base64URLEncode(pluginSignature(k, pluginID, key));
}

PluginPrincipal browserPluginPrincipalFromToken(std::string_view token, const browserPluginAuthKey& key) {
  // Rejects short or unprefixed input before any splitting.
  if (token.size() <= 13 || !token.starts_with(kPluginTokenPrefix)) return {};
  const std::vector<std::string> parts = base::Split(token.substr(kPluginTokenPrefix.size()), ".");
  // Valid kinds and ids hold no dot, so a well-formed token splits into exactly kind, id and
  // signature.
  if (parts.size() != 3) return {};
  const std::string& kind = parts[0];
  const std::string& id = parts[1];
  // Kind and id are checked before the MAC is computed, so a pairing such as kind "terminal" with
  // id "x" is refused even before its signature is looked at.
  if (!validPluginID(id) || !allowedKindForID(kind, id)) return {};
  auto sig = base::Base64URLDecode(parts[2]);
  if (!sig) return {};
  const std::string want = pluginSignature(kind, id, key);
  // The size check comes first, so only equal-length byte strings reach ConstantTimeEqual.
  if (sig->size() != want.size() || !base::ConstantTimeEqual(*sig, want)) return {};
  return {id, kind};
}

PluginPrincipal requestPluginPrincipal(const Request& r, const browserPluginAuthKey& key) {
  // An explicit query token decides even when it is not a plugin token, yielding an empty
  // principal. The header is then not consulted, which matches checkRequestAuth's order.
  if (const auto q = explicitQueryToken(r)) return browserPluginPrincipalFromToken(*q, key);
  return browserPluginPrincipalFromToken(requestHeaderToken(r), key);
}

bool browserPluginCanAccess(std::string_view pluginID, std::string_view kind, std::string_view method,
                            std::string_view path) {
  // Workspace plugins reach the workspace JSON routes, the terminal routes and the GET event
  // stream. Terminal and factory plugins reach only their own prefixes.
  if (kind == "workspace" &&
      (path.starts_with("/api/json/workspace/") || path.starts_with("/api/terminal/") ||
       (method == "GET" && path == "/api/events"))) {
    return true;
  }
  if (kind == "terminal" && path.starts_with("/api/terminal/")) return true;
  if (kind == "factory" && path.starts_with("/api/json/factory/")) return true;
  // Every kind, ordinary included, may GET these four exact paths.
  if (method == "GET" && (path == "/api/health" || path == "/api/state/counters" ||
                          path == "/api/json/rules-stats" || path == "/api/json/mode")) {
    return true;
  }
  // Beyond these a plugin needs the operator's grant; no grants exist yet.
  (void)pluginID;
  return false;
}

bool isProcessExecutionPath(std::string_view path) {
  // Prefix matches: every path below these roots counts.
  for (std::string_view p : {"/api/terminal/", "/api/json/workflows/", "/api/json/firewall/",
                             "/api/json/security/firewall"}) {
    if (path.starts_with(p)) return true;
  }
  // Under the workspace root a substring anywhere in the path counts, so both ".../x/run" and
  // ".../runs" match "/run".
  if (path.starts_with("/api/json/workspace/") &&
      (path.find("/run") != std::string_view::npos ||
       path.find("refresh-sentinels") != std::string_view::npos ||
       path.find("certify/stream") != std::string_view::npos)) {
    return true;
  }
  // These count only as exact paths; a trailing slash does not match.
  for (std::string_view p : {"/api/json/factory/sessions/recover-all", "/api/json/factory/graph/invoke",
                             "/api/update/apply", "/api/update/rollback", "/api/json/uninstall-everything"}) {
    if (path == p) return true;
  }
  return false;
}

AllowedHosts parseAllowedHosts(std::string_view list) {
  AllowedHosts out;
  // Example: " Example.com , *,," gives extra {"example.com"} and any true; empty entries are
  // dropped.
  for (const std::string& entry : base::Split(base::TrimSpace(list), ",")) {
    const std::string h = base::ToLower(base::TrimSpace(entry));
    if (h.empty()) continue;
    if (h == "*") {
      out.any = true;
    } else {
      out.extra.insert(h);
    }
  }
  return out;
}

std::string hostnameFromHeader(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  // "[::1]:8080" gives "::1" and "Host.Example:80" gives "host.example". A bare IPv6 address like
  // "::1" has two colons and is kept whole. A "[" without "]" is kept as written, lowercased.
  if (h.starts_with("[")) {
    if (const size_t close = h.find(']'); close != std::string_view::npos) h = h.substr(1, close - 1);
  } else if (const size_t colon = h.find(':');
             colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
    h = h.substr(0, colon);
  }
  return base::ToLower(h);
}

bool isAllowedHost(const Request& r, const AllowedHosts& allowed) {
  // A request without a Host header passes.
  if (!r.headers.Has("Host")) return true;
  const std::string h = hostnameFromHeader(r.headers.Get("Host"));
  // Loopback names and an empty name always pass, whatever the list holds.
  if (h.empty() || h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // IP literals pass: dotted quads by shape alone, and anything with a colon, which after
  // hostnameFromHeader is an IPv6 form. Only other names consult the list.
  if (isDottedQuad(h) || h.find(':') != std::string::npos) return true;
  return allowed.any || allowed.extra.contains(h);
}

bool isTrustedEditorRequest(const Request& r) {
  const std::string origin = r.headers.Get("Origin");
  // Origin alone is enough. Referer counts only when Sec-Fetch-Dest says a frame is being loaded.
  if (!origin.empty() && hasEditorPrefix(origin)) return true;
  const std::string dest = r.headers.Get("Sec-Fetch-Dest");
  const std::string referer = r.headers.Get("Referer");
  return (dest == "iframe" || dest == "frame") && !referer.empty() && hasEditorPrefix(referer);
}

bool desktopOpenStampAllows(const Request& r, std::string_view token) {
  // Only a GET from a loopback address, with authentication on, may use the window.
  if (token.empty() || r.method != "GET") return false;
  if (!isLoopbackRemote(r.remoteAddr)) return false;
  auto text = base::ReadFile(config::Path(kDesktopOpenStamp));
  if (!text) return false;
  int64_t stamp = 0;
  // The stamp file holds positive Unix seconds. Unreadable, non-numeric or zero content denies.
  if (!base::ParseInt(base::TrimSpace(*text), &stamp) || stamp <= 0) return false;
  const int64_t age = base::UnixSeconds(base::Now()) - stamp;
  // Example: stamp 1000 and now 1100 give age 100, which is allowed; now 1121 gives 121, which is
  // denied. A stamp in the future gives a negative age and is denied too.
  if (age < 0 || age > kDesktopOpenWindowSeconds) return false;
  // Any local user can reach a loopback port; only our own user's
  // programs (the desktop app) may ride the window.
  const auto owner = detail::loopbackPeerUID(r.remoteAddr, r.localAddr);
  // When no owner can be found for the peer socket, access is denied.
  return owner && *owner == ::geteuid();
}

}  // namespace orv::server
