// Internals of the rules parser shared by its source files: line splitting
// and matchers, the condition-expression parser, the expansion budget and
// the strict exception-block reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/rules.h"

namespace orv::rules::detail {

using Groups = std::vector<ConditionGroup>;
template <typename T>
using Parsed = std::expected<T, ParseFailure>;

// White space between the words of a directive line.
inline bool isLineSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// White space between the tokens of a condition expression.
inline bool isExprSpace(char c) { return isLineSpace(c) || c == '\v'; }

// CRLF becomes LF, then the text is cut at every LF; a trailing line break
// leaves an empty last line.
std::vector<std::string> splitLines(std::string_view text);

// The same two-pass unescaping as UnescapeValue.
std::string unescapeValue(std::string_view raw);

// Limits of the expansion budget. Strict mode charges one budget for the
// whole text. Lenient mode charges each rule block on its own against twice
// these limits, so a long flat file (an allow-list with thousands of rules)
// stays readable and an expansion whose result fits the strict shape limits
// (twelve AND-ed two-way alternatives: 4096 groups) parses, although strict
// mode refuses it for what its earlier steps were charged. Every product is
// measured against the strict shape limits in both modes. Conditions are also
// charged their memory against one cap per text, so neither a long value
// copied into many groups nor many rules at the limit can exhaust memory.
inline constexpr uint64_t kBudgetMaxGroups = 8192;
inline constexpr uint64_t kBudgetMaxConditions = 65536;
inline constexpr uint64_t kLenientRuleBudgetFactor = 2;
inline constexpr uint64_t kBudgetMaxBytes = uint64_t{64} << 20;

// Lenient mode refuses an over-large expansion with this ParseError message.
inline constexpr char kLenientLimitMessage[] = "condition expansion exceeds its allocation budget";

// Size of a list of groups (or of a product before it is built).
struct groupShape {
  uint64_t groups = 0;
  uint64_t conditions = 0;
  uint64_t bytes = 0;
};

// Memory a condition is charged: the record and its texts.
inline uint64_t conditionBytes(const Condition& c) {
  return sizeof(Condition) + c.Field.size() + c.Operator.size() + c.Value.size();
}

class strictParseBudget {
 public:
  explicit strictParseBudget(bool strict) : strict_(strict) {}

  // Called as each rule block opens: lenient mode starts the rule's group
  // and condition counts afresh (the byte count always spans the text).
  void startRule();
  // Adds the amounts when they all fit beside what is used; else changes nothing.
  bool reserve(uint64_t groups, uint64_t conditions, uint64_t bytes = 0);
  // The refusal of a charge made while reading `line`: a ParseLimitError in
  // strict mode, a ParseError in lenient mode.
  ParseFailure limitError(std::string_view file, int line) const;

 private:
  bool strict_;
  uint64_t groups_ = 0;
  uint64_t conditions_ = 0;
  uint64_t bytes_ = 0;
};

// Sums the conditions (and bytes) of groups; nullopt when a running sum
// would pass the budget's limits.
std::optional<groupShape> strictGroupConditionCount(const Groups& groups);
// The shape of left x right, or nullopt when the product is refused.
std::optional<groupShape> strictProductShape(const groupShape& left, const groupShape& right);
// Checks, reserves and builds the product of chain and expr: for each chain
// group, for each expr group, the chain group's conditions then expr's.
Parsed<Groups> crossProductStrict(const Groups& chain, const Groups& expr,
                                  strictParseBudget& budget, std::string_view file, int line);

// Parses one condition expression (the text after IF, OR or AND) into its
// OR-ed groups, charging the budget as it expands.
Parsed<Groups> parseConditionExpressionWithBudget(std::string_view text, std::string_view file,
                                                  int line, strictParseBudget& budget);

// Line matchers; each looks at one trimmed line.
std::optional<std::string_view> matchVersion(std::string_view line);   // the digits
std::optional<std::string_view> matchRuleOpen(std::string_view line);  // the id
struct conditionLine {
  std::string_view keyword;  // IF, OR or AND
  std::string_view rest;
};
std::optional<conditionLine> matchConditionKeyword(std::string_view line);
// The value of `keyword "..."`, unescaped; nullopt when the line is not that form.
std::optional<std::string> matchQuotedDirective(std::string_view line, std::string_view keyword);
std::optional<std::string_view> matchExceptionOpen(std::string_view line);  // the id
// The single word after keyword, or nullopt.
std::optional<std::string_view> strictBareDirective(std::string_view line,
                                                    std::string_view keyword);
bool strictAbsoluteDate(std::string_view s);

// Reads a strict exception block from lines[start] (the line after its
// opening line) up to its closing line; returns the index after it.
Parsed<size_t> parseExceptionBlockStrict(const std::vector<std::string>& lines, size_t start,
                                         std::string_view id, std::string_view file,
                                         strictParseBudget& budget);

bool isKnownCategory(std::string_view category);

}  // namespace orv::rules::detail
