// GET /api/json/changelog: the newest entries of the release notes
// compiled into the program.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "changelog/changelog.h"
#include "server/respond.h"
#include "server/router.h"

namespace orv::server {

namespace {

constexpr int64_t kDefaultChangelogLimit = 10;

}  // namespace

// Empty text gives the default of 10. Otherwise the whole text must parse as an integer of at
// least zero, so "0" passes and gives 0. Text such as "-3" or "ten" becomes an error that quotes
// the raw text, and the handler returns it with status 400.
base::Result<int64_t> changelogLimit(std::string_view raw) {
  if (raw.empty()) return kDefaultChangelogLimit;
  int64_t n = 0;
  if (!base::ParseInt(raw, &n) || n < 0) {
    return base::Failf("invalid limit {}", base::Quote(raw));
  }
  return n;
}

void Router::registerChangelog() { handle("GET /api/json/changelog", &Router::handleJSONChangelog); }

void Router::handleJSONChangelog(Response& w, const Request& r) {
  auto limit = changelogLimit(r.Query("limit"));
  if (!limit) {
    httpError(w, limit.error().message(), 400);
    return;
  }
  // A load failure is reported as 500 with a fixed message, not with the underlying error.
  auto entries = changelog::Recent(*limit);
  if (!entries) {
    httpError(w, "failed to load changelog", 500);
    return;
  }
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["entries"] = changelog::EntriesJSON(*entries);
  writeJSON(w, 200, j);
}

}  // namespace orv::server
