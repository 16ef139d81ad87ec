// The dashboard's check for a newer published version: the npm registry's
// abbreviated metadata of the program's package, its "dist-tags" "latest".
// One check runs at a time, each bounded by kUpdateCheckTimeout, so a
// registry that is down or hangs never piles up requests behind the
// health route; failures change nothing and are not reported.
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/json.h"
#include "server/router.h"
#include "update/release.h"

namespace orv::server {

namespace {

// Abbreviated metadata lists every published version; a few MiB at most.
constexpr size_t kMaxMetadataBytes = 16u << 20;

std::optional<std::string> fetchLatestVersion() {
  base::http::Request req;
  req.url = update::NpmPackageMetadataURL();
  if (req.url.empty()) return std::nullopt;
  req.headers.push_back({"Accept", "application/vnd.npm.install-v1+json"});
  req.timeout = kUpdateCheckTimeout;
  req.max_body = kMaxMetadataBytes;
  auto res = base::http::Do(req);
  if (!res || res->status != 200 || res->body_truncated) return std::nullopt;
  auto doc = base::json::Parse(res->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto tags = doc->find("dist-tags");
  if (tags == doc->end() || !tags->is_object()) return std::nullopt;
  const auto latest = tags->find("latest");
  if (latest == tags->end() || !latest->is_string()) return std::nullopt;
  return latest->get<std::string>();
}

}  // namespace

void Router::triggerUpdateCheck() {
  if (isStoreManaged()) return;
  std::lock_guard lock(updateCheckMu_);
  const bool due = updateCheckCheckedAt_ == base::TimePoint{} ||
                   base::Now() - updateCheckCheckedAt_ > kUpdateCheckInterval;
  if (!due || updateCheckRunning_) return;
  updateCheckRunning_ = true;
  // The previous check has ended (it cleared the running flag), so this
  // join only collects its thread.
  if (updateCheckThread_.joinable()) updateCheckThread_.join();
  updateCheckThread_ = std::thread([this] {
    const std::optional<std::string> latest = fetchLatestVersion();
    std::lock_guard done(updateCheckMu_);
    if (latest) {
      updateCheckLatest_ = *latest;
      updateCheckCheckedAt_ = base::Now();
    }
    updateCheckRunning_ = false;
  });
}

std::string Router::updateCheckLatest() {
  std::lock_guard lock(updateCheckMu_);
  return updateCheckLatest_;
}

}  // namespace orv::server
