// The pieces of the dashboard's request checks that Router::ServeHTTP
// (middleware.cpp) runs before every route: the CORS answers, the
// security headers with their Content-Security-Policy (one policy for
// dashboard pages, a sandboxed one for plugin pages), and the error
// answers of a refusal. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace orv::server {

inline constexpr std::string_view kAllowedRequestHeaders =
    "X-Brindlecot-Token, X-Brindlecot-Channel, Authorization, Content-Type, Accept";

// Event streams: answered unbuffered, and never with the token cookie.
bool isSSEPath(std::string_view path);
// A file below a plugin's folder ("/plugins/<id>/<file>"), public like the
// health routes; the folder itself (the plugin's page) is not.
bool isPluginStaticAssetPath(std::string_view path);

// JSON {"error": message} on "/api/" paths, else the plain-text error.
void writeAPIOrPlainError(Response& w, std::string_view path, int status, std::string_view message);
void writeAPIPluginCapabilityDenied(Response& w, std::string_view path, std::string_view message);

void applyResponseCORS(Headers& h, std::string_view origin, bool trustedEditor);

// What the security headers depend on besides the answer's own headers.
struct PageRequest {
  std::string path;  // decoded
  std::string host;  // the Host header as received
  bool tls = false;
};
void applySecurityHeaders(Headers& h, const PageRequest& r);

// The service's own http(s) and ws(s) origins for a plugin page's
// connect rule, when the request names a loopback host; else none.
std::vector<std::string> pluginServeConnectOrigins(const PageRequest& r);

// The sha256 source of an inline script or style for a CSP.
std::string cspHashSource(std::string_view text);

}  // namespace orv::server
