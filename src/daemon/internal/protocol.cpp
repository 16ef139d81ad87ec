/*
 * Decodes the daemon's one-line JSON records into fixed structs through a table of fields. Each
 * decoder lists a key, a kind and a pointer into the struct it fills, and decodeRecord walks the
 * object's members, finds each member's field and writes the typed value through that pointer.
 * Unknown keys are skipped, and the first value of a wrong type fails the whole record, so a
 * caller never returns a half-filled struct. The rest are small line-protocol helpers: 64-bit
 * integer tokens, version trimming, the block answer and line-end stripping.
 */
#include "daemon/internal/protocol.h"

#include <limits>
#include <vector>

#include "base/rawjson.h"
#include "base/text.h"
#include "wire/wire.h"

namespace orv::daemon::detail {

namespace {

// The kind says how a member's raw value is read and what target points to: kString a std::string,
// kInt an int64_t, kOptInt a std::optional<int64_t>, kRaw a std::optional<std::string>.
enum class Kind { kString, kInt, kOptInt, kRaw };

struct Field {
  std::string_view key;
  Kind kind;
  // Points into the local struct being decoded, so a field table is only usable while that struct
  // lives.
  void* target;
};

// A JSON string into *out; null leaves it as it was.
base::Status decodeString(std::string_view key, std::string_view raw, std::string* out) {
  // Unlike a wrong type, a JSON null is not an error: {"tool":null} leaves Tool empty.
  if (raw == "null") return base::Ok();
  if (raw.empty() || raw.front() != '"') {
    return base::Failf("json: cannot unmarshal into field {} of type string", key);
  }
  ORV_ASSIGN_OR_RETURN(*out, base::json::DecodeString(raw));
  return base::Ok();
}

base::Status decodeInt(std::string_view key, std::string_view raw, int64_t* out) {
  if (raw == "null") return base::Ok();
  // The message quotes at most 32 bytes of the raw value, so a huge token does not swell the
  // error.
  if (!parseIntToken(raw, out)) {
    return base::Failf("json: cannot unmarshal {} into field {} of type int", raw.substr(0, 32), key);
  }
  return base::Ok();
}

// The field a key names: the exact spelling first, then one that differs
// only in letter case.
const Field* findField(const std::vector<Field>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  // With no exact match, the first listed field whose key folds equal wins, so "TOOL" fills Tool,
  // while "sessionId" is still caught by the exact pass.
  for (const auto& f : fields) {
    if (base::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

bool parseIntToken(std::string_view raw, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < raw.size() && raw[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= raw.size()) return false;
  // JSON forbids leading zeros; the raw value was already validated.
  uint64_t v = 0;
  // The bound is one larger for a negative number because int64 reaches 2^63 below zero but only
  // 2^63 - 1 above it; for "-9223372036854775808", v ends at 2^63 and 0 - v wraps in unsigned
  // arithmetic to INT64_MIN.
  const uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c < '0' || c > '9') return false;
    const uint64_t d = uint64_t(c - '0');
    // Checks v*10 + d <= limit without overflowing. For "9223372036854775808", the last step has v
    // = 922337203685477580 and d = 8, and (limit - 8)/10 = 922337203685477579, so it fails. With a
    // minus sign the limit is one higher and the same digits pass.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

namespace {

// Decodes a JSON object (or null) into the fields, the way record readers
// do: unknown keys ignored, a wrong type fails the whole record.
base::Status decodeRecord(std::string_view text, const std::vector<Field>& fields) {
  // A bare null record, spaces around it allowed, decodes to the defaults.
  if (base::TrimSpace(text) == "null") return base::Ok();
  ORV_ASSIGN_OR_RETURN(auto members, base::json::SplitObject(text));
  // Members are applied in order, so a key given twice keeps its last value. An error returns at
  // once, with earlier fields already written.
  for (const auto& m : members) {
    const Field* f = findField(fields, m.key);
    if (f == nullptr) continue;
    switch (f->kind) {
      case Kind::kString:
        ORV_RETURN_IF_ERROR(decodeString(f->key, m.value, static_cast<std::string*>(f->target)));
        break;
      case Kind::kInt:
        ORV_RETURN_IF_ERROR(decodeInt(f->key, m.value, static_cast<int64_t*>(f->target)));
        break;
      case Kind::kOptInt: {
        auto* target = static_cast<std::optional<int64_t>*>(f->target);
        // Here null clears an earlier value, whereas the other kinds keep it.
        if (m.value == "null") {
          target->reset();
          break;
        }
        int64_t v = 0;
        ORV_RETURN_IF_ERROR(decodeInt(f->key, m.value, &v));
        *target = v;
        break;
      }
      case Kind::kRaw:
        // Kept byte for byte, null included.
        *static_cast<std::optional<std::string>*>(f->target) = std::string(m.value);
        break;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<reqIn> DecodeRequest(std::string_view line) {
  reqIn req;
  // The two session spellings are kept apart; reqIn::sessionID chooses between them.
  const std::vector<Field> fields = {
      {"__cmd", Kind::kString, &req.Cmd},
      {"nonce", Kind::kString, &req.Nonce},
      {"tool", Kind::kString, &req.Tool},
      {"input", Kind::kRaw, &req.Input},
      {"pid", Kind::kInt, &req.PID},
      {"client", Kind::kString, &req.Client},
      {"protocol_version", Kind::kString, &req.ProtocolVersion},
      {"session_id", Kind::kString, &req.SessionID},
      {"sessionId", Kind::kString, &req.SessionIDCamel},
      {"ask_mode", Kind::kString, &req.AskMode},
      {"uri", Kind::kString, &req.URI},
      {"since", Kind::kString, &req.Since},
      {"lens", Kind::kString, &req.Lens},
      {"limit", Kind::kOptInt, &req.Limit},
  };
  ORV_RETURN_IF_ERROR(decodeRecord(line, fields));
  return req;
}

base::Result<pendingAuditLine> DecodePendingAuditLine(std::string_view line) {
  pendingAuditLine p;
  const std::vector<Field> fields = {
      {"id", Kind::kString, &p.ID},
      {"tool", Kind::kString, &p.Tool},
      {"input", Kind::kRaw, &p.Input},
      {"source", Kind::kString, &p.Source},
      {"client", Kind::kString, &p.Client},
      {"decision", Kind::kString, &p.Decision},
      {"rule_id", Kind::kString, &p.RuleID},
      {"duration_ns", Kind::kInt, &p.DurationNs},
      {"session_id", Kind::kString, &p.SessionID},
      {"user_id", Kind::kString, &p.UserID},
      {"timestamp", Kind::kInt, &p.Timestamp},
  };
  ORV_RETURN_IF_ERROR(decodeRecord(line, fields));
  return p;
}

std::string majorMinor(std::string_view version) {
  const size_t first = version.find('.');
  // "3" gives an empty string. "2.0" has no second dot, so minor runs to the end and the result is
  // "2.0".
  if (first == std::string_view::npos) return "";
  const size_t second = version.find('.', first + 1);
  const std::string_view minor =
      version.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                  : second - first - 1);
  std::string out(version.substr(0, first));
  out.push_back('.');
  out.append(minor);
  return out;
}

std::string errorAnswer(std::string_view reason) {
  wire::EvalResult r;
  r.Decision = "block";
  r.Reason = std::string(reason);
  // The flag asks for the degraded key to be written even when false, the form the header shows.
  return r.MarshalJSON(/*explicit_degraded=*/true);
}

std::string_view stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace orv::daemon::detail
