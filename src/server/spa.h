// The dashboard's single-page app: its files embedded in the program at
// build time (the "spa/" tree: index.html and assets/), the token put into
// the index page for the app's own API calls, the terms gate that sends
// pages to /wizard until the current terms are accepted, and the media
// types of the assets. Pure functions over constant data and the data
// home's wizard.json (read on each call); safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace orv::server {

// The terms version the dashboard requires in wizard.json.
inline constexpr std::string_view kCurrentTermsVersion = "2026-06-13";
inline constexpr std::string_view kSpaPlaceholderMarker = "<!-- orv-spa-placeholder -->";
// An index page shorter than this is not a built app.
inline constexpr size_t kMinIndexBytes = 200;

struct EmbeddedFile {
  std::string_view name;  // "spa/index.html", "spa/assets/app.js"
  std::string_view data;
};

namespace detail {
// The generated bundle (spa_bundle.cpp, written by the build).
extern const EmbeddedFile kSpaFiles[];
extern const size_t kSpaFileCount;
extern const std::string_view kSpaThemeScript;
}  // namespace detail

// A file of the embedded tree; none when it is not there.
std::optional<std::string_view> embeddedFile(std::string_view name);
// The text of the index page's one inline script (the theme choice).
std::string_view embeddedThemeScript();
// The embedded index page when it is a built app; "" for the placeholder
// or a page too short to be one.
std::string embeddedIndexHTML();
// The same test for any page text.
bool usableIndexHTML(std::string_view page);

bool isSPAWizardExempt(std::string_view path);
// wizard.json holds "termsAccepted": true and "termsVersion" exactly the
// current version; anything else (missing, malformed) is false.
bool wizardTermsAccepted();
// The page with <meta name="orv-csrf" content="<token, HTML-escaped>">
// before its first </head> (or in front of it when there is none);
// unchanged without a token or when the element is already there.
std::string injectCSRFMeta(std::string_view page, std::string_view token);

// The registered media type of a file name's extension ("text/..."
// types with "; charset=utf-8"); "application/octet-stream" when unknown.
std::string_view mediaTypeByExtension(std::string_view name);
// Answers 200 with the asset (its media type, "no-cache"); false, having
// answered nothing, when the asset is missing or empty.
bool serveEmbeddedAsset(Response& w, std::string_view name);

// An installed over-the-air bundle (spaota::ResolveSpaDir): its index page
// ("" when it cannot be read) and its assets, read from the folder on each
// request. A file larger than kMaxBundleFolderFileBytes is not served.
inline constexpr size_t kMaxBundleFolderFileBytes = 64 << 20;
std::string spaDirIndexHTML(const std::string& dir);
// Answers 200 with <dir>/assets/<name> as serveEmbeddedAsset does; false,
// having answered nothing, when it is missing, empty or not a regular file.
// name is one checked path segment.
bool serveSpaDirAsset(Response& w, const std::string& dir, std::string_view name);

// The page shown when no built app is embedded.
std::string_view spaFallbackPage();

}  // namespace orv::server
