// JSON reading and writing in the system's wire forms. Values are nlohmann
// documents: `nlohmann::json` for maps (keys print sorted) and
// `nlohmann::ordered_json` for records (keys print in insertion order).
// The writer escapes <, >, & and U+2028/U+2029 unless asked not to, turns
// invalid UTF-8 into U+FFFD and prints numbers in their shortest form.
// Only the forward declarations are included here; include
// <nlohmann/json.hpp> in the .cpp files that build documents.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace orv::base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct WriteOptions {
  // Escape <, > and & as \u003c, \u003e, \u0026 (off for canonical writers).
  bool escape_html = true;
  // Escape U+2028 and U+2029.
  bool escape_line_terminators = true;
  // Empty: compact output. Otherwise one element per line, each level
  // indented by `indent`, every line started with `prefix`; ": " after keys.
  std::string indent;
  std::string prefix;
};

std::string Write(const OrderedJson& v, const WriteOptions& opts = {});
std::string Write(const Json& v, const WriteOptions& opts = {});
// Two-space indented form, no trailing newline.
std::string WriteIndent(const OrderedJson& v);
std::string WriteIndent(const Json& v);
// Appends the quoted, escaped form of s to out.
void AppendQuoted(std::string& out, std::string_view s, const WriteOptions& opts = {});

inline constexpr int kMaxNestingDepth = 10000;

// Parses one JSON document (surrounding white space allowed). Invalid UTF-8
// inside strings becomes U+FFFD; nesting deeper than kMaxNestingDepth is an
// error. Never throws.
Result<OrderedJson> Parse(std::string_view text);
Result<Json> ParseSorted(std::string_view text);

// Looks up a record field the way record readers do: an exact key match
// first, then a case-insensitive one. nullptr when absent or v is not an object.
const OrderedJson* Field(const OrderedJson& v, std::string_view key);
const Json* Field(const Json& v, std::string_view key);

// The kind of v as decode errors name it: "string", "bool", "number",
// "array", "object" or "null".
const char* KindName(const OrderedJson& v);

// Strict optional members of a record (looked up with Field): an absent or
// null member leaves *out as it is and answers true; a member of another
// kind answers false, and the caller then treats the record as unreadable.
bool ReadOptionalString(const OrderedJson& obj, std::string_view key, std::string* out);
bool ReadOptionalBool(const OrderedJson& obj, std::string_view key, bool* out);

// Reads the string member key of the record obj (looked up with Field) into
// *out; an absent or null member leaves *out as it is. Any other kind fails
// with "json: cannot unmarshal <kind> into <record> field <key> of type string".
Status ReadStringField(const OrderedJson& obj, std::string_view key, std::string_view record,
                       std::string* out);

}  // namespace orv::base::json
