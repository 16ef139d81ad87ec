// The rules language: parsing `.rules` text into ParsedRule records, the
// stored JSON form of their conditions, and the conversion to the store's
// rule row. Parsing keeps no state between calls and is safe from any
// number of threads; results are plain values owned by the caller.
// Writers of rule text quote values with rules/quote.h.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "db/rule.h"
#include "rules/optag.h"

namespace orv::rules {

// The rule categories the language knows (CATEGORY lines; strict parses
// refuse others), in the order the dashboard's catalogue lists them.
inline constexpr std::array<std::string_view, 11> kKnownCategories = {
    "destructive-ops",  "privilege-escalation", "code-execution",  "credential-access",
    "network-egress",   "supply-chain",         "process-control", "version-control",
    "source-integrity", "data-handling",        "agent-hygiene"};
bool IsKnownCategory(std::string_view category);

struct Condition {
  std::string Field;     // command, path, content, tool or input.<key>
  std::string Operator;  // canonical name ("MATCHES" is stored as "REGEX")
  int OpTag = kOpContains;
  std::string Value;  // after unescaping
  bool Negate = false;

  bool operator==(const Condition&) const = default;
};

// The conditions of one group are AND-ed; never empty.
struct ConditionGroup {
  std::vector<Condition> Conditions;

  bool operator==(const ConditionGroup&) const = default;
};

// One rule block as parsed. Groups are OR-ed; only an ambient rule may have none.
struct ParsedRule {
  std::string ID;
  int64_t Priority = 50;
  std::string Severity = "warning";
  std::string Decision = "log";  // allow, block, log, shadow, ask or force
  std::string Target = "any";
  std::vector<ConditionGroup> Groups;
  std::string Message;
  std::string Prompt;
  std::string Substitute;
  std::string Context;
  std::string Run;
  std::string Webhook;
  std::string Category;
  std::vector<std::string> Tags;
  bool Ambient = false;
  bool Enabled = true;
  std::string SourceFile;
  int StartLine = 0;
  int EndLine = 0;

  // The groups as the store keeps them: "[]" for none, else a compact array
  // of {"conditions":[{"field","operator","opTag","value","negate"}]}.
  [[nodiscard]] base::Result<std::string> GroupsJSON() const;

  bool operator==(const ParsedRule&) const = default;
};

// A syntax or validation error. Error() renders "file:line: msg", with
// "<input>" for an empty file and "?" for a line of 0 or less.
struct ParseError {
  std::string File;
  int Line = 0;
  std::string Msg;

  std::string Error() const;
  bool operator==(const ParseError&) const = default;
};

// The strict parser's refusal of a text that would expand beyond its budget;
// same fields and rendering as ParseError, but a type of its own.
struct ParseLimitError {
  std::string File;
  int Line = 0;
  std::string Msg;

  std::string Error() const;
  bool operator==(const ParseLimitError&) const = default;
};

inline constexpr char kParseLimitMessage[] =
    "strict condition expansion exceeds its allocation budget";

// Error kinds carried by ParseFailure::ToError, for callers that pass the
// failure on as a base::Error and test it later with base::Is.
inline constexpr base::ErrorKind kParseErrorKind{"rules parse error"};
inline constexpr base::ErrorKind kParseLimitErrorKind{"rules parse limit error"};

// Why a parse failed: a ParseError, or (strict mode only) a ParseLimitError.
class ParseFailure {
 public:
  ParseFailure(ParseError e) : v_(std::move(e)) {}       // NOLINT: implicit by design
  ParseFailure(ParseLimitError e) : v_(std::move(e)) {}  // NOLINT

  bool IsLimit() const { return std::holds_alternative<ParseLimitError>(v_); }
  const ParseError* AsParseError() const { return std::get_if<ParseError>(&v_); }
  const ParseLimitError* AsLimitError() const { return std::get_if<ParseLimitError>(&v_); }

  const std::string& file() const;
  int line() const;
  const std::string& msg() const;
  // "file:line: msg".
  std::string Error() const;
  base::Error ToError() const;

  bool operator==(const ParseFailure&) const = default;

 private:
  std::variant<ParseError, ParseLimitError> v_;
};

using ParseResult = std::expected<std::vector<ParsedRule>, ParseFailure>;

// Parses a whole rules text leniently: the rules in block order, or the first
// error and no rules. `file` names the text in errors and in SourceFile.
// Condition expansion is bounded: every product by the strict parse's shape
// limits, each rule block's charges by twice the strict budget, the whole
// text by a memory cap; past any of them the text is refused with a
// ParseError.
[[nodiscard]] ParseResult ParseRulesText(std::string_view text, std::string_view file);

// The same in strict mode: known categories, closed blocks, validated
// exception blocks and the expansion budget (ParseLimitError).
[[nodiscard]] ParseResult ParseRulesTextStrict(std::string_view text, std::string_view file);

// What a loader of rule files gets: the valid rules of a text and, for each
// block that failed, its error. After an error the lenient parse resumes at
// the next rule header, so one broken block never takes its neighbours with
// it. An unsupported version line fails the whole text (it names another
// language). A text without errors reads exactly as ParseRulesText reads it.
struct RecoveredRules {
  std::vector<ParsedRule> rules;
  std::vector<ParseFailure> errors;
};
[[nodiscard]] RecoveredRules ParseRulesTextRecovering(std::string_view text, std::string_view file);

// The stored form of a list of texts: "[]" when empty, else a compact array.
[[nodiscard]] base::Result<std::string> MarshalStringArray(const std::vector<std::string>& items);

// The store's row for a parsed rule: fields copied, groups as GroupsJSON,
// optional texts absent when empty, tags as MarshalStringArray when present.
// Run, Webhook, Ambient and the line span have no column and are dropped.
[[nodiscard]] base::Result<db::Rule> ParsedRuleToDBRule(const ParsedRule& rule);

}  // namespace orv::rules
