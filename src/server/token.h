// The dashboard token as the service loads it at start: from
// ORV_DASHBOARD_TOKEN, or from dashboard.token in the data home, created,
// upgraded from a bare token, given an instance id, or replaced once 30
// days old. Also the service's random identifier generator. Thread-safe;
// nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::server {

inline constexpr int64_t kTokenMaxAgeMs = 2'592'000'000;  // 30 days

// Empty when authentication is off (ORV_DASHBOARD_TOKEN "disable"); the
// variable's value when set otherwise; else loadOrGenerateToken of the data
// home's dashboard.token.
std::string loadDashboardToken();

// The token kept in the file at path, written back in the JSON form when it
// was a bare token or lacked an instance id, and replaced by a new token
// and instance when 30 days old or older or when the file is missing or
// blank. Never fails: a write error leaves the returned token unsaved.
std::string loadOrGenerateToken(const std::string& path);

[[nodiscard]] base::Status writeDashboardTokenFile(const std::string& path, std::string_view token,
                                                   int64_t createdAtMs, std::string_view instance);

// The file's instance id; empty when it is missing, not the JSON record, or
// has no token.
std::string dashboardTokenInstance(const std::string& path);

// A random version-4 UUID, 36 lower-case characters.
std::string randomUUID();

}  // namespace orv::server
