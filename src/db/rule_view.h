// A rules row read in place, for a caller that only hands the rows to an
// engine: a process that answers one call from the rules cache would
// otherwise build a few hundred Rule rows (each over half a kilobyte, and
// every text on the heap) just to read them once.
#pragma once

#include <cstddef>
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

namespace detail {
struct RulesCacheFile;
}

// The rows of a rules cache file, read in place from its bytes.
// Every row was read once when the file was listed, so reading them again
// does not fail (the file is never changed in place).
class CachedRuleViews final : public RuleViewCursor {
 public:
  CachedRuleViews() = default;
  size_t size() const override { return count_; }
  // How many rows have Enabled not 0.
  size_t enabled() const { return enabled_; }
  bool Next(RuleView& out) override;
  // Back to the first row.
  void Rewind() {
    at_ = first_;
    read_ = 0;
  }

  // The rows of a file ReadRulesCache accepted, once each of them reads
  // and nothing follows the last; none otherwise (as DecodeRulesCache).
  static std::optional<CachedRuleViews> Of(const detail::RulesCacheFile& file);

 private:
  std::string_view body_;  // the file without its checksum
  size_t first_ = 0;       // where the first row starts
  size_t at_ = 0;          // where the next row starts
  size_t count_ = 0;
  size_t read_ = 0;
  size_t enabled_ = 0;
};

// The rules of one listing: views of the rules cache when it served (and
// the bytes they point into), otherwise the table's rows. At most one of
// the two is filled.
struct ListedRules {
  CachedRuleViews views;
  std::vector<Rule> rows;
  std::shared_ptr<const void> bytes;  // what views point into

  bool empty() const { return views.size() == 0 && rows.empty(); }
};

}  // namespace orv::db
