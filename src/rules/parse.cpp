// The rules-file parser: one pass over trimmed lines, one matcher per line
// form, the first error ends the parse. Lenient and strict mode share this
// routine; strict mode adds categories, closed blocks and exception checks.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "rules/internal/parse_internal.h"
#include "rules/quote.h"

namespace orv::rules {

namespace detail {

namespace {

struct decisionKeyword {
  std::string_view keyword;
  std::string_view decision;
};

// Maps each keyword to the decision stored on the rule. For example, DENY is stored as "block".
constexpr std::array<decisionKeyword, 6> kDecisions = {{
    {"DENY", "block"},
    {"ALLOW", "allow"},
    {"LOG", "log"},
    {"SHADOW", "shadow"},
    {"ASK", "ask"},
    {"FORCE", "force"},
}};

// Valid second words of a decision line. The match is exact and case-sensitive.
constexpr std::array<std::string_view, 8> kTargets = {"execution", "read",  "write",   "edit",
                                                      "search",    "agent", "network", "any"};

constexpr std::array<std::string_view, 3> kSeverities = {"error", "warning", "info"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z'); }
// Characters of a rule or exception id.
bool isIDChar(char c) { return isAlnum(c) || c == '-' || c == '_'; }

size_t skipLineSpace(std::string_view s, size_t i) {
  while (i < s.size() && isLineSpace(s[i])) ++i;
  return i;
}
// Used where only spaces and tabs may appear, such as between an id and its '{'.
size_t skipBlanks(std::string_view s, size_t i) {  // spaces and tabs only
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The text after `keyword` and at least one white-space character, with all
// white space after the keyword skipped; nullopt when the line is not that.
std::optional<std::string_view> afterKeyword(std::string_view line, std::string_view keyword) {
  // For example, "rule   x {" gives "x {", while "rulex {" and a bare "rule" give nullopt. The
  // result can be empty only when the line ends in white space.
  if (!line.starts_with(keyword) || line.size() <= keyword.size() ||
      !isLineSpace(line[keyword.size()])) {
    return std::nullopt;
  }
  return line.substr(skipLineSpace(line, keyword.size()));
}

// "<keyword> <ws> [ \t]* <id> [ \t]* {" with the brace as the last character.
std::optional<std::string_view> matchBlockOpen(std::string_view line, std::string_view keyword) {
  // For example, "rule my-id {" gives "my-id". "rule my id {" fails because blanks must run up to
  // the brace, and "rule {" fails because the id is empty.
  auto rest = afterKeyword(line, keyword);
  if (!rest || rest->empty() || rest->back() != '{') return std::nullopt;
  std::string_view body = rest->substr(0, rest->size() - 1);
  size_t end = 0;
  while (end < body.size() && isIDChar(body[end])) ++end;
  if (end == 0 || skipBlanks(body, end) != body.size()) return std::nullopt;
  return body.substr(0, end);
}

// The line must be exactly one of the two forms; anything else falls through to the later
// matchers.
std::optional<bool> matchEnabled(std::string_view line) {
  if (line == "enabled true") return true;
  if (line == "enabled false") return false;
  return std::nullopt;
}

std::optional<int64_t> matchPriority(std::string_view line) {
  // Only a run of decimal digits counts, so "priority -1" or "priority 1x" is not a priority line
  // and later gives "Unknown syntax".
  auto rest = afterKeyword(line, "priority");
  if (!rest || rest->empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : *rest) {
    if (!isDigit(c)) return std::nullopt;
    const int digit = c - '0';
    // This guarantees v*10 + digit <= INT64_MAX before it is computed. A value too large to fit is
    // treated as not a priority line.
    if (v > (INT64_MAX - digit) / 10) return std::nullopt;  // too large: not a priority line
    v = v * 10 + digit;
  }
  return v;
}

// "<key> <ws> <word>" with the word lower-cased.
std::optional<std::string> matchKeyValueLower(std::string_view line, std::string_view key) {
  // The word is lower-cased before the caller checks it, so "severity WARNING" is accepted and
  // stored as "warning".
  auto rest = afterKeyword(line, key);
  if (!rest || rest->empty() || rest->find_first_of(" \t") != std::string_view::npos) {
    return std::nullopt;
  }
  return base::ToLower(*rest);
}

struct decisionLine {
  std::string_view decision;
  std::string_view target;
};

// The first word must be a decision keyword and the rest exactly one target. For example, "DENY
// execution" gives decision "block" and target "execution", while "DENY execution now" gives
// nothing.
std::optional<decisionLine> matchDecision(std::string_view line) {
  size_t sep = 0;
  while (sep < line.size() && !isLineSpace(line[sep])) ++sep;
  if (sep == line.size()) return std::nullopt;
  const std::string_view keyword = line.substr(0, sep);
  const std::string_view target = line.substr(skipLineSpace(line, sep));
  for (char c : target) {
    if (isLineSpace(c)) return std::nullopt;
  }
  if (!contains(kTargets, target)) return std::nullopt;
  for (const auto& d : kDecisions) {
    if (d.keyword == keyword) return decisionLine{d.decision, target};
  }
  return std::nullopt;
}

std::optional<std::string_view> matchCategory(std::string_view line) {
  auto rest = afterKeyword(line, "CATEGORY");
  // The first letter must be lower case, then only lower-case letters, digits and hyphens. Strict
  // mode also checks the name against the known categories.
  if (!rest || rest->empty() || !isLower((*rest)[0])) return std::nullopt;
  for (char c : *rest) {
    if (!isLower(c) && !isDigit(c) && c != '-') return std::nullopt;
  }
  return rest;
}

std::optional<std::string_view> matchTags(std::string_view line) {
  auto rest = afterKeyword(line, "TAGS");
  if (!rest || rest->empty()) return std::nullopt;
  return rest;
}

bool tagValid(std::string_view tag) {
  // A tag starts with a letter or digit and may then contain . _ : -.
  if (tag.empty() || !isAlnum(tag[0])) return false;
  for (char c : tag) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// In lenient mode an exception block is skipped unread: returns the index of
// its closing line, or nullopt when there is none.
std::optional<size_t> skipExceptionBlock(const std::vector<std::string>& lines, size_t start) {
  // Nested braces are not counted: the first line that trims to "}" ends the block.
  for (size_t i = start; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) == "}") return i;
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 6> kQuotedDirectives = {"MESSAGE", "PROMPT",  "SUBSTITUTE",
                                                               "RUN",     "WEBHOOK", "CONTEXT"};

// Walks the split lines with one index. run handles the version line and rule headers, and
// parseRuleBlock consumes a block's lines up to its closing brace. Condition lines grow a
// chainState that is flushed into the rule before any other directive and at block end. One
// budget, built with the mode, is shared by every condition of the text.
class rulesTextParser {
 public:
  rulesTextParser(std::string_view text, std::string_view file, bool strict)
      : lines_(splitLines(text)), file_(file), strict_(strict), budget_(strict) {}

  // Reads the whole text. Without recover the first error ends the parse;
  // with it the failed block is recorded and reading resumes at the next
  // rule header. An unsupported version always ends the parse.
  void run(bool recover, RecoveredRules& out) {
    bool seen_content = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const std::string_view line = base::TrimSpace(lines_[i]);
      if (line.empty()) continue;
      // Line numbers are 1-based, matching what error messages show.
      const int line_no = lineNumber(i);
      // A version line is recognised only as the first non-empty line; later "# version" lines are
      // ordinary comments.
      if (!seen_content) {
        seen_content = true;
        if (auto digits = matchVersion(line)) {
          if (auto err = checkVersion(*digits, line_no)) {
            out.errors.push_back(std::move(*err));
            return;
          }
          continue;
        }
      }
      if (line[0] == '#') continue;
      auto id = matchRuleOpen(line);
      if (!id) {
        out.errors.push_back(
            errorAt(line_no, fmt::format("Expected \"rule <id> {{\", got: {}", base::Quote(line))));
        if (!recover) return;
        // nextHeader minus one, because the loop's ++i then lands on the header. With no further
        // header it lands at the end and the loop stops.
        i = nextHeader(i + 1) - 1;
        continue;
      }
      const size_t open = i;
      auto rule = parseRuleBlock(i, *id);
      if (!rule) {
        out.errors.push_back(std::move(rule).error());
        if (!recover) return;
        // The line that failed may itself open the next rule (a block whose
        // closing brace is missing), never the failed block's own header.
        i = nextHeader(std::max(i, open + 1)) - 1;
        continue;
      }
      out.rules.push_back(std::move(*rule));
    }
  }

 private:
  static int lineNumber(size_t index) { return static_cast<int>(index + 1); }
  // The index of the first rule header at or after from; lines_.size() when none.
  size_t nextHeader(size_t from) const {
    for (size_t j = from; j < lines_.size(); ++j) {
      if (matchRuleOpen(base::TrimSpace(lines_[j]))) return j;
    }
    return lines_.size();
  }
  int lastLine() const { return static_cast<int>(lines_.size()); }

  ParseFailure errorAt(int line, std::string msg) const {
    return ParseError{std::string(file_), line, std::move(msg)};
  }
  std::unexpected<ParseFailure> fail(int line, std::string msg) const {
    return std::unexpected(errorAt(line, std::move(msg)));
  }

  std::optional<ParseFailure> checkVersion(std::string_view digits, int line) const {
    const size_t nz = digits.find_first_not_of('0');
    // Leading zeros are dropped before comparing, so "001" is accepted as version 1 and "000" is
    // reported as version 0.
    const std::string_view number = nz == std::string_view::npos ? "0" : digits.substr(nz);
    if (number == "1") return std::nullopt;
    return errorAt(line, fmt::format("Unsupported DSL version {}. Supported: 1", number));
  }

  // The chain of condition groups since the last IF line.
  struct chainState {
    Groups groups;
    bool active = false;
  };

  // Moves an active chain into the rule, charging its groups once more.
  std::optional<ParseFailure> flushChain(chainState& chain, ParsedRule& rule, int line) {
    // A second call after a flush is a no-op, because the chain is left inactive.
    if (!chain.active) return std::nullopt;
    if (!budget_.reserve(chain.groups.size(), 0)) return budget_.limitError(file_, line);
    for (auto& g : chain.groups) rule.Groups.push_back(std::move(g));
    chain.groups.clear();
    chain.active = false;
    return std::nullopt;
  }

  // IF flushes any earlier chain and starts a new one, OR appends groups, and AND multiplies the
  // whole chain. So `IF a`, `OR b`, `AND c` gives [a, c] and [b, c]: an AND line applies to every
  // line since the IF.
  std::optional<ParseFailure> conditionLine(const detail::conditionLine& cond, chainState& chain,
                                            ParsedRule& rule, int line) {
    auto groups = parseConditionExpressionWithBudget(cond.rest, file_, line, budget_);
    if (!groups) return std::move(groups).error();
    if (cond.keyword == "IF") {
      if (auto err = flushChain(chain, rule, line)) return err;
      chain.groups = std::move(*groups);
      chain.active = true;
      return std::nullopt;
    }
    if (cond.keyword == "OR") {
      if (!chain.active) return errorAt(line, "OR condition must follow an IF condition");
      if (!budget_.reserve(groups->size(), 0)) return budget_.limitError(file_, line);
      for (auto& g : *groups) chain.groups.push_back(std::move(g));
      return std::nullopt;
    }
    if (!chain.active) return errorAt(line, "AND condition must follow an IF condition");
    auto product = crossProductStrict(chain.groups, *groups, budget_, file_, line);
    if (!product) return std::move(product).error();
    chain.groups = std::move(*product);
    return std::nullopt;
  }

  // One directive line; `i` may move past an exception block.
  std::optional<ParseFailure> directiveLine(std::string_view line, size_t& i, ParsedRule& rule) {
    // Matchers are tried in a fixed order and the first one that matches decides the line. A line
    // that none match is reported as unknown syntax.
    const int line_no = lineNumber(i);
    if (auto enabled = matchEnabled(line)) {
      rule.Enabled = *enabled;
      return std::nullopt;
    }
    if (line == "AMBIENT") {
      rule.Ambient = true;
      return std::nullopt;
    }
    if (auto priority = matchPriority(line)) {
      rule.Priority = *priority;
      return std::nullopt;
    }
    if (auto severity = matchKeyValueLower(line, "severity")) {
      if (!contains(kSeverities, *severity)) {
        return errorAt(line_no, fmt::format("Invalid severity: {}", base::Quote(*severity)));
      }
      rule.Severity = std::move(*severity);
      return std::nullopt;
    }
    if (auto decision = matchDecision(line)) {
      rule.Decision = std::string(decision->decision);
      rule.Target = std::string(decision->target);
      return std::nullopt;
    }
    for (std::string_view keyword : kQuotedDirectives) {
      auto value = matchQuotedDirective(line, keyword);
      if (!value) continue;
      // The first quoted-directive keyword whose form matches handles the line. A keyword followed
      // by an unquoted or unterminated value falls through to the later matchers.
      return quotedDirective(keyword, std::move(*value), rule, line_no);
    }
    if (auto category = matchCategory(line)) {
      if (strict_ && !isKnownCategory(*category)) {
        return errorAt(line_no, fmt::format("Rule {} has invalid CATEGORY {}", base::Quote(rule.ID),
                                            base::Quote(*category)));
      }
      rule.Category = std::string(*category);
      return std::nullopt;
    }
    if (auto list = matchTags(line)) {
      std::vector<std::string> tags;
      for (const auto& item : base::Split(*list, ",")) {
        const std::string_view tag = base::TrimSpace(item);
        if (tag.empty()) continue;
        if (!tagValid(tag)) {
          return errorAt(
              line_no, fmt::format("Rule {} has invalid TAG {} — use letters, digits, and . _ : - "
                                   "only",
                                   base::Quote(rule.ID), base::Quote(tag)));
        }
        tags.emplace_back(tag);
      }
      // A TAGS line made only of commas and blanks leaves the earlier tags unchanged.
      if (!tags.empty()) rule.Tags = std::move(tags);
      return std::nullopt;
    }
    if (auto exception_id = matchExceptionOpen(line)) {
      if (strict_) {
        auto next = parseExceptionBlockStrict(lines_, i + 1, *exception_id, file_, budget_);
        if (!next) return std::move(next).error();
        // parseExceptionBlockStrict returns the index after the block. Setting i one earlier lets
        // parseRuleBlock's ++i skip the block, so the block's "}" is not taken as the rule's
        // close.
        i = *next - 1;  // the block's closing line; the caller moves past it
        return std::nullopt;
      }
      auto close = skipExceptionBlock(lines_, i + 1);
      if (!close) return errorAt(lastLine(), "Unterminated EXCEPTION block (missing closing })");
      // In lenient mode i is left on the block's "}", for the same reason.
      i = *close;
      return std::nullopt;
    }
    return errorAt(line_no, fmt::format("Unknown syntax: {}", base::Quote(line)));
  }

  std::optional<ParseFailure> quotedDirective(std::string_view keyword, std::string value,
                                              ParsedRule& rule, int line) {
    // RUN, WEBHOOK and CONTEXT must be non-empty here. MESSAGE, PROMPT and SUBSTITUTE may be empty
    // now and are checked in validateRule. A repeated directive replaces the earlier value.
    auto required = [&](std::string& field, std::string_view name) -> std::optional<ParseFailure> {
      if (value.empty()) {
        return errorAt(line, fmt::format("Rule {} has empty {} value", base::Quote(rule.ID), name));
      }
      field = std::move(value);
      return std::nullopt;
    };
    if (keyword == "MESSAGE")
      rule.Message = std::move(value);
    else if (keyword == "PROMPT")
      rule.Prompt = std::move(value);
    else if (keyword == "SUBSTITUTE")
      rule.Substitute = std::move(value);
    else if (keyword == "RUN")
      return required(rule.Run, "RUN");
    else if (keyword == "WEBHOOK")
      return required(rule.Webhook, "WEBHOOK");
    else if (keyword == "CONTEXT")
      return required(rule.Context, "CONTEXT");
    return std::nullopt;
  }

  // Reads the block opened at lines_[i] and leaves i on its closing line
  // (or the last line).
  Parsed<ParsedRule> parseRuleBlock(size_t& i, std::string_view id) {
    // Called before anything is charged for this block, so in lenient mode the block's counts
    // start from zero.
    budget_.startRule();
    ParsedRule rule;
    rule.ID = std::string(id);
    rule.SourceFile = std::string(file_);
    rule.StartLine = lineNumber(i);
    chainState chain;
    bool closed = false;
    for (++i; i < lines_.size(); ++i) {
      const std::string_view line = base::TrimSpace(lines_[i]);
      if (line == "}") {
        closed = true;
        break;
      }
      if (line.empty() || line[0] == '#') continue;
      if (auto cond = matchConditionKeyword(line)) {
        if (auto err = conditionLine(*cond, chain, rule, lineNumber(i))) {
          return std::unexpected(std::move(*err));
        }
        continue;
      }
      // Any directive line ends the chain, so an OR that follows a directive fails with "must
      // follow an IF condition".
      if (auto err = flushChain(chain, rule, lineNumber(i)))
        return std::unexpected(std::move(*err));
      if (auto err = directiveLine(line, i, rule)) return std::unexpected(std::move(*err));
    }
    // Lenient mode keeps an unclosed rule, ending it at the last line; strict mode refuses it.
    if (!closed) {
      i = lines_.size() - 1;
      if (strict_) {
        return fail(lastLine(),
                    fmt::format("Unterminated rule {} (missing closing }})", base::Quote(rule.ID)));
      }
    }
    rule.EndLine = lineNumber(i);
    if (auto err = flushChain(chain, rule, rule.EndLine)) return std::unexpected(std::move(*err));
    if (auto err = validateRule(rule)) return std::unexpected(std::move(*err));
    return rule;
  }

  // Every error here is reported at the rule's closing line.
  std::optional<ParseFailure> validateRule(const ParsedRule& rule) const {
    const int line = rule.EndLine;
    const std::string id = base::Quote(rule.ID);
    auto failAt = [&](std::string msg) { return errorAt(line, std::move(msg)); };
    if (rule.Message.empty()) return failAt(fmt::format("Rule {} is missing MESSAGE", id));
    if (rule.Ambient) {
      // In an ambient rule, IF/OR conditions are refused and a CONTEXT is required. A non-ambient
      // rule must have at least one group.
      if (!rule.Groups.empty()) {
        return failAt(
            fmt::format("Ambient rule {} cannot have IF/OR conditions — ambient rules "
                        "carry knowledge, they never gate a tool call",
                        id));
      }
      if (rule.Context.empty()) {
        return failAt(
            fmt::format("Ambient rule {} must have a CONTEXT — that is the knowledge "
                        "surfaced to the agent at session start",
                        id));
      }
    } else if (rule.Groups.empty()) {
      return failAt(fmt::format("Rule {} has no conditions (IF/OR)", id));
    }
    if (rule.Decision == "ask" && rule.Prompt.empty()) {
      return failAt(fmt::format("Rule {} with ASK decision must have PROMPT", id));
    }
    if (rule.Decision == "force" && rule.Substitute.empty()) {
      return failAt(fmt::format("Rule {} with FORCE decision must have SUBSTITUTE", id));
    }
    return std::nullopt;
  }

  std::vector<std::string> lines_;
  std::string_view file_;
  bool strict_;
  strictParseBudget budget_;
};

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only a CR immediately before an LF is dropped; a lone CR stays in its line. For example,
    // "a\r\nb\n" gives "a", "b" and "".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  lines.push_back(std::move(current));
  return lines;
}

std::string unescapeValue(std::string_view raw) { return UnescapeValue(raw); }

std::optional<std::string_view> matchVersion(std::string_view line) {
  if (line.empty() || line[0] != '#') return std::nullopt;
  // Zero or more spaces may follow '#', so "#version 1" and "# version 1" both match, but "#
  // version1" does not.
  size_t i = skipLineSpace(line, 1);
  constexpr std::string_view kWord = "version";
  if (line.substr(i, kWord.size()) != kWord) return std::nullopt;
  i += kWord.size();
  if (i >= line.size() || !isLineSpace(line[i])) return std::nullopt;
  i = skipLineSpace(line, i);
  const std::string_view digits = line.substr(i);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  return digits;
}

std::optional<std::string_view> matchRuleOpen(std::string_view line) {
  return matchBlockOpen(line, "rule");
}

std::optional<std::string_view> matchExceptionOpen(std::string_view line) {
  return matchBlockOpen(line, "EXCEPTION");
}

std::optional<conditionLine> matchConditionKeyword(std::string_view line) {
  for (std::string_view keyword :
       {std::string_view("IF"), std::string_view("OR"), std::string_view("AND")}) {
    // A bare "IF" has nothing after it and is not a condition line; it ends up as unknown syntax.
    auto rest = afterKeyword(line, keyword);
    if (rest && !rest->empty()) return conditionLine{keyword, *rest};
  }
  return std::nullopt;
}

std::optional<std::string> matchQuotedDirective(std::string_view line, std::string_view keyword) {
  auto rest = afterKeyword(line, keyword);
  if (!rest || rest->size() < 2 || (*rest)[0] != '"') return std::nullopt;
  // The first unescaped quote after the opening one must end the line.
  for (size_t i = 1; i < rest->size(); ++i) {
    const char c = (*rest)[i];
    // A backslash skips the character after it, so `MESSAGE "a \"b\""` gives `a "b"`. Text after
    // the closing quote makes the line not a match.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c != '"') continue;
    if (i != rest->size() - 1) return std::nullopt;
    return unescapeValue(rest->substr(1, i - 1));
  }
  return std::nullopt;
}

std::optional<std::string_view> strictBareDirective(std::string_view line,
                                                    std::string_view keyword) {
  auto rest = afterKeyword(line, keyword);
  if (!rest) return std::nullopt;
  const std::string_view word = base::TrimSpace(*rest);
  // Surrounding white space is trimmed; the word must have none inside it.
  if (word.empty() || word.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return word;
}

bool isKnownCategory(std::string_view category) { return contains(kKnownCategories, category); }

}  // namespace detail

bool IsKnownCategory(std::string_view category) { return detail::isKnownCategory(category); }

// Escapes backslash and quote so the result can sit between quotes, and turns CR and LF into \r
// and \n so it fits on one line.
std::string EscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string QuoteValue(std::string_view value) {
  std::string out = "\"";
  out.append(EscapeValue(value));
  out.push_back('"');
  return out;
}

// For example, `say \"hi\" C:\\dir` becomes `say "hi" C:\\dir` after pass 1 and `say "hi" C:\dir`
// after pass 2.
std::string UnescapeValue(std::string_view raw) {
  // Pass 1: \" -> "; pass 2: \\ -> \. Each pass scans left to right and does
  // not look again at what it produced.
  std::string quotes;
  quotes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') {
      quotes.push_back('"');
      ++i;
    } else {
      quotes.push_back(raw[i]);
    }
  }
  std::string out;
  out.reserve(quotes.size());
  for (size_t i = 0; i < quotes.size(); ++i) {
    out.push_back(quotes[i]);
    if (quotes[i] == '\\' && i + 1 < quotes.size() && quotes[i + 1] == '\\') ++i;
  }
  return out;
}

namespace {

std::string renderParseError(const std::string& file, int line, const std::string& msg) {
  // An empty file name is shown as "<input>" and a line of zero or less as "?". For example,
  // "a.rules:3: Unknown syntax: ...".
  return fmt::format("{}:{}: {}", file.empty() ? "<input>" : file,
                     line > 0 ? std::to_string(line) : "?", msg);
}

}  // namespace

std::string ParseError::Error() const { return renderParseError(File, Line, Msg); }
std::string ParseLimitError::Error() const { return renderParseError(File, Line, Msg); }

// These accessors read the same fields from whichever of the two error kinds the variant holds.
const std::string& ParseFailure::file() const {
  return std::visit([](const auto& e) -> const std::string& { return e.File; }, v_);
}
int ParseFailure::line() const {
  return std::visit([](const auto& e) { return e.Line; }, v_);
}
const std::string& ParseFailure::msg() const {
  return std::visit([](const auto& e) -> const std::string& { return e.Msg; }, v_);
}
std::string ParseFailure::Error() const {
  return std::visit([](const auto& e) { return e.Error(); }, v_);
}
base::Error ParseFailure::ToError() const {
  // The error kind follows IsLimit, so callers can tell a budget refusal from a syntax error.
  return base::Error(Error(), IsLimit() ? &kParseLimitErrorKind : &kParseErrorKind);
}

namespace {

ParseResult firstErrorOrRules(std::string_view text, std::string_view file, bool strict) {
  RecoveredRules out;
  // Without recovery, run stops at the first error, so errors holds at most one entry. Rules
  // parsed before that error are discarded.
  detail::rulesTextParser(text, file, strict).run(/*recover=*/false, out);
  if (!out.errors.empty()) return std::unexpected(std::move(out.errors.front()));
  return std::move(out.rules);
}

}  // namespace

ParseResult ParseRulesText(std::string_view text, std::string_view file) {
  return firstErrorOrRules(text, file, false);
}

ParseResult ParseRulesTextStrict(std::string_view text, std::string_view file) {
  return firstErrorOrRules(text, file, true);
}

// Always lenient. Each block that fails is recorded in errors, while the blocks that parse are
// kept in rules.
RecoveredRules ParseRulesTextRecovering(std::string_view text, std::string_view file) {
  RecoveredRules out;
  detail::rulesTextParser(text, file, false).run(/*recover=*/true, out);
  return out;
}

}  // namespace orv::rules
