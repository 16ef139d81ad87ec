// Helpers shared by the rules tests: building rule texts and describing
// parse results compactly, so tables read as "input -> what changed".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "rules/rules.h"

namespace orv::rules::testing {

// Every line, the last included, is followed by a line feed, so built texts always end in one.
inline std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

// "(command CONTAINS \"a\" & NOT path GLOB \"b\") | (...)".
inline std::string DescribeGroups(const std::vector<ConditionGroup>& groups) {
  // Groups are joined by " | " and conditions by " & "; each condition shows its operator followed
  // by its numeric OpTag after a slash, and its value quoted with base::Quote, e.g. (tool EQUALS/5
  // "B").
  std::string out;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) out += " | ";
    out += "(";
    for (size_t c = 0; c < groups[g].Conditions.size(); ++c) {
      const Condition& cond = groups[g].Conditions[c];
      if (c > 0) out += " & ";
      if (cond.Negate) out += "NOT ";
      out += cond.Field + " " + cond.Operator + "/" + std::to_string(cond.OpTag) + " " +
             base::Quote(cond.Value);
    }
    out += ")";
  }
  return out;
}

// The fields of r that differ from base, as "name=value" words.
inline std::string DescribeChanges(const ParsedRule& r, const ParsedRule& base) {
  // Fields are compared in a fixed order and joined by spaces, so an empty result means no field
  // differs. Text fields are quoted, the id and tags are not, tags are comma-joined, and the line
  // span is one word if either end differs.
  std::vector<std::string> parts;
  auto text = [&](const char* name, const std::string& a, const std::string& b) {
    if (a != b) parts.push_back(std::string(name) + "=" + base::Quote(a));
  };
  if (r.ID != base.ID) parts.push_back("id=" + r.ID);
  if (r.Priority != base.Priority) parts.push_back("prio=" + std::to_string(r.Priority));
  text("sev", r.Severity, base.Severity);
  text("dec", r.Decision, base.Decision);
  text("tgt", r.Target, base.Target);
  if (r.Groups != base.Groups) parts.push_back("groups=" + DescribeGroups(r.Groups));
  text("msg", r.Message, base.Message);
  text("prompt", r.Prompt, base.Prompt);
  text("sub", r.Substitute, base.Substitute);
  text("ctx", r.Context, base.Context);
  text("run", r.Run, base.Run);
  text("hook", r.Webhook, base.Webhook);
  text("cat", r.Category, base.Category);
  if (r.Tags != base.Tags) parts.push_back("tags=" + base::Join(r.Tags, ","));
  if (r.Ambient != base.Ambient) parts.push_back(r.Ambient ? "ambient" : "not-ambient");
  if (r.Enabled != base.Enabled) parts.push_back(r.Enabled ? "enabled" : "disabled");
  if (r.StartLine != base.StartLine || r.EndLine != base.EndLine) {
    parts.push_back("lines=" + std::to_string(r.StartLine) + "-" + std::to_string(r.EndLine));
  }
  return base::Join(parts, " ");
}

}  // namespace orv::rules::testing
