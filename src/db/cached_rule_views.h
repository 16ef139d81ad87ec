// The rows of a rules cache file read in place, and one listing's rows in
// either form. Kept out of rule_view.h: an engine that reads rows through a
// cursor must not see this one implementation (a compiler may then guess
// every cursor to be this one, and tie the engine to the store's library).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/rule.h"
#include "db/rule_view.h"

namespace orv::db {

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
};

}  // namespace orv::db
