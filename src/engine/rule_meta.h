// Per-rule metadata handed to the evaluation engine beside the store's rule
// rows, paired with them by position. The engine takes Message only for a
// rule whose own message is empty, and Substitute, Run and Webhook always
// from here. Plain value type.
#pragma once

#include <string>

namespace orv::engine {

struct RuleMeta {
  std::string Message;     // "message"
  std::string Substitute;  // "substitute": raw JSON text
  std::string Run;         // "run": raw JSON text
  std::string Webhook;     // "webhook"

  bool operator==(const RuleMeta&) const = default;
};

}  // namespace orv::engine
