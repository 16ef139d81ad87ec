#include "wire/wire.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"

namespace orv::wire {

bool IsPermissiveDecision(std::string_view decision) {
  return decision == "allow" || decision == "log" || decision == "shadow";
}

namespace {

// The first key, in the given order, whose value is a non-empty string.
std::string firstString(const std::vector<base::json::RawMember>& members,
                        std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string s = base::json::RawStringMember(members, key);
    if (!s.empty()) return s;
  }
  return {};
}

void appendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void appendString(std::string& out, std::string_view key, const std::string& value,
                  bool always = false) {
  if (value.empty() && !always) return;
  appendKey(out, key);
  base::json::AppendQuoted(out, value);
}

}  // namespace

base::Result<Request> Normalize(std::string_view body) {
  // A JSON null decodes as an empty object: it has no tool.
  std::vector<base::json::RawMember> members;
  if (base::Trim(body, " \t\r\n") != "null") {
    ORV_ASSIGN_OR_RETURN(members, base::json::SplitObject(body));
  }
  // Presence of a spelling's tool key picks the family, whatever its value.
  std::string_view tool_key = "tool", input_key = "input";
  if (base::json::FindRawMember(members, "tool_name") != nullptr) {
    tool_key = "tool_name";
    input_key = "tool_input";
  } else if (base::json::FindRawMember(members, "toolName") != nullptr) {
    tool_key = "toolName";
    input_key = "toolInput";
  }
  Request req;
  if (const auto* raw = base::json::FindRawMember(members, tool_key)) {
    req.Tool = base::json::RawStringValue(*raw);
  }
  if (req.Tool.empty()) return base::Failf("wire: missing tool / tool_name");
  const auto* input = base::json::FindRawMember(members, input_key);
  req.Input = input != nullptr && !input->empty() ? std::string(*input) : std::string("{}");
  req.SessionID = firstString(members, {"session_id", "sessionId"});
  req.ToolUseID = firstString(members, {"tool_use_id", "toolUseId"});
  return req;
}

base::Result<Request::JSONParts> Request::MarshalJSONParts() const {
  JSONParts p;
  p.head.reserve(32 + Tool.size());
  p.head.push_back('{');
  appendString(p.head, "tool", Tool, true);
  appendKey(p.head, "input");
  if (Input.empty()) {
    p.head.append("null");
  } else if (base::json::IsCompact(Input)) {
    p.input = Input;
  } else if (auto st = base::json::AppendCompact(p.head, Input, /*escape_html=*/false); !st) {
    return base::FailWrap(st.error(), "wire: marshal request input");
  }
  // The members after the input, written as an object of their own whose
  // brace then becomes the comma that joins them on.
  std::string rest = "{";
  if (PID != 0) {
    appendKey(rest, "pid");
    rest.append(std::to_string(PID));
  }
  appendString(rest, "client", Client);
  appendString(rest, "session_id", SessionID);
  appendString(rest, "tool_use_id", ToolUseID);
  appendString(rest, "ask_mode", AskMode);
  if (rest.size() == 1) {
    p.tail = "}";
  } else {
    rest[0] = ',';
    rest.push_back('}');
    p.tail = std::move(rest);
  }
  return p;
}

base::Result<std::string> Request::MarshalJSON() const {
  ORV_ASSIGN_OR_RETURN(JSONParts p, MarshalJSONParts());
  std::string out;
  out.reserve(p.head.size() + p.input.size() + p.tail.size() + 1);
  out.append(p.head).append(p.input).append(p.tail);
  return out;
}

std::string EvalResult::MarshalJSON(bool explicit_degraded) const {
  std::string out = "{";
  appendString(out, "decision", Decision, true);
  appendString(out, "rule_id", RuleID);
  appendString(out, "reason", Reason);
  appendString(out, "matched_pattern", MatchedPattern);
  appendString(out, "suggestion", Suggestion);
  appendString(out, "substitute", Substitute);
  appendString(out, "run", Run);
  appendString(out, "webhook", Webhook);
  appendString(out, "context", Context);
  if (DurationNs != 0) {
    appendKey(out, "duration_ns");
    out.append(std::to_string(DurationNs));
  }
  appendString(out, "source_file", SourceFile);
  appendString(out, "session_ruleset", SessionRuleset);
  // The daemon's answer puts the reason before the flag it explains.
  if (explicit_degraded) appendString(out, "degraded_reason", DegradedReason);
  if (Degraded || explicit_degraded) {
    appendKey(out, "degraded");
    out.append(Degraded ? "true" : "false");
  }
  if (!explicit_degraded) appendString(out, "degraded_reason", DegradedReason);
  out.push_back('}');
  return out;
}

base::Status EvalResult::UnmarshalJSON(std::string_view data) {
  ORV_ASSIGN_OR_RETURN(auto doc, base::json::Parse(data));
  EvalResult r;
  if (doc.is_null()) {
    *this = r;
    return base::Ok();
  }
  if (!doc.is_object()) {
    return base::Failf("json: cannot unmarshal {} into EvalResult", base::json::KindName(doc));
  }
  struct textField {
    std::string_view key;
    std::string* field;
  } texts[] = {
      {"decision", &r.Decision},
      {"rule_id", &r.RuleID},
      {"reason", &r.Reason},
      {"matched_pattern", &r.MatchedPattern},
      {"suggestion", &r.Suggestion},
      {"substitute", &r.Substitute},
      {"run", &r.Run},
      {"webhook", &r.Webhook},
      {"context", &r.Context},
      {"source_file", &r.SourceFile},
      {"session_ruleset", &r.SessionRuleset},
      {"degraded_reason", &r.DegradedReason},
  };
  for (const auto& t : texts) {
    ORV_RETURN_IF_ERROR(base::json::ReadStringField(doc, t.key, "EvalResult", t.field));
  }

  if (const auto* v = base::json::Field(doc, "duration_ns"); v != nullptr && !v->is_null()) {
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      r.DurationNs = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{INT64_MAX}) {
      r.DurationNs = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      return base::Failf(
          "json: cannot unmarshal {} into EvalResult field duration_ns of type int64",
          v->is_number() ? v->dump() : base::json::KindName(*v));
    }
  }
  if (const auto* v = base::json::Field(doc, "degraded"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) {
      return base::Failf("json: cannot unmarshal {} into EvalResult field degraded of type bool",
                         base::json::KindName(*v));
    }
    r.Degraded = v->get<bool>();
    r.DegradedKnown = true;
  }
  *this = std::move(r);
  return base::Ok();
}

}  // namespace orv::wire
