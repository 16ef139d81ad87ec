// The command-line side's reader of the dashboard token file
// <data home>/dashboard.token, written by the dashboard service. Reads the
// file at each call; never fails; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace orv::cli
