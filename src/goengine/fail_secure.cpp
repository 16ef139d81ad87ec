/*
 * Stands in for a fail-secure pattern's match: true for block, ask and force, false otherwise,
 * inverted when the condition is negated.
 */
#include "goengine/fail_secure.h"

namespace orv::goengine {

bool IsBlockingDecision(int decision) {
  return decision == kDecisionBlock || decision == kDecisionAsk || decision == kDecisionForce;
}

bool FailSecureConditionValue(int decision) { return IsBlockingDecision(decision); }

bool FailSecureOutcome(int decision, bool negate) {
  return FailSecureConditionValue(decision) != negate;
}

}  // namespace orv::goengine
