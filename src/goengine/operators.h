// The fifteen condition operators over a field's bytes (nothing is folded or
// normalised), with negation and the fail-secure rule: where a REGEX or
// LINE_REGEX pattern was refused, the condition takes the value that can
// only make a blocking rule fire and never makes an allow, log or shadow
// rule match (FailSecureOutcome), and the answer is flagged so the engine
// counts it. Pure apart from the regex cache and the threat slots;
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "goengine/regex_cache.h"
#include "rules/optag.h"

namespace orv::goengine {

// Operator numbers (a condition's OpTag), and the number for a name that is
// none of the fifteen.
using enum rules::OpTag;
inline constexpr uint8_t kOpUnknown = 255;

struct ConditionMatch {
  bool matched = false;
  bool failSecure = false;  // a refused pattern answered
};

// One condition: operator op on field text f with value v, negated when
// negate; decision is the rule's decision number (for the fail-secure rule).
ConditionMatch MatchCondition(uint8_t op, std::string_view f, std::string_view v, bool negate,
                              RegexCache& cache, int decision);

bool globMatch(std::string_view pattern, std::string_view text);
bool wordMatch(std::string_view f, std::string_view v);
bool lineContains(std::string_view f, std::string_view v);

namespace detail {
// MatchCondition with the pattern already compiled (for REGEX and
// LINE_REGEX); compiled may be null, then cache is asked. `required` is a
// literal every match of the pattern contains (RequiredLiteral): a field
// without it is answered without running a pattern that was not refused.
ConditionMatch MatchConditionWith(uint8_t op, std::string_view f, std::string_view v, bool negate,
                                  int decision, const Regex* compiled, RegexCache* cache,
                                  std::string_view required = {});

// memmem-backed substring test; an empty needle is always found.
bool Contains(std::string_view hay, std::string_view needle);
}  // namespace detail

}  // namespace orv::goengine
