// GET and POST /api/json/session-banner: the switch of the banner that the
// hook's session-start command prints, `[hook] session_banner` of the
// dashboard's config.toml. The reader keeps the dashboard's own rules (a
// "#" comment after the value is cut, a key line without "=" is skipped),
// which differ on purpose from the `banner` command's.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/keyline.h"
#include "server/posture.h"
#include "server/respond.h"
#include "server/router.h"

namespace orv::server {

namespace {

// Lines longer than this (1 MiB) end the scan with a break, not a skip, so the answer is whatever
// the lines before it decided.
constexpr size_t kMaxBannerLineBytes = 1u << 20;

}  // namespace

// The environment pin wins over the file: "0" turns the banner off and "1" turns it on, and any
// other value, including unset, falls through to config.toml. A missing or unreadable file, or one
// with no matching key, reads as enabled.
bool sessionBannerReadEnabled(const std::string& path) {
  const std::string pin = base::Getenv("ORV_SESSION_BANNER");
  if (pin == "0") return false;
  if (pin == "1") return true;
  auto text = base::ReadFile(path);
  if (!text) return true;
  bool enabled = true;
  bool inHook = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // A last line with no newline still gets handled: rest becomes empty and the loop stops after
    // this pass.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxBannerLineBytes) break;
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("[") && line.ends_with("]")) {
      // Any bracketed line resets the section, so a key counts only under a header whose inner
      // text, once trimmed, is exactly "hook". For example, "[ hook ]" also qualifies.
      inHook = base::TrimSpace(line.substr(1, line.size() - 2)) == "hook";
      continue;
    }
    // Every matching line overwrites the result, so the last session_banner line in a [hook]
    // section decides.
    if (!inHook || !line.starts_with("session_banner")) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // The cut ignores quotes. For example, `session_banner = false # off` keeps "false ", and
    // `"fal#se"` keeps `"fal`.
    if (const size_t hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
    value = base::Trim(base::TrimSpace(value), "\"'");
    // Only "false" disables, in any case and with any quotes. For example, `'FALSE'` gives false,
    // while "no", "0" or an empty value leave the banner on.
    enabled = base::ToLower(value) != "false";
  }
  return enabled;
}

base::Status sessionBannerWrite(const std::string& path, bool enabled) {
  // Holding the dashboard config mutex for the whole rewrite serializes this write with any other
  // code that takes the same lock.
  std::lock_guard lock(dashboardConfigMu());
  return config::SetConfigKeyLine(path, "[hook]", "session_banner",
                                  std::string("session_banner = ") + (enabled ? "true" : "false"),
                                  evalModeAtomicWrite);
}

void Router::registerSessionBanner() {
  handle("GET /api/json/session-banner", &Router::handleGetSessionBanner);
  handle("POST /api/json/session-banner", &Router::handlePostSessionBanner);
}

void Router::handleGetSessionBanner(Response& w, const Request&) {
  // The file is read again on every request, so an edit takes effect at once. A set
  // ORV_SESSION_BANNER pin is reported in place of the file's value, even right after a POST.
  writeJSON(w, 200, base::json::OrderedJson{{"enabled", sessionBannerReadEnabled(evalModeDashboardConfigPath())}});
}

void Router::handlePostSessionBanner(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  const base::json::OrderedJson* v =
      body && body->is_object() ? base::json::Field(*body, "enabled") : nullptr;
  // A body that fails to parse, or is neither an object nor null, is rejected, as is a non-boolean
  // "enabled". For example, [] and {"enabled":"yes"} both get "Invalid JSON".
  if (!body || !(body->is_object() || body->is_null()) ||
      (v != nullptr && !v->is_null() && !v->is_boolean())) {
    writeError(w, 400, "Invalid JSON");
    return;
  }
  // Here the body is valid but carries no value: null, {} and {"enabled":null} all end up here.
  if (v == nullptr || v->is_null()) {
    writeError(w, 400, "enabled must be a boolean");
    return;
  }
  const bool enabled = v->get<bool>();
  // A failed write returns 500 with the cause. On success the stored value is echoed.
  if (auto st = sessionBannerWrite(evalModeDashboardConfigPath(), enabled); !st) {
    writeError(w, 500, "Failed to persist session_banner: " + st.error().message());
    return;
  }
  writeJSON(w, 200, base::json::OrderedJson{{"enabled", enabled}});
}

}  // namespace orv::server
