// Strict mode's exception blocks (waivers written inside a rule): every line
// is read and checked against the reason table, nothing of it is kept.
#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "base/time.h"
#include "rules/internal/parse_internal.h"

namespace orv::rules::detail {

namespace {

// Requirements for one REASON value: which other directives the closing brace demands before the
// block is accepted.
struct reasonCode {
  std::string_view code;
  bool needs_expires;
  bool needs_approver;
};

// Reason codes accepted by REASON, matched by exact, case-sensitive comparison; findReason scans
// it in order, so each code should appear once.
constexpr std::array<reasonCode, 10> kReasonCodes = {{
    {"false_positive", false, false},
    {"accepted_risk", true, true},
    {"compensating_control", true, true},
    {"mitigated", true, false},
    {"not_applicable", false, false},
    {"wont_fix", false, false},
    {"temporary", true, false},
    {"deprecated_path", true, false},
    {"maintenance_window", true, false},
    {"vendor_dependency", true, false},
}};

// Compared against the justification after trimming surrounding whitespace, so padding with spaces
// does not satisfy the minimum.
inline constexpr size_t kMinJustificationBytes = 10;

// Returns a pointer into the static table, which lives for the whole program, or nullptr when the
// code is not listed.
const reasonCode* findReason(std::string_view code) {
  for (const auto& r : kReasonCodes) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

// "^[0-9]+[smhdwMy]$"
bool isExpiryDuration(std::string_view s) {
  // At least one digit before the unit letter, for example "30d" passes, while "d" (too short),
  // "5x" (bad unit) and "1.5h" (non-digit) fail; the digit count has no upper limit.
  if (s.size() < 2) return false;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return std::string_view("smhdwMy").find(s.back()) != std::string_view::npos;
}

// Directive values gathered while the block is read, checked together at the closing brace; a
// repeated directive overwrites the earlier value.
struct exceptionState {
  const reasonCode* reason = nullptr;
  std::string justification;
  std::string created_by;
  bool has_expires = false;
  std::string approved_by;
};

}  // namespace

// Accepts only what base::ParseRFC3339 accepts; the parsed time is discarded.
bool strictAbsoluteDate(std::string_view s) {
  base::TimePoint t;
  return base::ParseRFC3339(s, &t);
}

// Reads from lines[start] up to the first line that is exactly "}" after trimming. On success it
// returns the index just past that line, so the caller resumes there; otherwise it returns the
// first error found.
Parsed<size_t> parseExceptionBlockStrict(const std::vector<std::string>& lines, size_t start,
                                         std::string_view id, std::string_view file,
                                         strictParseBudget& budget) {
  const std::string qid = base::Quote(id);
  auto fail = [&](int line, std::string msg) {
    return std::unexpected(ParseFailure(ParseError{std::string(file), line, std::move(msg)}));
  };
  exceptionState st;
  Groups chain;
  bool chain_active = false;

  for (size_t i = start; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(lines[i]);
    // One-based line number for error messages, taken directly from the index into lines.
    const int line_no = static_cast<int>(i + 1);
    // The required-field checks run only here, in this order, so a block with several gaps reports
    // only the first of them.
    if (line == "}") {
      if (st.reason == nullptr)
        return fail(line_no, fmt::format("Exception {} missing REASON", qid));
      if (base::TrimSpace(st.justification).size() < kMinJustificationBytes) {
        return fail(line_no,
                    fmt::format("Exception {} JUSTIFICATION must be at least 10 chars", qid));
      }
      if (st.created_by.empty()) {
        return fail(line_no, fmt::format("Exception {} missing CREATED_BY", qid));
      }
      if (st.reason->needs_expires && !st.has_expires) {
        return fail(line_no, fmt::format("Exception {} with REASON {} must set EXPIRES", qid,
                                         st.reason->code));
      }
      if (st.reason->needs_approver && st.approved_by.empty()) {
        return fail(line_no, fmt::format("Exception {} with REASON {} must set APPROVED_BY", qid,
                                         st.reason->code));
      }
      return i + 1;
    }
    // Blank lines and '#' comments are skipped without ending an IF/OR/AND chain.
    if (line.empty() || line[0] == '#') continue;

    if (auto cond = matchConditionKeyword(line)) {
      auto groups = parseConditionExpressionWithBudget(cond->rest, file, line_no, budget);
      if (!groups) return std::unexpected(std::move(groups).error());
      // IF starts a new chain, replacing any earlier one; OR appends its groups; AND multiplies
      // the chain by the new groups through crossProductStrict, which is charged against the
      // shared budget.
      if (cond->keyword == "IF") {
        chain = std::move(*groups);
        chain_active = true;
      } else if (cond->keyword == "OR") {
        if (!chain_active)
          return fail(line_no, fmt::format("Exception {}: OR must follow an IF", qid));
        // Only the appended group count is reserved here; the groups themselves were already
        // charged when the expression was parsed.
        if (!budget.reserve(groups->size(), 0)) {
          return std::unexpected(budget.limitError(file, line_no));
        }
        for (auto& g : *groups) chain.push_back(std::move(g));
      } else {
        if (!chain_active) {
          return fail(line_no, fmt::format("Exception {}: AND must follow an IF", qid));
        }
        auto product = crossProductStrict(chain, *groups, budget, file, line_no);
        if (!product) return std::unexpected(std::move(product).error());
        chain = std::move(*product);
      }
      continue;
    }

    // Any non-condition line ends the chain, so an OR or AND that comes after a directive fails
    // because it no longer follows an IF.
    chain.clear();
    chain_active = false;
    if (auto word = strictBareDirective(line, "REASON")) {
      st.reason = findReason(*word);
      if (st.reason == nullptr) {
        return fail(line_no,
                    fmt::format("Exception {}: invalid REASON {}", qid, base::Quote(*word)));
      }
      continue;
    }
    if (auto v = matchQuotedDirective(line, "JUSTIFICATION")) {
      st.justification = std::move(*v);
      continue;
    }
    if (auto v = matchQuotedDirective(line, "CREATED_BY")) {
      st.created_by = std::move(*v);
      continue;
    }
    // CREATED_AT and LAST_REVIEWED must be non-empty RFC 3339 dates; EXPIRES may also be a
    // relative duration such as "2w".
    if (auto v = matchQuotedDirective(line, "CREATED_AT")) {
      if (v->empty() || !strictAbsoluteDate(*v)) {
        return fail(line_no, fmt::format("Exception {}: invalid CREATED_AT date", qid));
      }
      continue;
    }
    if (auto v = matchQuotedDirective(line, "EXPIRES")) {
      if (!isExpiryDuration(*v) && !strictAbsoluteDate(*v)) {
        return fail(line_no, fmt::format("Exception {}: invalid EXPIRES value", qid));
      }
      st.has_expires = true;
      continue;
    }
    if (auto v = matchQuotedDirective(line, "APPROVED_BY")) {
      st.approved_by = std::move(*v);
      continue;
    }
    if (auto v = matchQuotedDirective(line, "LAST_REVIEWED")) {
      if (v->empty() || !strictAbsoluteDate(*v)) {
        return fail(line_no, fmt::format("Exception {}: invalid LAST_REVIEWED date", qid));
      }
      continue;
    }
    if (matchQuotedDirective(line, "SOURCE") || matchQuotedDirective(line, "NOTE")) continue;
    return fail(line_no, fmt::format("Exception {}: unknown syntax {}", qid, base::Quote(line)));
  }
  // Reached when no "}" line is found; the error is reported at the number of the last line.
  return fail(static_cast<int>(lines.size()),
              fmt::format("Unterminated EXCEPTION {} block (missing closing }})", qid));
}

}  // namespace orv::rules::detail
