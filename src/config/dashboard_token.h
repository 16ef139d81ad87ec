// The record of dashboard.token in the data home: the dashboard token, when
// it was made and the instance id of its generation. The dashboard service
// creates and renews it; the command line reads it to reach the service.
// One decoder and one writer for both sides. Plain functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::config {

struct DashboardTokenRecord {
  std::string Token;      // "token"
  int64_t CreatedAt = 0;  // "created_at", Unix milliseconds
  std::string Instance;   // "instance", left out of the file when empty
};

std::string DashboardTokenPath();  // <data home>/dashboard.token

// The record when text is a JSON object whose members have the record's
// types (absent or null members stay zero); none otherwise. A decoded
// record may still have an empty token: callers then read the text as a
// bare token.
std::optional<DashboardTokenRecord> DecodeDashboardToken(std::string_view text);
// Compact JSON, keys in the order above, no trailing newline.
std::string EncodeDashboardToken(const DashboardTokenRecord& rec);
// Writes the encoded record to path through a temporary file created 0600
// in the same folder and renamed over the old file, so a crash leaves the
// old token or the new one and the file is owner-only whatever it was
// before. Creates the folder (0755) when missing.
[[nodiscard]] base::Status WriteDashboardToken(const std::string& path,
                                               const DashboardTokenRecord& rec);

}  // namespace orv::config
