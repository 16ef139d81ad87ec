#include "cli/dashboard/dashtoken.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// The record, or none when the text does not decode as one (wrong member
// types included).
std::optional<dashTokenFile> decodeRecord(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  dashTokenFile f;
  if (const auto* v = base::json::Field(*doc, "token"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    f.token = v->get<std::string>();
  }
  if (const auto* v = base::json::Field(*doc, "created_at"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return std::nullopt;
    f.created_at = v->get<int64_t>();
  }
  if (const auto* v = base::json::Field(*doc, "instance"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    f.instance = v->get<std::string>();
  }
  return f;
}

}  // namespace

std::optional<dashTokenFile> dashReadTokenFile() {
  auto text = base::ReadFile(config::Path("dashboard.token"));
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  if (auto rec = decodeRecord(trimmed); rec && !rec->token.empty()) return rec;
  return dashTokenFile{.token = std::string(trimmed)};
}

}  // namespace orv::cli
