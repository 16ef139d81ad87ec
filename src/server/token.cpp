/*
 * Produces the dashboard token: an environment override, or else the record in the token file,
 * which is read, repaired or replaced and written back. Each write's status is ignored, so a
 * failed save still yields a usable token for this run.
 */
#include "server/token.h"

#include <sys/stat.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/dashboard_token.h"

namespace orv::server {

std::string randomUUID() { return base::NewUUIDv4(); }

base::Status writeDashboardTokenFile(const std::string& path, std::string_view token,
                                     int64_t createdAtMs, std::string_view instance) {
  return config::WriteDashboardToken(
      path, {.Token = std::string(token), .CreatedAt = createdAtMs, .Instance = std::string(instance)});
}

std::string loadOrGenerateToken(const std::string& path) {
  const int64_t now = base::UnixMillis(base::Now());
  // Makes a fresh token with a fresh instance id, dated now and saved.
  auto generate = [&] {
    std::string token = randomUUID();
    (void)writeDashboardTokenFile(path, token, now, randomUUID());
    return token;
  };
  auto text = base::ReadFile(path);
  if (!text) return generate();
  auto rec = config::DecodeDashboardToken(*text);
  if (!rec || rec->Token.empty()) {
    // A bare token: only line ends and blanks at the end are dropped.
    const std::string token(base::TrimRight(*text, "\n\r "));
    // A bare token is rewritten dated now, so its 30-day age counts from this upgrade.
    if (token.empty()) return generate();
    (void)writeDashboardTokenFile(path, token, now, randomUUID());
    return token;
  }
  // At exactly kTokenMaxAgeMs the token is already replaced.
  if (now - rec->CreatedAt >= kTokenMaxAgeMs) return generate();
  if (rec->Instance.empty()) {
    (void)writeDashboardTokenFile(path, rec->Token, rec->CreatedAt, randomUUID());
  } else if (base::StatPath(path).mode & 077) {
    // A token kept as it is is still a secret: owner-only.
    (void)::chmod(path.c_str(), 0600);
  }
  return rec->Token;
}

std::string loadDashboardToken() {
  const std::string env = base::Getenv("ORV_DASHBOARD_TOKEN");
  // "disable" switches authentication off by returning empty, and is checked before the general
  // non-empty case.
  if (env == "disable") return "";
  if (!env.empty()) return env;
  return loadOrGenerateToken(config::DashboardTokenPath());
}

std::string dashboardTokenInstance(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  auto rec = config::DecodeDashboardToken(*text);
  // Same test as the loader, so a bare token has no instance.
  if (!rec || rec->Token.empty()) return "";
  return rec->Instance;
}

}  // namespace orv::server
