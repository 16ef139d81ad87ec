// The rows of a rules cache file read in place, and one listing's rows in
// either form. Kept out of rule_view.h: an engine that reads rows through a
// cursor must not see this one implementation (a compiler may then guess
// every cursor to be this one, and tie the engine to the store's library).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/rule.h"
#include "db/rule_view.h"

namespace orv::db {

namespace detail {
struct RulesCacheFile;
}

// What a caller derives from the rules for itself (an evaluator's loaded
// form), kept in the rules cache beside the rows it was made from so that
// the next process takes it instead of making it again. The store treats
// it as opaque bytes under the cache's checksum and key.
class RulesDigester {
 public:
  virtual ~RulesDigester() = default;
  // The digest of rows (ListRules' rows, in order); none when it has none
  // for them, which the cache then records so that it is not asked again.
  virtual std::optional<std::string> Digest(const std::vector<Rule>& rows) const = 0;
  // Whether a digest found in a cache is one this digester would take
  // (its kind, version, program); one it would not is made anew.
  virtual bool Current(std::string_view digest) const = 0;
};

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

  // The count rows encoded in rows (a cache file's rows part), once each
  // of them reads and nothing follows the last; none otherwise (as
  // DecodeRulesCache).
  static std::optional<CachedRuleViews> Of(std::string_view rows, size_t count);

 private:
  std::string_view body_;  // the encoded rows
  size_t first_ = 0;       // where the first row starts
  size_t at_ = 0;          // where the next row starts
  size_t count_ = 0;
  size_t read_ = 0;
  size_t enabled_ = 0;
};

// The rules of one listing: views of the rules cache when it served (and
// the bytes they point into), otherwise the table's rows; or, when the
// cache served a digest, that digest and nothing else until ReadViews. At
// most one of views and rows is filled.
struct ListedRules {
  CachedRuleViews views;
  std::vector<Rule> rows;
  std::shared_ptr<const void> bytes;  // what views point into
  // The digest the cache kept for these rules, in bytes digestBytes holds.
  std::string_view digest;
  std::shared_ptr<const void> digestBytes;
  // The cache file a digest came from, for ReadViews.
  std::shared_ptr<const detail::RulesCacheFile> file;

  // After a digest the caller could not use: the same rules as views of
  // the cache file the digest came from. False when they do not read
  // (then the caller lists the table).
  bool ReadViews();
};

}  // namespace orv::db
