// The stored forms of parsed rules: the groups and tags JSON columns and the
// store row. Written by hand with the shared string escaper so the bytes are
// fixed: compact, keys in order, "<", ">" and "&" left as they are.
#include <string>

#include "base/json.h"
#include "rules/rules.h"

namespace orv::rules {

namespace {

// Turns off HTML escaping so "<", ">" and "&" stay literal; every writer in this file shares these
// options, so the stored bytes stay fixed.
base::json::WriteOptions storedStringOptions() {
  base::json::WriteOptions o;
  o.escape_html = false;
  return o;
}

}  // namespace

base::Result<std::string> ParsedRule::GroupsJSON() const {
  // With no groups the column is "[]". One group holding a single negated command condition comes
  // out as
  // [{"conditions":[{"field":"command","operator":...,"opTag":N,"value":...,"negate":true}]}],
  // with keys always in this order.
  if (Groups.empty()) return std::string("[]");
  const auto opts = storedStringOptions();
  std::string out = "[";
  for (size_t g = 0; g < Groups.size(); ++g) {
    if (g > 0) out.push_back(',');
    out.append("{\"conditions\":[");
    const auto& conds = Groups[g].Conditions;
    for (size_t c = 0; c < conds.size(); ++c) {
      if (c > 0) out.push_back(',');
      out.append("{\"field\":");
      base::json::AppendQuoted(out, conds[c].Field, opts);
      out.append(",\"operator\":");
      base::json::AppendQuoted(out, conds[c].Operator, opts);
      out.append(",\"opTag\":");
      // The operator tag is written as a bare JSON integer, not as a quoted string.
      out.append(std::to_string(conds[c].OpTag));
      out.append(",\"value\":");
      base::json::AppendQuoted(out, conds[c].Value, opts);
      out.append(",\"negate\":");
      out.append(conds[c].Negate ? "true" : "false");
      out.push_back('}');
    }
    out.append("]}");
  }
  out.push_back(']');
  return out;
}

base::Result<std::string> MarshalStringArray(const std::vector<std::string>& items) {
  if (items.empty()) return std::string("[]");
  const auto opts = storedStringOptions();
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    base::json::AppendQuoted(out, items[i], opts);
  }
  out.push_back(']');
  return out;
}

base::Result<db::Rule> ParsedRuleToDBRule(const ParsedRule& rule) {
  auto groups = rule.GroupsJSON();
  // A GroupsJSON failure is passed on before any row field is filled.
  if (!groups) return std::unexpected(groups.error());
  // Maps an empty text to an absent column rather than an empty string.
  auto optional = [](const std::string& s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  db::Rule row;
  row.ID = rule.ID;
  row.Priority = rule.Priority;
  row.Severity = rule.Severity;
  row.Decision = rule.Decision;
  row.Target = rule.Target;
  row.Groups = std::move(*groups);
  // Message is copied as is, so an empty message stays an empty string, unlike the optional texts
  // below.
  row.Message = rule.Message;
  row.Prompt = optional(rule.Prompt);
  row.Substitute = optional(rule.Substitute);
  row.Context = optional(rule.Context);
  // The store keeps the enabled flag as the integer 1 or 0.
  row.Enabled = rule.Enabled ? 1 : 0;
  row.SourceFile = optional(rule.SourceFile);
  row.Category = optional(rule.Category);
  // An empty tag list leaves the column unset. If marshalling fails, the column also stays unset
  // and the row is still returned.
  if (!rule.Tags.empty()) {
    if (auto tags = MarshalStringArray(rule.Tags)) row.Tags = std::move(*tags);
  }
  return row;
}

}  // namespace orv::rules
