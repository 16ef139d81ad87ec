#include "base/rawjson.h"

#include <cstdint>
#include <cstring>

#include "base/bytescan.h"
#include "base/json.h"
#include "base/text.h"

namespace orv::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// These four bytes are JSON's only white space; a \v or \f outside a string is an invalid
// character.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// Every path that runs out of input returns this one message, whatever was being scanned.
std::unexpected<Error> EndError() { return Failf("json: unexpected end of JSON input"); }

// Past the end this becomes EndError. For example, "[1 2]" fails at offset 3 with: invalid
// character "2" after array element (offset 3).
std::unexpected<Error> CharError(std::string_view s, size_t i, std::string_view context) {
  if (i >= s.size()) return EndError();
  return Failf("json: invalid character {} {} (offset {})", Quote(s.substr(i, 1)), context, i);
}

// The first index from i on of a byte that ends a plain run inside a
// string: a quote, a backslash or a control byte (s.size() when none).
size_t SkipPlainStringBytes(std::string_view s, size_t i) {
  return FindStop</*Controls=*/true, /*High=*/false, '"', '\\'>(s, i);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// s[i] is the opening quote; returns the index after the closing quote.
Result<size_t> ScanString(std::string_view s, size_t i) {
  // Callers guarantee that s[i] is the opening quote; step past it.
  ++i;
  while (i < s.size()) {
    i = SkipPlainStringBytes(s, i);
    if (i >= s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // JSON requires control bytes below 0x20 to be escaped, so a literal newline inside a string
    // fails here.
    if (c < 0x20) return CharError(s, i, "in string literal");
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return EndError();
    const char e = s[i + 1];
    if (e == 'u') {
      for (size_t k = 2; k < 6; ++k) {
        if (i + k >= s.size()) return EndError();
        if (!IsHex(s[i + k])) return CharError(s, i + k, "in \\u hexadecimal character escape");
      }
      i += 6;
      continue;
    }
    // Any other escape letter, such as \x or \', is refused.
    if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
        e != 't') {
      return CharError(s, i + 1, "in string escape code");
    }
    i += 2;
  }
  // Input ended before a closing quote.
  return EndError();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Result<size_t> ScanNumber(std::string_view s, size_t i) {
  // Grammar: an optional minus, then either a single 0 or a run of digits, then an optional
  // fraction and an optional exponent. What follows is left to the caller, so "01" scans as "0"
  // and the stray 1 fails in the caller's next state.
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return EndError();
  // A leading zero ends the integer part.
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return CharError(s, i, "in numeric literal");
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // "1." at the end of input reports end of input, not an invalid character.
    if (i >= s.size()) return EndError();
    if (!IsDigit(s[i])) return CharError(s, i, "after decimal point in numeric literal");
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size()) return EndError();
    if (!IsDigit(s[i])) return CharError(s, i, "in exponent of numeric literal");
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

Result<size_t> ScanLiteral(std::string_view s, size_t i, std::string_view word) {
  // "tru" fails with EndError and "trux" fails at the x. "truex" scans as "true", and the caller
  // then judges the x.
  for (size_t k = 0; k < word.size(); ++k) {
    if (i + k >= s.size()) return EndError();
    if (s[i + k] != word[k]) return CharError(s, i + k, "in literal");
  }
  return i + word.size();
}

// Scans one value starting at s[i] (white space before it allowed) and
// returns the index right after it. Containers are tracked on an explicit
// stack so deep input cannot exhaust the call stack.
Result<size_t> ScanValue(std::string_view s, size_t i) {
  // kValue expects any value. kKey expects a key string and a colon. kAfter follows a finished
  // value and expects a comma or the closer of the innermost container, or returns when no
  // container is open.
  enum class State { kValue, kKey, kAfter };
  // The length of this stack is the current nesting depth; the top byte decides which closer and
  // which separator state apply.
  std::string stack;  // '{' or '[' per open container
  State state = State::kValue;
  while (true) {
    switch (state) {
      case State::kValue: {
        i = SkipSpace(s, i);
        if (i >= s.size()) return EndError();
        const char c = s[i];
        if (c == '{' || c == '[') {
          // The depth is checked before the empty-container shortcut, so an empty {} or [] at the
          // cap also fails even though it is never pushed.
          if (stack.size() >= static_cast<size_t>(kMaxNestingDepth)) {
            return Failf("json: exceeded max depth");
          }
          // An empty container is closed at once. Because of this, kKey and kValue never accept a
          // closer, which is why "[1,]" and {"a":1,} fail.
          i = SkipSpace(s, i + 1);
          const char close = c == '{' ? '}' : ']';
          if (i < s.size() && s[i] == close) {
            ++i;
            state = State::kAfter;
          } else {
            stack.push_back(c);
            state = c == '{' ? State::kKey : State::kValue;
          }
          continue;
        }
        Result<size_t> end;
        if (c == '"') {
          end = ScanString(s, i);
        } else if (c == '-' || IsDigit(c)) {
          end = ScanNumber(s, i);
        } else if (c == 't') {
          end = ScanLiteral(s, i, "true");
        } else if (c == 'f') {
          end = ScanLiteral(s, i, "false");
        } else if (c == 'n') {
          end = ScanLiteral(s, i, "null");
        } else {
          return CharError(s, i, "looking for beginning of value");
        }
        // Passes on the scalar scanner's error unchanged.
        if (!end) return std::unexpected(end.error());
        i = *end;
        state = State::kAfter;
        continue;
      }
      case State::kKey: {
        i = SkipSpace(s, i);
        if (i >= s.size()) return EndError();
        if (s[i] != '"') return CharError(s, i, "looking for beginning of object key string");
        // Keys are only scanned here, not decoded.
        ORV_ASSIGN_OR_RETURN(i, ScanString(s, i));
        i = SkipSpace(s, i);
        if (i >= s.size()) return EndError();
        if (s[i] != ':') return CharError(s, i, "after object key");
        ++i;
        state = State::kValue;
        continue;
      }
      case State::kAfter: {
        // The outermost value is finished. White space after it is left for the caller (ExpectEnd
        // or SplitObject).
        if (stack.empty()) return i;
        i = SkipSpace(s, i);
        if (i >= s.size()) return EndError();
        const char top = stack.back();
        if (s[i] == ',') {
          ++i;
          state = top == '{' ? State::kKey : State::kValue;
        } else if ((top == '{' && s[i] == '}') || (top == '[' && s[i] == ']')) {
          ++i;
          // Popping leaves the state at kAfter, so the enclosing container's separator or closer
          // is checked next.
          stack.pop_back();
        } else {
          return CharError(s, i,
                           top == '{' ? "after object key:value pair" : "after array element");
        }
        continue;
      }
    }
  }
}

// Checks that nothing but white space follows a value ending at i.
Status ExpectEnd(std::string_view s, size_t i) {
  // For example, "1 2" fails at offset 2 with the message "after top-level value".
  i = SkipSpace(s, i);
  if (i < s.size()) return CharError(s, i, "after top-level value");
  return Ok();
}

// Callers pass exactly the four bytes that ScanString already checked as hex, so the final else
// only sees A to F. "00e9" gives 0xE9.
uint32_t HexValue(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else
      v |= c - 'A' + 10;
  }
  return v;
}

}  // namespace

// Bytes after the value are not checked, so a caller can read several values one after another
// from one text.
Result<size_t> ScanOne(std::string_view text, size_t pos) { return ScanValue(text, pos); }

Status Validate(std::string_view text) {
  ORV_ASSIGN_OR_RETURN(size_t end, ScanValue(text, 0));
  return ExpectEnd(text, end);
}

// Builds into a fresh string, so a failure returns only the error.
Result<std::string> Compact(std::string_view raw, bool escape_html) {
  std::string out;
  ORV_RETURN_IF_ERROR(AppendCompact(out, raw, escape_html));
  return out;
}

bool IsCompact(std::string_view raw) {
  // White space is looked for first: a text that has some is told at its
  // first, without a whole pass to validate it (Compact does that).
  for (size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '"') {
      // Strings are skipped whole, so a space inside one does not count. An unterminated string
      // returns false at once.
      auto end = ScanString(raw, i);
      if (!end) return false;
      i = *end;
      continue;
    }
    if (IsJSONSpace(c)) return false;
    ++i;
  }
  // Having no white space is not enough: "[1" has none and is still invalid.
  return Validate(raw).has_value();
}

Status AppendCompact(std::string& out, std::string_view raw, bool escape_html) {
  // Checking first means the loop below can read raw[++i] after a backslash with no error path,
  // and out is untouched on failure.
  ORV_RETURN_IF_ERROR(Validate(raw));
  // Without escape_html the output is never longer than raw. With it, each < grows to six bytes,
  // so this reserve is only a start.
  out.reserve(out.size() + raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    // The run copy is used only when HTML escaping is off, because escaping must look at every
    // byte.
    if (in_string && !escape_html) {
      // The bytes up to the next escape or closing quote are kept as they
      // are: one copy of the run instead of a byte at a time, which a
      // megabyte command otherwise pays on every call.
      const size_t j = SkipPlainStringBytes(raw, i);
      out.append(raw.substr(i, j - i));
      if (j == raw.size()) break;
      // i now sits on the backslash or closing quote, which the code below handles in this same
      // pass.
      i = j;
    }
    const char c = raw[i];
    if (!in_string) {
      // Dropping white space outside strings is the only change made apart from the escapes.
      if (IsJSONSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\') {
      out.push_back(c);
      out.push_back(raw[++i]);  // valid JSON: an escape always has its next byte
      continue;
    }
    if (c == '"') in_string = false;
    if (escape_html) {
      if (c == '<' || c == '>' || c == '&') {
        out.append("\\u00");
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[c & 0xF]);
        continue;
      }
      // In UTF-8, U+2028 and U+2029 are E2 80 A8 and E2 80 A9; clearing the low bit of the third
      // byte matches both. The i + 2 check keeps the reads in range.
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
          static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(raw[i + 2]) & ~1u) == 0xA8) {
        out.append(static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return Ok();
}

Result<std::string> DecodeString(std::string_view token) {
  if (token.empty() || token[0] != '"')
    return CharError(token, 0, "looking for beginning of string");
  // Requiring one whole string token, with only white space after it, lets the loop below index
  // body[i + 1] and the four hex digits without bounds checks.
  ORV_ASSIGN_OR_RETURN(size_t end, ScanString(token, 0));
  ORV_RETURN_IF_ERROR(ExpectEnd(token, end));
  // end points past the closing quote, so end - 2 drops both quotes. With trailing white space,
  // "\"a\"  " gives end 3 and body "a".
  std::string_view body = token.substr(1, end - 2);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c != '\\') {
      // Plain bytes go through DecodeRune so that each invalid byte becomes its own replacement
      // rune. Unlike ToValidUTF8, runs of bad bytes are not merged.
      const DecodedRune d = DecodeRune(body, i);
      if (d.rune == kRuneError && d.size <= 1) {
        AppendRune(out, kRuneError);
        ++i;
      } else {
        out.append(body.substr(i, d.size));
        i += d.size;
      }
      continue;
    }
    const char e = body[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          out.push_back(e);
          break;  // " \ /
      }
      i += 2;
      continue;
    }
    char32_t r = HexValue(body.substr(i + 2, 4));
    i += 6;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate pairs with a following \u low surrogate.
      if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
        const char32_t lo = HexValue(body.substr(i + 2, 4));
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          r = kRuneError;
        }
      } else {
        r = kRuneError;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      // A low surrogate with no high surrogate before it.
      r = kRuneError;
    }
    AppendRune(out, r);
  }
  return out;
}

Result<std::vector<RawMember>> SplitObject(std::string_view text) {
  std::vector<RawMember> members;
  // Scans as it goes instead of validating first, so a syntax error is reported at the first bad
  // byte of the top-level object.
  size_t i = SkipSpace(text, 0);
  if (i >= text.size()) return EndError();
  if (text[i] != '{') {
    // Name what was found so the caller's message says why it was refused.
    const char c = text[i];
    const char* kind = c == '['                   ? "array"
                       : c == '"'                 ? "string"
                       : (c == 't' || c == 'f')   ? "bool"
                       : c == 'n'                 ? "null"
                       : (c == '-' || IsDigit(c)) ? "number"
                                                  : nullptr;
    if (kind == nullptr) return CharError(text, i, "looking for beginning of value");
    // A malformed non-object gets its syntax error, not this message. "[1,2]" reports that an
    // array cannot be unmarshalled into an object, while "[1," reports end of input.
    ORV_RETURN_IF_ERROR(Validate(text));
    return Failf("json: cannot unmarshal {} into an object", kind);
  }
  i = SkipSpace(text, i + 1);
  // Even an empty object must have only white space after its closing brace.
  if (i < text.size() && text[i] == '}') {
    ORV_RETURN_IF_ERROR(ExpectEnd(text, i + 1));
    return members;
  }
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size()) return EndError();
    if (text[i] != '"') return CharError(text, i, "looking for beginning of object key string");
    ORV_ASSIGN_OR_RETURN(size_t key_end, ScanString(text, i));
    // DecodeString scans the key token again. A repeated key is kept as a separate member.
    ORV_ASSIGN_OR_RETURN(std::string key, DecodeString(text.substr(i, key_end - i)));
    i = SkipSpace(text, key_end);
    if (i >= text.size()) return EndError();
    if (text[i] != ':') return CharError(text, i, "after object key");
    // The view starts after the white space following the colon and ends where ScanValue stops. In
    // {"a": [1, 2] } the value is "[1, 2]", with its inner white space kept.
    const size_t value_start = SkipSpace(text, i + 1);
    ORV_ASSIGN_OR_RETURN(size_t value_end, ScanValue(text, value_start));
    members.push_back({std::move(key), text.substr(value_start, value_end - value_start)});
    i = SkipSpace(text, value_end);
    if (i >= text.size()) return EndError();
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] == '}') {
      ORV_RETURN_IF_ERROR(ExpectEnd(text, i + 1));
      return members;
    }
    return CharError(text, i, "after object key:value pair");
  }
}

const std::string_view* FindRawMember(const std::vector<RawMember>& members, std::string_view key) {
  // Searching from the end makes the last duplicate win. The pointer is into the vector element,
  // so it dangles once the vector changes or is destroyed.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string RawStringValue(std::string_view raw) {
  // A string that fails to decode also gives an empty result, so empty does not tell "" apart from
  // a non-string or invalid value.
  if (raw.empty() || raw[0] != '"') return {};
  auto s = DecodeString(raw);
  return s ? std::move(*s) : std::string();
}

std::string RawStringMember(const std::vector<RawMember>& members, std::string_view key) {
  const std::string_view* raw = FindRawMember(members, key);
  return raw != nullptr ? RawStringValue(*raw) : std::string();
}

}  // namespace orv::base::json
