// The fixed operator numbers stored with every condition; the engine
// dispatches on the same numbers. Kept apart from rules.h so the engine can
// name them without the parser's declarations.
#pragma once

namespace orv::rules {

enum OpTag : int {
  kOpContains = 0,
  kOpGlob = 1,
  kOpRegex = 2,
  kOpStartsWith = 3,
  kOpEndsWith = 4,
  kOpEquals = 5,
  kOpWord = 6,
  kOpLineContains = 7,
  kOpLineRegex = 8,
  kOpLengthGT = 9,
  kOpLengthLT = 10,
  kOpTokensGT = 11,
  kOpTokensLT = 12,
  kOpThreatMatch = 13,
  kOpThreatMatchAsk = 14,
};

}  // namespace orv::rules
