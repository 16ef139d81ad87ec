/*
 * Writes nlohmann documents with its own escaping and layout, and parses text into them after
 * repairing invalid UTF-8 and bounding nesting depth. WriteValue walks a document recursively and
 * hands strings and keys to AppendQuoted and floats to FormatJSONFloat. Write and WriteIndent are
 * its entry points for both the ordered and the sorted document types. ParseAs replaces bad bytes
 * first, then uses NestingDepth to reject over-deep input before the library parser sees it, and
 * turns any parser exception into an error. Field looks a member up exactly and then
 * case-insensitively, and the Read helpers build on it.
 */
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace orv::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// depth is the nesting level of v. A pretty newline writes prefix, then depth copies of indent,
// and nothing is written before the first line. With indent "  ", [1,[2]] becomes "[\n  1,\n  [\n
// 2\n  ]\n]".
template <typename J>
void WriteValue(std::string& out, const J& v, const WriteOptions& opts, int depth) {
  const bool pretty = !opts.indent.empty();
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(opts.prefix);
    for (int i = 0; i < level; ++i) out.append(opts.indent);
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value has no text form and is written as null.
    case nlohmann::json::value_t::discarded:
      out.append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(v.template get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(v.template get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      out.append(FormatJSONFloat(v.template get<double>()));
      return;
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>(), opts);
      return;
    // Binary data has no JSON form and is also written as null.
    case nlohmann::json::value_t::binary:
      out.append("null");
      return;
    case nlohmann::json::value_t::array: {
      // Empty containers stay on one line even in pretty form.
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& el : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        WriteValue(out, el, opts, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        AppendQuoted(out, it.key(), opts);
        out.push_back(':');
        if (pretty) out.push_back(' ');
        WriteValue(out, it.value(), opts, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// Depth of the deepest nesting, counted outside strings; stops early once
// the limit is passed.
int NestingDepth(std::string_view s, int limit) {
  int depth = 0;
  int max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        max_depth = depth;
        // Returns as soon as the limit is passed, because any value above it is enough for the
        // caller's comparison.
        if (max_depth > limit) return max_depth;
      }
    } else if (c == ']' || c == '}') {
      // Unbalanced closers can push depth below zero. Only the maximum matters here, and validity
      // is left for the parser to judge.
      --depth;
    }
  }
  return max_depth;
}

template <typename J>
Result<J> ParseAs(std::string_view text) {
  // Declared outside the if because text is repointed at it and must stay valid until the parse
  // below.
  std::string fixed;
  if (!ValidUTF8(text)) {
    // Replace each invalid byte on its own, as decoders of this format do.
    fixed.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
      DecodedRune d = DecodeRune(text, i);
      // Only a one-byte decoding error is replaced. Every other decoded sequence is copied
      // unchanged.
      if (d.rune == kRuneError && d.size == 1) {
        fixed.append("\xEF\xBF\xBD");
        ++i;
      } else {
        fixed.append(text.substr(i, d.size));
        i += d.size;
      }
    }
    text = fixed;
  }
  // The depth is checked before the library parser walks the text, so over-deep input never
  // reaches it.
  if (NestingDepth(text, kMaxNestingDepth) > kMaxNestingDepth) {
    return Failf("json: exceeded max depth");
  }
  try {
    // The parser's exceptions become errors here, which is what keeps Parse from throwing.
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Failf("json: {}", e.what());
  }
}

// The exact lookup is a single search. The fallback scans linearly and returns the first
// case-insensitive match in iteration order: insertion order for ordered documents, sorted order
// for Json.
template <typename J>
const J* FieldOf(const J& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  if (it != v.end()) return &*it;
  for (auto i = v.begin(); i != v.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, const WriteOptions& opts) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.substr(start, upto - start));
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && opts.escape_html)) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      flush(i);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    if ((d.rune == 0x2028 || d.rune == 0x2029) && opts.escape_line_terminators) {
      flush(i);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.size;
      start = i;
      continue;
    }
    // A valid multibyte sequence stays in the pending run and is copied as it is.
    i += d.size;
  }
  flush(s.size());
  out.push_back('"');
}

std::string Write(const OrderedJson& v, const WriteOptions& opts) {
  std::string out;
  WriteValue(out, v, opts, 0);
  return out;
}

std::string Write(const Json& v, const WriteOptions& opts) {
  std::string out;
  WriteValue(out, v, opts, 0);
  return out;
}

std::string WriteIndent(const OrderedJson& v) {
  WriteOptions o;
  // The prefix stays empty, and nothing follows the closing bracket, so there is no trailing
  // newline.
  o.indent = "  ";
  return Write(v, o);
}

std::string WriteIndent(const Json& v) {
  WriteOptions o;
  o.indent = "  ";
  return Write(v, o);
}

Result<OrderedJson> Parse(std::string_view text) { return ParseAs<OrderedJson>(text); }
Result<Json> ParseSorted(std::string_view text) { return ParseAs<Json>(text); }

const OrderedJson* Field(const OrderedJson& v, std::string_view key) { return FieldOf(v, key); }
const Json* Field(const Json& v, std::string_view key) { return FieldOf(v, key); }

const char* KindName(const OrderedJson& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  // is_number covers integer, unsigned and floating values alike. Null, discarded and binary
  // values all fall through to "null".
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool ReadOptionalString(const OrderedJson& obj, std::string_view key, std::string* out) {
  const OrderedJson* v = Field(obj, key);
  // An absent or null member leaves *out unchanged and still succeeds.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ReadOptionalBool(const OrderedJson& obj, std::string_view key, bool* out) {
  const OrderedJson* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

Status ReadStringField(const OrderedJson& obj, std::string_view key, std::string_view record,
                       std::string* out) {
  const OrderedJson* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Failf("json: cannot unmarshal {} into {} field {} of type string", KindName(*v), record,
                 key);
  }
  *out = v->get<std::string>();
  return Ok();
}

}  // namespace orv::base::json
