/*
 * Serves the dashboard's single-page app, either from files embedded in the program or from an
 * installed bundle folder. An index page counts as a built app only if it is long enough and does
 * not start with the placeholder marker; otherwise callers fall back to spaFallbackPage. Before a
 * page is sent, a CSRF token can be written into its head as an escaped meta element. Assets are
 * answered with a media type looked up from their extension. Page routes stay behind the terms
 * gate until wizard.json, which is read again on every check, records the current terms version as
 * accepted.
 */
#include "server/spa.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::server {

namespace {

// Each extension is stored with its leading dot, so it compares directly with the suffix
// mediaTypeByExtension cuts.
struct MediaType {
  std::string_view ext;
  std::string_view type;
};

// The lookup compares extensions case-insensitively, so ".PNG" gets "image/png"; an extension
// missing here gets "application/octet-stream".
constexpr MediaType kMediaTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// Returned whole and unchanged; it is the page used when no usable index page exists.
constexpr std::string_view kFallbackPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Brindlecot Governance</title></head>\n"
    "<body style=\"font-family:system-ui;background:#0a0a0a;color:#e0e0e0;padding:2rem\">\n"
    "<h1>Dashboard client not built</h1>\n"
    "<p>This orv was built without its web client. Run <code>scripts/setup</code> in the source "
    "folder (it installs Node.js and the packages of <code>web/</code>), then rebuild orv so that "
    "it embeds the client.</p>\n"
    "</body></html>\n";

}  // namespace

// This is a linear scan with exact comparison, so callers pass the full embedded name:
// "spa/assets/app.js", not "assets/app.js". If a name repeats, the first match wins.
std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (size_t i = 0; i < detail::kSpaFileCount; ++i) {
    if (detail::kSpaFiles[i].name == name) return detail::kSpaFiles[i].data;
  }
  return std::nullopt;
}

std::string_view embeddedThemeScript() { return detail::kSpaThemeScript; }

// Both tests must pass. A 150-byte page fails on size, and a long page fails if the marker is its
// very first text; the marker anywhere else does not count.
bool usableIndexHTML(std::string_view page) {
  return page.size() >= kMinIndexBytes && !page.starts_with(kSpaPlaceholderMarker);
}

std::string embeddedIndexHTML() {
  const auto page = embeddedFile("spa/index.html");
  // A missing page and an unusable one both become "", so callers need only one emptiness test
  // before choosing the fallback.
  return page && usableIndexHTML(*page) ? std::string(*page) : std::string();
}

// The bare paths must match exactly, while the rest match as prefixes. So "/wizardx" and "/api"
// (without a slash) are not exempt.
bool isSPAWizardExempt(std::string_view path) {
  if (path == "/wizard" || path == "/healthz" || path == "/readyz") return true;
  return path.starts_with("/wizard/") || path.starts_with("/api/") || path.starts_with("/assets/");
}

bool wizardTermsAccepted() {
  // There is no cache, so a newly written wizard.json counts on the next call. An unreadable file
  // means not accepted.
  auto text = base::ReadFile(config::Path("wizard.json"));
  if (!text) return false;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return false;
  const auto accepted = doc->find("termsAccepted");
  const auto version = doc->find("termsVersion");
  // Every check must hold: "termsAccepted": "true" as a string, or a numeric version, gives false.
  return accepted != doc->end() && accepted->is_boolean() && accepted->get<bool>() &&
         version != doc->end() && version->is_string() &&
         version->get<std::string>() == kCurrentTermsVersion;
}

std::string injectCSRFMeta(std::string_view page, std::string_view token) {
  // The existing-element test is a plain text search, so any page already containing that
  // attribute text is returned as it is.
  if (token.empty() || page.find("name=\"orv-csrf\"") != std::string_view::npos) return std::string(page);
  std::string meta = "<meta name=\"orv-csrf\" content=\"";
  // These five characters could close the attribute or start markup. For example, a token a"b
  // becomes a&#34;b.
  for (char c : token) {
    switch (c) {
      case '&': meta += "&amp;"; break;
      case '<': meta += "&lt;"; break;
      case '>': meta += "&gt;"; break;
      case '\'': meta += "&#39;"; break;
      case '"': meta += "&#34;"; break;
      default: meta.push_back(c);
    }
  }
  meta += "\">";
  // Only the first "</head>" is used. The meta gets four spaces of indent, and a newline plus two
  // spaces keeps the closing tag's indentation.
  const size_t head = page.find("</head>");
  if (head == std::string_view::npos) return meta + "\n" + std::string(page);
  std::string out(page.substr(0, head));
  out += "    " + meta + "\n  ";
  out.append(page.substr(head));
  return out;
}

std::string_view mediaTypeByExtension(std::string_view name) {
  // The search uses the last dot. If a slash or backslash follows it, the dot belonged to a
  // folder, so "v1.2/app" is unknown. "x.tar.gz" looks up ".gz", which is not listed.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  const std::string_view ext = name.substr(dot);
  for (const auto& m : kMediaTypes) {
    if (base::EqualFold(m.ext, ext)) return m.type;
  }
  return "application/octet-stream";
}

namespace {

void writeAsset(Response& w, std::string_view name, std::string_view data) {
  // Headers are set before WriteHeader(200), because they go out with the status.
  w.Header().Set("Content-Type", mediaTypeByExtension(name));
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(data);
}

// A file of an installed bundle folder, whole; none when it is missing,
// not a regular file or larger than any bundle file should be.
std::optional<std::string> bundleFolderFile(const std::string& path) {
  // Folders and other non-regular entries are refused here, before any read.
  if (!base::IsRegularFile(path)) return std::nullopt;
  bool truncated = false;
  // If the capped read reports truncation, the file is refused rather than served in part.
  auto data = base::ReadFileCapped(path, kMaxBundleFolderFileBytes, &truncated);
  if (!data || truncated) return std::nullopt;
  return std::move(*data);
}

}  // namespace

bool serveEmbeddedAsset(Response& w, std::string_view name) {
  // Names are looked up under "spa/assets/". Empty data counts as missing, so nothing is answered
  // and the caller may try something else.
  const auto data = embeddedFile("spa/assets/" + std::string(name));
  if (!data || data->empty()) return false;
  writeAsset(w, name, *data);
  return true;
}

std::string spaDirIndexHTML(const std::string& dir) {
  // Any failure becomes "", as in embeddedIndexHTML, so the result can go straight to
  // usableIndexHTML.
  return bundleFolderFile(base::JoinPath(dir, "index.html")).value_or("");
}

bool serveSpaDirAsset(Response& w, const std::string& dir, std::string_view name) {
  // The path is dir/assets/name, read fresh on every request through the same size and file-type
  // limits.
  const auto data = bundleFolderFile(base::JoinPath(dir, "assets", name));
  if (!data || data->empty()) return false;
  writeAsset(w, name, *data);
  return true;
}

std::string_view spaFallbackPage() { return kFallbackPage; }

}  // namespace orv::server
