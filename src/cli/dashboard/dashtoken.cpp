/*
 * Reads and writes the dashboard's token file and auth-preference file in the data home. Reads go
 * through a size-capped regular-file reader and fall back to defaults on any problem: no token, or
 * auth on. Writes stamp the current Unix-millisecond time, and the token writer adds a fresh
 * instance id.
 */
#include "cli/dashboard/dashtoken.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/dashboard/serve_shutdown.h"
#include "config/dashboard_token.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// For example, a token 2.5 days old is 216,000,000 ms, which integer division truncates to 2 days.
constexpr int64_t kMillisPerDay = 86'400'000;
// Both files are one short record. Only a regular file is read, so a FIFO
// or device in its place never holds the command (or serve) in read().
constexpr size_t kMaxStateFileBytes = 1 << 20;

std::string authPrefPath() { return config::Path("dashboard-auth.json"); }

}  // namespace

std::optional<dashTokenFile> dashReadTokenFile() {
  auto text = base::ReadRegularFileCapped(config::DashboardTokenPath(), kMaxStateFileBytes);
  // A missing, oversized or non-regular file all read as no token.
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  // A JSON record with an empty "token" falls through to the bare-text case below.
  if (auto rec = config::DecodeDashboardToken(trimmed); rec && !rec->Token.empty()) {
    return dashTokenFile{.token = rec->Token, .created_at = rec->CreatedAt, .instance = rec->Instance};
  }
  // Anything else is taken whole as the token, with created_at 0, so its age reads as -1.
  return dashTokenFile{.token = std::string(trimmed)};
}

base::Status dashWriteTokenFile(const std::string& token) {
  // The instance id is drawn first, so if it fails the token file is not touched.
  ORV_ASSIGN_OR_RETURN(std::string instance, serveRandomUUID());
  return config::WriteDashboardToken(
      config::DashboardTokenPath(),
      {.Token = token, .CreatedAt = base::UnixMillis(base::Now()), .Instance = instance});
}

int64_t dashTokenAgeDays(int64_t created_at) {
  // 0 marks an unknown creation time, not the epoch.
  if (created_at == 0) return -1;
  return (base::UnixMillis(base::Now()) - created_at) / kMillisPerDay;
}

std::pair<bool, int64_t> serveDashboardReadAuthPref() {
  auto text = base::ReadRegularFileCapped(authPrefPath(), kMaxStateFileBytes);
  // Every failure below yields auth on, so an unreadable preference keeps the dashboard
  // token-gated.
  if (!text) return {true, 0};
  auto doc = base::json::Parse(base::TrimSpace(*text));
  if (!doc || !doc->is_object()) return {true, 0};
  const auto* enabled = base::json::Field(*doc, "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) return {true, 0};
  int64_t updated = 0;
  if (const auto* u = base::json::Field(*doc, "updated_at"); u != nullptr && !u->is_null()) {
    // A member of the wrong type spoils the whole record.
    if (!u->is_number_integer()) return {true, 0};
    // A missing or null updated_at leaves 0 while "enabled" still counts.
    updated = u->get<int64_t>();
  }
  return {enabled->get<bool>(), updated};
}

base::Status serveDashboardWriteAuthPref(bool enabled) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["enabled"] = enabled;
  j["updated_at"] = base::UnixMillis(base::Now());
  // The directory is created first because this may be the first file written there; the file
  // itself is owner-only (0600).
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  return base::WriteFileAtomic(authPrefPath(), base::json::Write(j), 0600);
}

}  // namespace orv::cli
