/*
 * Converts ServeOwnerRecord to and from JSON. Encoding always writes all four fields. Decoding
 * keeps a field's default when it is absent or null, and fails on a wrong type.
 */
#include "config/serve_owner.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/paths.h"

namespace orv::config {

std::string ServeOwnerPath() { return Path("servd.owner.json"); }

std::string EncodeServeOwnerRecord(const ServeOwnerRecord& rec) {
  // The ordered JSON type keeps fields in the order they are set.
  base::json::OrderedJson j;
  j["pid"] = rec.Pid;
  j["start_token"] = rec.StartToken;
  j["executable"] = rec.Executable;
  j["recorded_at"] = rec.RecordedAt;
  return base::json::WriteIndent(j);
}

base::Result<ServeOwnerRecord> DecodeServeOwnerRecord(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::FailWrap(doc.error(), "config.DecodeServeOwnerRecord");
  if (!doc->is_object()) return base::Failf("config.DecodeServeOwnerRecord: not a JSON object");
  ServeOwnerRecord rec;
  // An absent or null pid leaves Pid at 0.
  if (const auto* v = base::json::Field(*doc, "pid"); v && !v->is_null()) {
    // A non-integer number such as 12.0 is refused, not truncated.
    if (!v->is_number_integer()) return base::Failf("config.DecodeServeOwnerRecord: pid is not an integer");
    rec.Pid = v->get<int64_t>();
  }
  // The three string fields share one rule through this table.
  struct TextField {
    const char* key;
    std::string* into;
  } fields[] = {{"start_token", &rec.StartToken},
                {"executable", &rec.Executable},
                {"recorded_at", &rec.RecordedAt}};
  for (const auto& f : fields) {
    const auto* v = base::json::Field(*doc, f.key);
    if (v == nullptr || v->is_null()) continue;
    // The message names the key of the field with the wrong type.
    if (!v->is_string()) return base::Failf("config.DecodeServeOwnerRecord: {} is not a string", f.key);
    *f.into = v->get<std::string>();
  }
  return rec;
}

}  // namespace orv::config
