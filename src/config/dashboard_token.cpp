/*
 * Converts the dashboard token record to and from the JSON text of its file, and writes that text
 * to disk. DecodeDashboardToken rejects any text that is not an object or whose members have the
 * wrong types. WriteDashboardToken stores exactly what EncodeDashboardToken produces.
 */
#include "config/dashboard_token.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "config/paths.h"

namespace orv::config {

std::string DashboardTokenPath() { return Path("dashboard.token"); }

std::optional<DashboardTokenRecord> DecodeDashboardToken(std::string_view text) {
  auto doc = base::json::Parse(text);
  // A bare token that is not valid JSON fails to parse and so yields none, as does any JSON value
  // that is not an object.
  if (!doc || !doc->is_object()) return std::nullopt;
  DashboardTokenRecord rec;
  if (!base::json::ReadOptionalString(*doc, "token", &rec.Token) ||
      !base::json::ReadOptionalString(*doc, "instance", &rec.Instance)) {
    return std::nullopt;
  }
  if (const auto* v = base::json::Field(*doc, "created_at"); v != nullptr && !v->is_null()) {
    // A fractional value such as 1.5 rejects the whole record, not just this field.
    if (!v->is_number_integer()) return std::nullopt;
    rec.CreatedAt = v->get<int64_t>();
  }
  return rec;
}

std::string EncodeDashboardToken(const DashboardTokenRecord& rec) {
  // The ordered object keeps insertion order, which fixes the key order token, created_at,
  // instance.
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["token"] = rec.Token;
  j["created_at"] = rec.CreatedAt;
  if (!rec.Instance.empty()) j["instance"] = rec.Instance;
  return base::json::Write(j);
}

base::Status WriteDashboardToken(const std::string& path, const DashboardTokenRecord& rec) {
  const std::string dir = base::DirName(path);
  // A bare file name has no folder part, so nothing is created for it.
  if (!dir.empty()) ORV_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return base::WriteFileAtomic(path, EncodeDashboardToken(rec), 0600);
}

}  // namespace orv::config
