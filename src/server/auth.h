// The request checks of the dashboard service: where a request's
// credentials come from and in which order they count (an explicit
// ?token=, then the X-Brindlecot-Token or Bearer header, then the
// "orv_token" cookie), their constant-time comparison with the dashboard
// token, the scoped tokens of browser plugins (HMAC-SHA-256 under a key
// made once per process) and what a plugin may call, the paths that run
// processes, the Host allow-list, the editor origins that may embed the
// dashboard, and the desktop app's short token-free window.
// Pure functions of the request and of state fixed before serving (the
// stamp file is read on each use); safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/http.h"

namespace orv::server {

// The outcome of authenticating one request.
struct authResult {
  bool ok = false;
  bool setCookie = false;   // the answer sets the token cookie
  std::string pluginID;     // set when a scoped plugin token authenticated
  std::string pluginKind;
  // The credential was presented explicitly (query, header or plugin
  // token), not only through the cookie; also set when authentication is off.
  bool isExplicit = false;
};

// The 32-byte key of scoped plugin tokens; tokens of another process never verify.
using browserPluginAuthKey = std::string;
browserPluginAuthKey newBrowserPluginAuthKey();

inline constexpr std::string_view kPluginTokenPrefix = "orv-plugin-v2.";
inline constexpr std::string_view kTokenCookie = "orv_token";
inline constexpr std::string_view kDesktopOpenStamp = "desktop-open.stamp";
inline constexpr int64_t kDesktopOpenWindowSeconds = 120;

// False when either is empty; otherwise compares SHA-256 digests in
// constant time, so neither content nor length leaks through timing.
bool constantTimeEquals(std::string_view a, std::string_view b);

// X-Brindlecot-Token when non-empty, else what follows "Bearer " (any case,
// one blank) in Authorization, untrimmed; else empty.
std::string requestHeaderToken(const Request& r);
// The first "token" key of the raw query decides: its unescaped value (empty
// when the value does not unescape). None when the query has no such key.
std::optional<std::string> explicitQueryToken(const Request& r);

authResult checkRequestAuth(const Request& r, std::string_view token, const browserPluginAuthKey& key);
// The cookie fallback: only ok and setCookie are ever set.
authResult checkAuth(const Request& r, std::string_view token);
// A header token (the dashboard's or a plugin's) is the only CSRF proof.
bool checkRequestCSRF(const Request& r, std::string_view token, const browserPluginAuthKey& key);

struct PluginPrincipal {
  std::string id;  // empty: none
  std::string kind;
};
// "ordinary" with any valid plugin id; "workspace", "terminal" and
// "factory" only with the id of the same text; else empty.
std::string mintBrowserPluginToken(std::string_view pluginID, const browserPluginAuthKey& key,
                                   std::optional<std::string_view> kind = std::nullopt);
PluginPrincipal browserPluginPrincipalFromToken(std::string_view token, const browserPluginAuthKey& key);
// The principal of the explicit query token when there is one, else of the header token.
PluginPrincipal requestPluginPrincipal(const Request& r, const browserPluginAuthKey& key);
bool browserPluginCanAccess(std::string_view pluginID, std::string_view kind, std::string_view method,
                            std::string_view path);

// Paths whose routes start processes or change the host: they need an
// explicitly presented credential, never the cookie alone.
bool isProcessExecutionPath(std::string_view path);

// The Host names let in beside loopback names and IP literals.
struct AllowedHosts {
  std::set<std::string> extra;  // lower case
  bool any = false;             // "*" was listed
};
// ORV_ALLOWED_HOSTS's form: names separated by ",", blanks and case ignored.
AllowedHosts parseAllowedHosts(std::string_view list);
std::string hostnameFromHeader(std::string_view host);
bool isAllowedHost(const Request& r, const AllowedHosts& allowed);

// The Origin (or, for a frame load, the Referer) is an editor webview's.
bool isTrustedEditorRequest(const Request& r);

// A GET within 120 s after the desktop command wrote its stamp, from a
// loopback peer whose socket belongs to this process's user.
bool desktopOpenStampAllows(const Request& r, std::string_view token);

}  // namespace orv::server
