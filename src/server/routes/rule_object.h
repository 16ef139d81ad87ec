// The rule object: one rule as the dashboard lists it, whether it comes
// from a row of the store's rules table or from a block of a .rules file,
// with the category inferred for a rule that declares none. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "db/rule.h"

namespace orv::server {

inline constexpr std::string_view kUncategorized = "uncategorized";

struct rulesObject {
  std::string ID;
  int64_t Priority = 50;
  std::string Severity;
  std::string Decision;
  std::string Target;
  std::string Groups = "[]";  // raw JSON, embedded as it is
  std::string Message;
  std::optional<std::string> Prompt;
  std::optional<std::string> Substitute;
  std::optional<std::string> Context;
  bool Enabled = true;
  std::optional<std::string> SourceFile;
  std::string ExceptionsJSON = "null";  // raw JSON
  std::string Category;
  std::string Tags = "null";  // raw JSON
  bool CategoryInferred = true;
};

// The record in field order: id, priority, severity, decision, target,
// groups, message, prompt, substitute, context, enabled, source_file,
// exceptions_json, category, tags, categoryInferred.
base::json::OrderedJson rulesObjectJSON(const rulesObject& o);

rulesObject rulesObjectFromDB(const db::Rule& row);

// The category of a rule: a stored known category as it is; otherwise the
// first entry of the inference table found in "<lower id> <lower file
// name>" (the file name of path2, or of path1 when path2 is empty), else
// by target (agent, network), else "uncategorized".
std::string rulesInferCategory(std::string_view id, std::string_view target,
                               std::string_view decision, const std::optional<std::string>& category,
                               std::string_view path1, std::string_view path2);

// text when it is one valid, non-blank JSON value; else "[]" / "null".
std::string rulesRawJSONOrArray(std::string_view text);
std::string rulesRawJSONOrNull(const std::optional<std::string>& text);

}  // namespace orv::server
