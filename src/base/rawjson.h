// Raw JSON: checks and re-shapes JSON text without building a document, so a
// value handed through (a tool input, a substitute) keeps its exact bytes.
// The scanner is iterative with a nesting cap; nothing here throws or
// recurses on input. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::base::json {

// Succeeds when text is exactly one JSON value, white space around it allowed.
[[nodiscard]] Status Validate(std::string_view text);
inline bool Valid(std::string_view text) { return Validate(text).has_value(); }

// Scans one JSON value starting at pos (white space before it allowed) and
// returns the offset just past it; what follows is not looked at.
[[nodiscard]] Result<size_t> ScanOne(std::string_view text, size_t pos = 0);

// The compact form of one JSON value: white space outside strings removed,
// every other byte kept. With escape_html, <, >, & and U+2028/U+2029 are
// written as \u escapes (the form ordinary writers use). Fails on invalid JSON.
[[nodiscard]] Result<std::string> Compact(std::string_view raw, bool escape_html = true);
// Whether raw is valid JSON with no white space outside its strings, that
// is, whether Compact(raw, false) would return raw itself.
[[nodiscard]] bool IsCompact(std::string_view raw);

// Compact's text appended to out; out is left as it was when raw is not
// valid JSON.
[[nodiscard]] Status AppendCompact(std::string& out, std::string_view raw, bool escape_html = true);

// Decodes one JSON string token (quotes included) into its text. Invalid
// UTF-8 and lone surrogates become U+FFFD.
[[nodiscard]] Result<std::string> DecodeString(std::string_view token);

// One member of a JSON object: the decoded key and the exact bytes of its value.
struct RawMember {
  std::string key;
  std::string_view value;
};

// The members of a JSON object in text order (duplicates kept; readers that
// want "last one wins" look from the end). Fails unless text is one object.
// The views point into text.
[[nodiscard]] Result<std::vector<RawMember>> SplitObject(std::string_view text);

// The raw value of key (an exact match, the last one when the key repeats,
// as a decoder into a map keeps it); nullptr when absent.
const std::string_view* FindRawMember(const std::vector<RawMember>& members, std::string_view key);

// The text of a raw JSON string value; empty for an empty raw value and for
// any other kind of value (number, object, array, true, false, null).
std::string RawStringValue(std::string_view raw);

// The text of key's string value (the last one when the key repeats); empty
// when key is absent or its value is not a string.
std::string RawStringMember(const std::vector<RawMember>& members, std::string_view key);

}  // namespace orv::base::json
