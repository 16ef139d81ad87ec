/*
 * Builds the rule object the dashboard lists from a store row and turns it into ordered JSON.
 * rulesObjectFromDB copies the row's fields. It swaps blank or invalid raw JSON texts for "[]" or
 * "null" so they can be embedded later, and it infers a category from an ordered hint table
 * matched against the lowered id and the source file's base name. rulesObjectJSON writes the
 * fields in a fixed order and parses the raw JSON texts back into documents through embed, so
 * groups, exceptions and tags appear as JSON values rather than strings.
 */
#include "server/routes/rule_object.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/rawjson.h"
#include "base/text.h"
#include "rules/rules.h"

namespace orv::server {

namespace {

// Order matters: the first substring found decides.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kCategoryHints = {{
    {"destructive", "destructive-ops"},     {"exfil", "network-egress"},
    {"credential", "credential-access"},    {"secret", "credential-access"},
    {"privilege", "privilege-escalation"},  {"privesc", "privilege-escalation"},
    {"powergate", "process-control"},       {"process", "process-control"},
    {"powersafety", "process-control"},     {"injection", "code-execution"},
    {"untrusted", "code-execution"},        {"supply", "supply-chain"},
    {"dependenc", "supply-chain"},          {"npm", "supply-chain"},
    {"pnpm", "supply-chain"},               {"cargo", "supply-chain"},
    {"cicd", "supply-chain"},               {"publish", "supply-chain"},
    {"git", "version-control"},             {"network", "network-egress"},
    {"egress", "network-egress"},           {"database", "data-handling"},
    {"sql", "data-handling"},               {"critical", "source-integrity"},
    {"drm", "source-integrity"},            {"config", "source-integrity"},
    {"integrity", "source-integrity"},      {"infra", "source-integrity"},
    {"agent", "agent-hygiene"},             {"efficiency", "agent-hygiene"},
    {"hygiene", "agent-hygiene"},
}};

// Raw JSON as a document to embed; text already known to be valid.
base::json::OrderedJson embed(std::string_view raw) {
  // A text that fails to parse becomes a JSON null instead of an error, so only texts already
  // passed through rulesRawJSONOrArray or rulesRawJSONOrNull are expected here.
  auto v = base::json::Parse(raw);
  return v ? std::move(*v) : base::json::OrderedJson();
}

base::json::OrderedJson optText(const std::optional<std::string>& v) {
  return v ? base::json::OrderedJson(*v) : base::json::OrderedJson();
}

}  // namespace

// Whitespace-only text counts as blank: "  \n" gives "[]", while a valid "{}" is kept as it is.
std::string rulesRawJSONOrArray(std::string_view text) {
  if (base::TrimSpace(text).empty() || !base::json::Valid(text)) return "[]";
  return std::string(text);
}

std::string rulesRawJSONOrNull(const std::optional<std::string>& text) {
  if (!text || base::TrimSpace(*text).empty() || !base::json::Valid(*text)) return "null";
  return *text;
}

std::string rulesInferCategory(std::string_view id, std::string_view target,
                               std::string_view /*decision*/,
                               const std::optional<std::string>& category, std::string_view path1,
                               std::string_view path2) {
  // A stored category that IsKnownCategory rejects is not returned; the rule is then inferred the
  // same way as one with no category.
  if (category && rules::IsKnownCategory(*category)) return *category;
  std::string file = base::ToLower(path2.empty() ? path1 : path2);
  // Only the base name takes part, cut at the last "/" or "\\": both "/x/git.rules" and
  // "C:\\r\\git.rules" give "git.rules", so folder names never match a hint.
  if (const size_t cut = file.find_last_of("/\\"); cut != std::string::npos) file.erase(0, cut + 1);
  const std::string probe = base::ToLower(id) + " " + file;
  for (const auto& [hint, cat] : kCategoryHints) {
    if (probe.find(hint) != std::string::npos) return std::string(cat);
  }
  // These target fallbacks apply only when no hint matched anywhere in the id or the file name.
  if (target == "agent") return "agent-hygiene";
  if (target == "network") return "network-egress";
  return std::string(kUncategorized);
}

rulesObject rulesObjectFromDB(const db::Rule& row) {
  rulesObject o;
  o.ID = row.ID;
  o.Priority = row.Priority;
  o.Severity = row.Severity;
  o.Decision = row.Decision;
  o.Target = row.Target;
  o.Groups = rulesRawJSONOrArray(row.Groups);
  o.Message = row.Message;
  o.Prompt = row.Prompt;
  o.Substitute = row.Substitute;
  o.Context = row.Context;
  o.Enabled = row.Enabled != 0;
  o.SourceFile = row.SourceFile;
  o.ExceptionsJSON = rulesRawJSONOrNull(row.ExceptionsJSON);
  o.Tags = rulesRawJSONOrNull(row.Tags);
  const std::string source = row.SourceFile.value_or("");
  // The same source is passed as both paths, so its base name is the one probed; an absent source
  // file gives "", leaving the id and target to decide.
  o.Category = rulesInferCategory(row.ID, row.Target, row.Decision, row.Category, source, source);
  // True only when the row carries no stored category at all.
  o.CategoryInferred = !row.Category.has_value();
  return o;
}

base::json::OrderedJson rulesObjectJSON(const rulesObject& o) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["id"] = o.ID;
  j["priority"] = o.Priority;
  j["severity"] = o.Severity;
  j["decision"] = o.Decision;
  j["target"] = o.Target;
  // optText gives JSON null for an absent optional text, and embed turns the raw JSON strings into
  // nested values.
  j["groups"] = embed(o.Groups);
  j["message"] = o.Message;
  j["prompt"] = optText(o.Prompt);
  j["substitute"] = optText(o.Substitute);
  j["context"] = optText(o.Context);
  j["enabled"] = o.Enabled;
  j["source_file"] = optText(o.SourceFile);
  j["exceptions_json"] = embed(o.ExceptionsJSON);
  j["category"] = o.Category;
  j["tags"] = embed(o.Tags);
  j["categoryInferred"] = o.CategoryInferred;
  return j;
}

}  // namespace orv::server
