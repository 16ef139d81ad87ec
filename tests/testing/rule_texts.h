// Rule texts that tests and benchmarks share.
#pragma once

#include <string>

namespace orv::testing {

// count rules "bench-N", each denying a command that contains
// "forbidden-N": many plain rules, none of which an ordinary command meets.
inline std::string PlainDenyRules(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += "rule bench-" + n + " {\n  DENY execution\n  MESSAGE \"bench rule " + n +
            "\"\n  IF command CONTAINS \"forbidden-" + n + "\"\n}\n";
  }
  return text;
}

}  // namespace orv::testing
