// The record of servd.owner.json in the data home: which process runs the
// dashboard service, written by `serve` once it listens and read by the
// dashboard's statistics and checklist. Plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::config {

struct ServeOwnerRecord {
  int64_t Pid = 0;          // "pid"
  std::string StartToken;   // "start_token": the process start token
  std::string Executable;   // "executable"
  std::string RecordedAt;   // "recorded_at": RFC 3339, UTC with "Z"

  bool operator==(const ServeOwnerRecord&) const = default;
};

std::string ServeOwnerPath();  // <data home>/servd.owner.json
// JSON indented by two spaces, fields in the order above, no final newline.
std::string EncodeServeOwnerRecord(const ServeOwnerRecord& rec);
// Fails when the text is not JSON of the record's shape.
[[nodiscard]] base::Result<ServeOwnerRecord> DecodeServeOwnerRecord(std::string_view text);

}  // namespace orv::config
