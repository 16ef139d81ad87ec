/*
 * Decodes request bodies as records. readJSONRecord accepts only an object, and null becomes {}.
 * recordString and recordBool each read one optional member: they leave out unchanged when the
 * member is absent or null, and return false when it has the wrong kind.
 */
#include "server/record.h"

#include <nlohmann/json.hpp>

#include "server/respond.h"

namespace orv::server {

std::optional<base::json::OrderedJson> readJSONRecord(const Request& r) {
  auto v = readJSONBody(r);
  if (!v) return std::nullopt;
  if (v->is_null()) return base::json::OrderedJson::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

bool recordString(const base::json::OrderedJson& rec, std::string_view key,
                  std::optional<std::string>* out) {
  const base::json::OrderedJson* v = base::json::Field(rec, key);
  // An absent or null member returns true and leaves out as it was.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool recordBool(const base::json::OrderedJson& rec, std::string_view key, std::optional<bool>* out) {
  const base::json::OrderedJson* v = base::json::Field(rec, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

}  // namespace orv::server
