// A rules row read in place, for a caller that only hands the rows to an
// engine: a process that answers one call from the rules cache would
// otherwise build a few hundred Rule rows (each over half a kilobyte, and
// every text on the heap) just to read them once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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

// The rules of one listing: views of the rules cache when it served (and
// the bytes they point into), otherwise the table's rows. Exactly one of
// the two lists is filled, unless there are no rules at all.
struct ListedRules {
  std::vector<RuleView> views;
  std::vector<Rule> rows;
  std::shared_ptr<const void> bytes;  // what views point into

  bool empty() const { return views.empty() && rows.empty(); }
};

}  // namespace orv::db
