// The single-page app: its index page for every GET path no other route
// claims (behind the terms gate, with the token put in for the app's API
// calls) and its static files under /assets/.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "server/middleware.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/spa.h"
#include "spaota/spaota.h"

namespace orv::server {

namespace {

std::string decodedPath(const Request& r) {
  std::string p;
  return PathUnescape(r.path, &p) ? p : r.path;
}

void writePage(Response& w, std::string_view page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(page);
}

}  // namespace

void Router::registerSPA() {
  handle("GET /assets/", &Router::handleAsset);
  handle("GET /", &Router::handleSPA);
}

void Router::handleSPA(Response& w, const Request& r) {
  const std::string path = decodedPath(r);
  if (path.size() > 4 && path.starts_with("/api/")) {
    base::json::Json j = base::json::Json::object();
    j["error"] = "not_found";
    j["path"] = path;
    writeJSON(w, 404, j);
    return;
  }
  // Files under a plugin's folder are fetched without the token, as a
  // sandboxed plugin page loads them; no plugin route claimed this one, and
  // the app's page must not stand in for it: it carries the token.
  if (isPluginStaticAssetPath(path)) {
    httpError(w, "Not Found", 404);
    return;
  }
  // Cleaning keeps a name such as "x..y", which no page of the app has.
  if (base::CleanPath("/" + path).find("..") != std::string::npos) {
    httpError(w, "Not Found", 404);
    return;
  }
  if (!token().empty() && !isSPAWizardExempt(path) && !wizardTermsAccepted()) {
    w.Header().Set("Location", "/wizard");
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    w.Write("<a href=\"/wizard\">Found</a>.\n");
    return;
  }
  // A bundle installed over the air replaces the compiled-in one.
  if (const std::string dir = spaota::ResolveSpaDir(); !dir.empty()) {
    if (const std::string page = spaDirIndexHTML(dir); !page.empty()) {
      writePage(w, injectCSRFMeta(page, token()));
      return;
    }
  }
  const std::string index = embeddedIndexHTML();
  if (!index.empty()) {
    writePage(w, injectCSRFMeta(index, token()));
    return;
  }
  writePage(w, spaFallbackPage());
}

void Router::handleAsset(Response& w, const Request& r) {
  const std::string name = decodedPath(r).substr(std::string_view("/assets/").size());
  if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    httpError(w, "Not Found", 404);
    return;
  }
  // Assets come from the bundle whose page is served: an installed one's
  // folder, else the compiled-in tree.
  const std::string dir = spaota::ResolveSpaDir();
  if (dir.empty() ? serveEmbeddedAsset(w, name) : serveSpaDirAsset(w, dir, name)) return;
  httpError(w, "Not Found", 404);
}

}  // namespace orv::server
