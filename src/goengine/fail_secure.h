// What a condition over a refused (fail-secure) pattern must answer. A
// refused pattern matches every input, which is secure for a rule that blocks
// but would widen a rule that allows: an ALLOW rule would allow its whole
// class of calls, a LOG or SHADOW rule would pre-empt the blocking rules
// below it, and under NOT a blocking rule would never fire. The engine asks
// FailSecureOutcome instead of trusting Matches() whenever IsFailSecure().
// Pure functions; thread-safe.
#pragma once

#include <cstdint>

namespace orv::goengine {

// Decision numbers as the rule index stores them.
enum DecisionNumber : int {
  kDecisionAllow = 0,
  kDecisionBlock = 1,
  kDecisionLog = 2,
  kDecisionShadow = 3,
  kDecisionAsk = 4,
  kDecisionForce = 5,
};

// True for the decisions that stop or redirect a call (block, ask, force).
// Any other number reads as allow, so it is not blocking.
bool IsBlockingDecision(int decision);

// The value the condition (after its negation) must take when its pattern is
// fail-secure: true (the rule fires) for blocking decisions, false for every
// other decision, whatever the negation.
bool FailSecureConditionValue(int decision);

// The raw pattern answer to use in place of Matches() for a fail-secure
// pattern in a condition with this negation: match-all for blocking
// decisions, match-none for allow, log and shadow, inverted under NOT, so
// that negating it yields FailSecureConditionValue(decision).
bool FailSecureOutcome(int decision, bool negate);

}  // namespace orv::goengine
