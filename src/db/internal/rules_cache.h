// The rules cache of hook processes: a file beside the store holding the
// rows of the rules table exactly as ListRules returned them, keyed by the
// store's salt, rules stamp and schema version (see RulesTracking), so that
// a process that opens the store for one call reads one small file instead
// of every row. The key is read from the store at every use; a file whose
// key, format, build or checksum differs is never used. Package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/rule.h"
#include "db/cached_rule_views.h"

namespace orv::db::detail {

// What the store says about its rules at one moment (one snapshot).
struct RulesStamp {
  std::string salt;
  std::string stamp;
  int64_t schemaVersion = 0;

  bool operator==(const RulesStamp&) const = default;
};

// A cache file as read and checked: its key and its rows, still encoded.
// The bytes are held by every copy of this, so that views into them stay
// valid as long as one copy does.
struct RulesCacheFile {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
  RulesStamp key;
  uint32_t count = 0;
  size_t rowsAt = 0;  // where the first row starts in bytes
};

// A one-shot opening's state: the cache file read at opening, the store's
// stamp read then, and the schema version at which this opening found the
// schema to be the one this build makes (none: not checked, or changed by
// this opening's own statements).
struct RulesCache {
  std::string path;
  std::optional<RulesCacheFile> file;
  std::optional<RulesStamp> opened;
  std::optional<int64_t> verifiedSchema;
};

// The cache file of a store; empty for a name that is no plain file path
// (":memory:", a URI).
std::string RulesCachePath(std::string_view storeFile);

// The file at path when it is a whole cache of this build's format, a plain
// file of this user that no other may write; none when missing, short,
// corrupt, too large, another build's or anyone else's.
std::optional<RulesCacheFile> ReadRulesCache(const std::string& path);
// The rows of a file ReadRulesCache accepted; none when they do not decode.
std::optional<std::vector<Rule>> DecodeRulesCache(const RulesCacheFile& file);

// None when a text is too long for the layout (4 GiB).
std::optional<std::string> EncodeRulesCache(const RulesStamp& key, const std::vector<Rule>& rules);
// Writes the cache through a temporary file (0600) renamed over the old one,
// so a reader sees the old file or the new one, whole. A failure leaves the
// old file, or none; nothing is reported.
void WriteRulesCache(const std::string& path, const RulesStamp& key,
                     const std::vector<Rule>& rules);

}  // namespace orv::db::detail
