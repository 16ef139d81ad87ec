// Condition expressions: AND/OR/NOT over field conditions, expanded while
// parsing into OR-ed groups of AND-ed conditions. Recursion follows the
// parentheses only and is capped at kMaxNestingDepth levels.
#include <fmt/format.h>

#include "base/text.h"
#include "rules/internal/parse_internal.h"

namespace orv::rules::detail {

namespace {

// Each '(' adds one level in parsePrimaryExpression, so at most 64 parentheses can be open at
// once. The 65th is refused before the parser recurses, which bounds the call stack however long
// the text is.
inline constexpr int kMaxNestingDepth = 64;

// One accepted spelling of an operator. The name is matched in the text, canonical is stored in
// Condition::Operator, and tag is stored in Condition::OpTag.
struct opInfo {
  std::string_view name;       // as written
  std::string_view canonical;  // as stored
  int tag;
};

// Tried in this order at the operator position, so that a longer name wins
// over a name it begins with (THREAT_MATCH_ASK before THREAT_MATCH).
constexpr opInfo kOperators[] = {
    {"LINE_CONTAINS", "LINE_CONTAINS", kOpLineContains},
    {"LINE_REGEX", "LINE_REGEX", kOpLineRegex},
    {"LENGTH_GT", "LENGTH_GT", kOpLengthGT},
    {"LENGTH_LT", "LENGTH_LT", kOpLengthLT},
    {"TOKENS_GT", "TOKENS_GT", kOpTokensGT},
    {"TOKENS_LT", "TOKENS_LT", kOpTokensLT},
    {"THREAT_MATCH_ASK", "THREAT_MATCH_ASK", kOpThreatMatchAsk},
    {"THREAT_MATCH", "THREAT_MATCH", kOpThreatMatch},
    {"STARTS_WITH", "STARTS_WITH", kOpStartsWith},
    {"ENDS_WITH", "ENDS_WITH", kOpEndsWith},
    {"CONTAINS", "CONTAINS", kOpContains},
    {"MATCHES", "REGEX", kOpRegex},
    {"REGEX", "REGEX", kOpRegex},
    {"EQUALS", "EQUALS", kOpEquals},
    {"WORD", "WORD", kOpWord},
    {"GLOB", "GLOB", kOpGlob},
};

// The dot lets a dotted field such as "input.cmd" be read as a single identifier.
bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// Accepts the four plain fields, or any name that begins with "input." and is longer than it. So
// "input.cmd" passes and "input." alone is refused.
bool isField(std::string_view f) {
  if (f == "command" || f == "path" || f == "content" || f == "tool") return true;
  return f.size() > 6 && f.starts_with("input.");
}

// A recursive-descent parser that moves one cursor, pos_, through one expression. OR binds looser
// than AND. Every partial result is already expanded into a list of groups, each group an AND of
// conditions. So OR concatenates two lists and AND multiplies them, and every growth step is
// charged to the shared budget.
class condExprParser {
 public:
  condExprParser(std::string_view text, std::string_view file, int line, strictParseBudget& budget)
      : text_(text), file_(file), line_(line), budget_(budget) {}

  // Succeeds only when the whole text is consumed. A '#' after the expression turns the rest into
  // a comment, so `command CONTAINS "x" # note` parses while `command CONTAINS "x" extra` fails
  // with the extra text quoted.
  Parsed<Groups> parse() {
    auto groups = parseOrExpression();
    if (!groups) return groups;
    skipWhitespace();
    if (pos_ < text_.size() && text_[pos_] == '#') pos_ = text_.size();
    if (pos_ < text_.size()) {
      return fail(fmt::format("Unexpected trailing input: {}", base::Quote(text_.substr(pos_))));
    }
    return groups;
  }

 private:
  std::unexpected<ParseFailure> fail(std::string msg) const {
    return std::unexpected(ParseFailure(ParseError{std::string(file_), line_, std::move(msg)}));
  }
  // Quotes the whole expression text, not the token that failed, so the message is the same
  // whichever part was malformed.
  std::unexpected<ParseFailure> invalidCondition() const {
    return fail(fmt::format("Invalid condition: {}. Expected: field [NOT] operator \"value\"",
                            base::Quote(base::TrimSpace(text_))));
  }
  std::unexpected<ParseFailure> overBudget() const {
    return std::unexpected(budget_.limitError(file_, line_));
  }

  // Concatenates the group lists of its AND-terms. For example, `A OR B AND C` gives the groups
  // [A] and [B, C].
  Parsed<Groups> parseOrExpression() {
    auto left = parseAndExpression();
    if (!left) return left;
    while (true) {
      skipWhitespace();
      if (!consumeKeyword("OR")) return left;
      auto right = parseAndExpression();
      if (!right) return right;
      // Only the right side's groups are charged here, because the left side was charged when it
      // was built. No conditions are charged, since moving groups creates none.
      if (!budget_.reserve(right->size(), 0)) return overBudget();
      left->reserve(left->size() + right->size());
      for (auto& g : *right) left->push_back(std::move(g));
    }
  }

  // Folds its primaries left to right through the cross product. For example, `A AND (B OR C)`
  // gives [A, B] and [A, C].
  Parsed<Groups> parseAndExpression() {
    auto left = parsePrimaryExpression();
    if (!left) return left;
    while (true) {
      skipWhitespace();
      if (!consumeKeyword("AND")) return left;
      auto right = parsePrimaryExpression();
      if (!right) return right;
      left = crossProductConds(*left, *right);
      if (!left) return left;
    }
  }

  // Every product is measured against the budget before it is built, in
  // both modes: nested AND/OR grows geometrically and must not be able to
  // exhaust memory from a few lines of text.
  Parsed<Groups> crossProductConds(const Groups& a, const Groups& b) {
    return crossProductStrict(a, b, budget_, file_, line_);
  }

  // Parses a single atom unless the next character is '('. A parenthesised expression recurses
  // into parseOrExpression, so recursion depth grows with parentheses and nothing else.
  Parsed<Groups> parsePrimaryExpression() {
    skipWhitespace();
    if (pos_ >= text_.size() || text_[pos_] != '(') return parseConditionAtom();
    if (depth_ >= kMaxNestingDepth) {
      return fail(
          fmt::format("Condition expression nested too deeply (max {} levels of parentheses)",
                      kMaxNestingDepth));
    }
    ++depth_;
    ++pos_;
    auto inner = parseOrExpression();
    if (!inner) return inner;
    skipWhitespace();
    if (pos_ >= text_.size() || text_[pos_] != ')') {
      return fail("Unclosed \"(\" in condition expression");
    }
    ++pos_;
    --depth_;
    return inner;
  }

  // Parses `[NOT] field [NOT] operator "value"`. NOT may come before the field or after it, but
  // not in both places, so `NOT command NOT CONTAINS "x"` is refused.
  Parsed<Groups> parseConditionAtom() {
    skipWhitespace();
    bool negate = consumeKeyword("NOT");
    skipWhitespace();
    const std::string_view field = readIdentifier();
    if (field.empty()) return invalidCondition();
    if (!isField(field)) return fail(fmt::format("Invalid field: {}", base::Quote(field)));
    skipWhitespace();
    if (consumeKeyword("NOT")) {
      if (negate) {
        return fail(
            fmt::format("Invalid condition: duplicate NOT for field {}", base::Quote(field)));
      }
      negate = true;
      skipWhitespace();
    }
    // A null operator and a missing or unterminated quoted value both produce the same generic
    // invalid-condition message.
    const opInfo* op = readOperator();
    if (op == nullptr) return invalidCondition();
    skipWhitespace();
    auto value = readQuotedValue();
    if (!value) return invalidCondition();
    skipWhitespace();
    // Same comment rule as parse(): a '#' after the value ends the expression.
    if (pos_ < text_.size() && text_[pos_] == '#') pos_ = text_.size();

    Condition c;
    c.Field = std::string(field);
    // The canonical name is stored, so MATCHES and REGEX both store "REGEX" with kOpRegex.
    c.Operator = std::string(op->canonical);
    c.OpTag = op->tag;
    c.Value = std::move(*value);
    c.Negate = negate;
    // The result is one group holding one condition, charged with that condition's memory. If the
    // charge is refused, the built Condition is dropped.
    if (!budget_.reserve(1, 1, conditionBytes(c))) return overBudget();
    Groups out(1);
    out[0].Conditions.push_back(std::move(c));
    return out;
  }

  void skipWhitespace() {
    while (pos_ < text_.size() && isExprSpace(text_[pos_])) ++pos_;
  }

  // A keyword counts only when followed by the end, white space, '#', '(' or ')'.
  bool delimiterAt(size_t i) const {
    if (i >= text_.size()) return true;
    const char c = text_[i];
    return isExprSpace(c) || c == '#' || c == '(' || c == ')';
  }

  // For example, "OR(" matches the keyword OR because '(' is a delimiter, while "ORDER" does not.
  bool keywordAt(size_t i, std::string_view word) const {
    return text_.substr(i).starts_with(word) && delimiterAt(i + word.size());
  }

  bool consumeKeyword(std::string_view word) {
    if (!keywordAt(pos_, word)) return false;
    pos_ += word.size();
    return true;
  }

  std::string_view readIdentifier() {
    const size_t start = pos_;
    while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Tries kOperators in table order through consumeKeyword, so an operator counts only when a
  // delimiter follows it. "CONTAINSX" matches nothing and gives nullptr, leaving pos_ unmoved.
  const opInfo* readOperator() {
    for (const auto& op : kOperators) {
      if (consumeKeyword(op.name)) return &op;
    }
    return nullptr;
  }

  // A quote preceded by an odd run of backslashes is escaped.
  bool isEscapedQuote(size_t quote) const {
    size_t run = 0;
    for (size_t i = quote; i > 0 && text_[i - 1] == '\\'; --i) ++run;
    return run % 2 == 1;
  }

  // After a closing quote: only white space, then the end, '#', ')' or a
  // following AND / OR.
  bool closesValue(size_t quote) const {
    size_t i = quote + 1;
    while (i < text_.size() && isExprSpace(text_[i])) ++i;
    if (i >= text_.size()) return true;
    const char c = text_[i];
    if (c == '#' || c == ')') return true;
    return startsWithBooleanKeyword(i);
  }

  // Unlike delimiterAt, only white space or the end may follow the word here. So AND immediately
  // followed by '(' does not close a value.
  bool startsWithBooleanKeyword(size_t i) const {
    for (std::string_view word : {std::string_view("AND"), std::string_view("OR")}) {
      if (!text_.substr(i).starts_with(word)) continue;
      const size_t after = i + word.size();
      if (after >= text_.size() || isExprSpace(text_[after])) return true;
    }
    return false;
  }

  // Takes the first quote that is both unescaped and passes closesValue; any other quote stays in
  // the value. So `CONTAINS "say "hi" now"` reads `say "hi" now`. Returns nullopt when there is no
  // opening quote or no qualifying closing quote, and pos_ moves only on success.
  std::optional<std::string> readQuotedValue() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const size_t open = pos_;
    for (size_t i = open + 1; i < text_.size(); ++i) {
      if (text_[i] != '"' || isEscapedQuote(i) || !closesValue(i)) continue;
      pos_ = i + 1;
      return unescapeValue(text_.substr(open + 1, i - open - 1));
    }
    return std::nullopt;
  }

  // The views refer to the caller's text and file name, which must outlive the parser.
  std::string_view text_;
  std::string_view file_;
  int line_;
  // Shared with every other expression of the same text, so all limits span the whole parse, not
  // one expression.
  strictParseBudget& budget_;
  size_t pos_ = 0;
  // The number of '(' currently open along the recursion path.
  int depth_ = 0;
};

}  // namespace

// Strict mode never resets, so one budget covers the whole text. Lenient mode resets the group and
// condition counts for each rule, while bytes_ keeps accumulating.
void strictParseBudget::startRule() {
  if (strict_) return;
  groups_ = 0;
  conditions_ = 0;
}

// Compares each amount with the room that is left instead of adding first, so the check cannot
// overflow. A charge is taken only when it fits, so the used counts never pass their limits and
// the subtraction never wraps. For example, in lenient mode the group limit is 16384: with 16000
// used, reserve(400) fails and reserve(384) succeeds.
bool strictParseBudget::reserve(uint64_t groups, uint64_t conditions, uint64_t bytes) {
  const uint64_t factor = strict_ ? 1 : kLenientRuleBudgetFactor;
  if (groups > factor * kBudgetMaxGroups - groups_ ||
      conditions > factor * kBudgetMaxConditions - conditions_ || bytes > kBudgetMaxBytes - bytes_) {
    return false;
  }
  groups_ += groups;
  conditions_ += conditions;
  bytes_ += bytes;
  return true;
}

ParseFailure strictParseBudget::limitError(std::string_view file, int line) const {
  if (strict_) return ParseLimitError{std::string(file), line, kParseLimitMessage};
  return ParseError{std::string(file), line, kLenientLimitMessage};
}

// The number of groups is not checked here; strictProductShape bounds it. The sums are checked
// after each group, so a huge list is abandoned as soon as a sum passes its limit.
std::optional<groupShape> strictGroupConditionCount(const Groups& groups) {
  groupShape s;
  s.groups = groups.size();
  for (const auto& g : groups) {
    s.conditions += g.Conditions.size();
    if (s.conditions > kBudgetMaxConditions) return std::nullopt;
    for (const auto& c : g.Conditions) s.bytes += conditionBytes(c);
    if (s.bytes > kBudgetMaxBytes) return std::nullopt;
  }
  return s;
}

// Every left group appears c times and every right group a times. For example, 2 groups with 3
// conditions times 2 groups with 2 conditions gives 4 groups and 3*2 + 2*2 = 10 conditions, with
// bytes combined the same way. An empty side is refused.
std::optional<groupShape> strictProductShape(const groupShape& left, const groupShape& right) {
  const uint64_t a = left.groups, b = left.conditions, c = right.groups, d = right.conditions;
  // Each factor is already within the limits, so these products fit in 64 bits.
  if (a < 1 || c < 1 || a > kBudgetMaxGroups || c > kBudgetMaxGroups) return std::nullopt;
  if (a * c > kBudgetMaxGroups || b * c > kBudgetMaxConditions || a * d > kBudgetMaxConditions ||
      b * c + a * d > kBudgetMaxConditions) {
    return std::nullopt;
  }
  const uint64_t bytes = left.bytes * c + a * right.bytes;
  if (bytes > kBudgetMaxBytes) return std::nullopt;
  return groupShape{a * c, b * c + a * d, bytes};
}

// Measures and reserves before it allocates anything, so on refusal nothing is built and the
// budget is unchanged. Chain groups form the outer loop: [A],[B] times [X],[Y] gives [A,X], [A,Y],
// [B,X], [B,Y].
Parsed<Groups> crossProductStrict(const Groups& chain, const Groups& expr,
                                  strictParseBudget& budget, std::string_view file, int line) {
  const auto left = strictGroupConditionCount(chain);
  const auto right = strictGroupConditionCount(expr);
  std::optional<groupShape> product;
  if (left && right) product = strictProductShape(*left, *right);
  // A shape over the limits and a refused reservation give the same limit error.
  if (!product || !budget.reserve(product->groups, product->conditions, product->bytes)) {
    return std::unexpected(budget.limitError(file, line));
  }
  Groups out;
  out.reserve(product->groups);
  for (const auto& ga : chain) {
    for (const auto& gb : expr) {
      ConditionGroup g;
      g.Conditions.reserve(ga.Conditions.size() + gb.Conditions.size());
      g.Conditions.insert(g.Conditions.end(), ga.Conditions.begin(), ga.Conditions.end());
      g.Conditions.insert(g.Conditions.end(), gb.Conditions.begin(), gb.Conditions.end());
      out.push_back(std::move(g));
    }
  }
  return out;
}

// Each call starts a fresh parser at position 0 and depth 0, but charges the caller's budget.
Parsed<Groups> parseConditionExpressionWithBudget(std::string_view text, std::string_view file,
                                                  int line, strictParseBudget& budget) {
  return condExprParser(text, file, line, budget).parse();
}

}  // namespace orv::rules::detail
