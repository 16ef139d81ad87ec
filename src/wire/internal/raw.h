// Readers of raw JSON member values used by Normalize.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/rawjson.h"

namespace orv::wire::detail {

// The text of a JSON string value; empty for an empty raw value or any
// other kind of value (number, object, array, true, false, null).
std::string asString(std::string_view raw);

// The raw value of key, the last one when the key repeats; nullptr when absent.
const std::string_view* findMember(const std::vector<base::json::RawMember>& members,
                                   std::string_view key);

// The first key, in the given order, whose value is a non-empty string.
std::string firstString(const std::vector<base::json::RawMember>& members,
                        std::initializer_list<std::string_view> keys);

}  // namespace orv::wire::detail
