// Request bodies read the way a record is decoded: the body's first JSON
// value must be an object (null reads as an empty one); members are looked
// up by exact key, then without regard to case; an absent or null member
// leaves the field unset, and a member of another kind makes the whole
// body undecodable. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "server/http.h"

namespace orv::server {

// nullopt when the body does not decode as an object (or null).
std::optional<base::json::OrderedJson> readJSONRecord(const Request& r);

// Each returns false when the member is present with another kind.
bool recordString(const base::json::OrderedJson& rec, std::string_view key,
                  std::optional<std::string>* out);
bool recordBool(const base::json::OrderedJson& rec, std::string_view key, std::optional<bool>* out);

}  // namespace orv::server
