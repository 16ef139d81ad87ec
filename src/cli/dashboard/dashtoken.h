// The command-line side of the dashboard's two files in the data home:
// dashboard.token (the access token, written by the dashboard service and
// by token rotation) and dashboard-auth.json (whether token authentication
// is on).
// Every call reads or writes the file afresh; reading never fails;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace orv::cli {

struct dashTokenFile {
  std::string token;
  int64_t created_at = 0;  // Unix milliseconds; 0 for a bare-token file
  std::string instance;
};

// None when the file is missing, unreadable or blank. The JSON record when
// the trimmed text decodes as one with a non-empty "token"; otherwise the
// whole trimmed text as a bare token.
std::optional<dashTokenFile> dashReadTokenFile();

// Replaces the token file with token, "created_at" now and a new instance
// id, owner-only (see config::WriteDashboardToken).
[[nodiscard]] base::Status dashWriteTokenFile(const std::string& token);

// Whole days since created_at (Unix milliseconds), truncated; -1 when it is 0.
int64_t dashTokenAgeDays(int64_t created_at);

// The stored preference: (enabled, updated_at). On and 0 when the file is
// missing, unreadable, not JSON or has no "enabled".
std::pair<bool, int64_t> serveDashboardReadAuthPref();
// Writes {"enabled","updated_at"} (now) as compact JSON, owner-only.
[[nodiscard]] base::Status serveDashboardWriteAuthPref(bool enabled);

}  // namespace orv::cli
