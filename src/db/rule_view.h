// A rules row read in place, for a caller that only hands the rows to an
// engine: a process that answers one call from the rules cache would
// otherwise build a few hundred Rule rows (each over half a kilobyte, and
// every text on the heap) just to read them once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/rule.h"

namespace orv::db {

// The fields of a Rule that an engine load reads, with the same values;
// the texts lie in bytes held elsewhere (see ListedRules) and are valid only
// while those are.
struct RuleView {
  std::string_view ID;
  int64_t Priority = 0;
  std::string_view Severity;
  std::string_view Decision;
  std::string_view Target;
  std::string_view Groups;
  std::string_view Message;
  std::optional<std::string_view> Substitute;
  int64_t Enabled = 1;
  // Not columns, as in Rule: always empty for a store's rows.
  std::string_view Run;
  std::string_view Webhook;
};

// A row's view of its own texts (valid while the row is unchanged).
inline RuleView ViewOf(const Rule& r) {
  return RuleView{.ID = r.ID,
                  .Priority = r.Priority,
                  .Severity = r.Severity,
                  .Decision = r.Decision,
                  .Target = r.Target,
                  .Groups = r.Groups,
                  .Message = r.Message,
                  .Substitute = r.Substitute ? std::optional<std::string_view>(*r.Substitute)
                                             : std::nullopt,
                  .Enabled = r.Enabled,
                  .Run = r.Run,
                  .Webhook = r.Webhook};
}

// Rows read in place one at a time, in their order: a loader takes what it
// needs of a row before it asks for the next, so no list of them is built.
class RuleViewCursor {
 public:
  virtual ~RuleViewCursor() = default;
  virtual size_t size() const = 0;
  // The next row into out, its texts valid while the bytes behind them
  // are; false past the last row, or for a row that does not read.
  virtual bool Next(RuleView& out) = 0;
};

}  // namespace orv::db
